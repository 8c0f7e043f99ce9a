// A small simulation of the kernel's sound cards for module tests: cards,
// raw MIDI devices and their substreams, the control calls that enumerate
// them and the raw MIDI calls on open substreams. The test thread, the scan
// thread and the MIDI I/O threads may call it at once; snd_strerror and the
// rest of the ALSA library stay the real ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace alsa_raw_sim {

// One substream, in the order the backend sorts its ports.
struct substream_id {
    int card;
    int device;
    int is_output; // 1: SND_RAWMIDI_STREAM_OUTPUT, 0: SND_RAWMIDI_STREAM_INPUT
    int subdevice;
};

// No cards, no faults. Handles still open from an earlier test are left
// dangling on purpose: tests must close what they open.
void reset();

// A card with no devices. Adding a card that exists already is a test error.
void add_card(int card);
// A raw MIDI device with inputs input substreams and outputs output
// substreams. Substream names default to "<name> <subdevice>"; give empty
// strings to have the kernel report no subdevice name. Adding a device that
// exists grows it to the given counts.
void add_device(int card, int device, const std::string& name, int inputs, int outputs);
void set_subdevice_name(substream_id id, const std::string& name);
// The name snd_card_get_name reports (default "Card <card>"); two cards may
// share one, as identical devices do.
void set_card_name(int card, const std::string& name);
// Unplugs a card: it is no longer listed, its open handles fail with
// -ENODEV and report POLLERR | POLLNVAL, as after a USB unplug.
void remove_card(int card);

// Fault injection. The next `times` calls (-1: every call) of the kind that
// match `where` fail with `error` (a negative errno value). A field of
// `where` that is -1 matches anything; ctl_open and next_device use only
// `card`.
// rawmidi_params: snd_rawmidi_params, as a kernel that refuses the new
// parameters; rawmidi_read also covers snd_rawmidi_tread.
enum call {
    ctl_open,
    next_device,
    rawmidi_info,
    rawmidi_open,
    rawmidi_read,
    rawmidi_write,
    rawmidi_drain,
    rawmidi_params
};
void inject(call what, substream_id where, int error, int times = 1);
void clear_faults();

// Device side of a substream. A substream of an unplugged card can still be
// reached here while a handle on it is open; any other unknown substream
// stops the test.
// Bytes the device receives from its MIDI cable, for snd_rawmidi_read, with
// the kernel's receive stamp on CLOCK_MONOTONIC: now, or the one given (in
// nanoseconds). snd_rawmidi_tread hands out one run of equally stamped bytes
// per call, as the library does.
void queue_input(substream_id id, const std::vector<unsigned char>& bytes);
void queue_input(substream_id id, const std::vector<unsigned char>& bytes, int64_t stamp_ns);
size_t input_pending(substream_id id);
// The kernel's input buffer overflowed after the bytes queued so far: lost
// bytes are gone, and the next snd_rawmidi_status reports them.
void overflow_input(substream_id id, size_t lost);
// Bytes that the output substream accepts before a write returns -EAGAIN;
// the device never frees room by itself. Unlimited after reset.
void set_output_room(substream_id id, size_t room);
// Every successful write to the substream, one entry per call, in order.
std::vector<std::vector<unsigned char>> writes(substream_id id);
// The CLOCK_MONOTONIC time of each of those writes, in nanoseconds.
std::vector<int64_t> write_times(substream_id id);
// A device that stops sending (a synth whose firmware stops reading): it
// keeps what it holds, takes no more once the room that set_output_room
// gave is used up, and a drain waits for it (up to 2 s, then -EIO, as the
// kernel does after 10 s), as does the close of its handle unless
// snd_rawmidi_drop threw away what it held. Letting it go gives it unlimited
// room again and ends the drains and closes that wait.
void set_output_stuck(substream_id id, bool stuck);
int drains(substream_id id);
// A substream whose poll result reports POLLERR (its descriptor becomes
// ready so that a poll wakes).
void set_poll_error(substream_id id, bool error);

// Whether input substreams take the receive-stamp read mode; off after
// reset, as on a kernel before 5.14, where the library refuses the mode
// (snd_rawmidi_params_set_read_mode returns -ENOTSUP).
void set_stamps_supported(bool supported);
// Whether the handle on the substream is in receive-stamp mode, and the
// kernel buffer size its parameters last set (4096 from open).
bool stamping(substream_id id);
size_t buffer_size(substream_id id);

// Observation.
// Calls of snd_rawmidi_poll_descriptors_revents on the substream's handles:
// one per pass of a MIDI thread that has its descriptor in the poll.
int polls_read(substream_id id);
bool is_open(substream_id id);
int open_handles();
int open_controls();
// Calls of the kind made since reset, failed or not.
int calls(call what);
// The output substreams' calls in the order they came, across substreams:
// each reading of a poll result (snd_rawmidi_poll_descriptors_revents) and
// each write that took bytes; the first 100000 since reset.
struct output_call {
    bool write;
    substream_id id;
};
std::vector<output_call> output_calls();

// Misuse that the real library or kernel would punish (a closed handle
// used, a read that would block, an unknown device string). Tests expect
// this to stay empty.
std::vector<std::string> misuse();

} // namespace alsa_raw_sim
