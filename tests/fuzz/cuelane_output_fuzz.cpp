// libFuzzer target for the sequencer backend's JACK-to-sequencer direction,
// run by libFuzzer's one thread, which stands in for the JACK process thread
// (the backend's read and write). The input is a jack_event_script:
// arbitrary JACK events on up to four playback ports over several cycles,
// late snapshots, missed cycles, the frame counter's wrap and a queue clock
// that jumps either way. For every input it checks each scheduled event:
// - it is one the MIDI event coder makes from MIDI bytes (a type of the
//   table below, fixed length except a variable-length SysEx), and its bytes
//   are one well-formed MIDI message (a SysEx of any length whole);
// - it goes from the backend's own port to the mirrored port, on the
//   backend's queue, in absolute real time, never before the port's
//   previous event, and, since the link of the two clocks may move the
//   queue's time at a snapshot by up to its bound either way (two periods,
//   at least 20 ms), never earlier than the bound before the queue's time at
//   its cycle, nor later than two periods and the bound after it unless an
//   earlier event of the port already stands later;
// - each JACK event that is one whole SysEx, or that the coder encodes to
//   another event, gives exactly one sequencer event with its message, in
//   the port's JACK order, and nothing else goes out.
#include "cuelane_internal.h"
#include "jack_event_script.h"
#include "midi_message_fault.h"

#include "alsa_seq_sim.h"
#include "jack_sim.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using jack_event_script::max_ports;
using bytes = std::vector<unsigned char>;

namespace {

int report_fd = 2;
snd_midi_event_t* reference = nullptr; // the coder's own behaviour, one fresh encode per event
snd_midi_event_t* decoder = nullptr;

constexpr int foreign_client = 20;
constexpr int64_t ns_per_s = 1000000000;

[[noreturn]] void fail(const char* what, int port)
{
    dprintf(report_fd, "sequencer playback fault on port %d: %s\n", port, what);
    std::abort();
}

struct expected {
    int type;
    bytes data;
};

bytes decoded(const snd_seq_event_t& ev)
{
    unsigned char buf[4096];
    snd_midi_event_reset_decode(decoder);
    const long n = snd_midi_event_decode(decoder, buf, sizeof buf, &ev);
    return bytes(buf, buf + (n > 0 ? n : 0));
}

// What one JACK event should give: a whole SysEx (0xF0, data bytes, 0xF7)
// one SysEx event of all its bytes; anything else what the coder makes of it
// on its own, nothing or one event, except a SysEx it could not close.
std::vector<expected> encode_alone(const bytes& in)
{
    if (in.size() >= 2 && in.front() == 0xF0 && in.back() == 0xF7) {
        bool data_only = true;
        for (size_t i = 1; i + 1 < in.size(); ++i)
            data_only = data_only && in[i] < 0x80;
        if (data_only)
            return {{SND_SEQ_EVENT_SYSEX, in}};
    }
    snd_seq_event_t ev{};
    snd_midi_event_reset_encode(reference);
    long used = snd_midi_event_encode(reference, in.data(), static_cast<long>(in.size()), &ev);
    if (used <= 0 || ev.type == SND_SEQ_EVENT_NONE || ev.type == SND_SEQ_EVENT_SYSEX)
        return {};
    return {{ev.type, decoded(ev)}};
}

// True when the coder takes the whole JACK event as one message: an event
// with more in it goes out as several messages (the module tests give their
// exact form), and only their form and times are checked here.
bool one_message(const bytes& in)
{
    if (!in.empty() && in.front() == 0xF0) {
        bool whole = in.size() >= 2 && in.back() == 0xF7;
        for (size_t i = 1; whole && i + 1 < in.size(); ++i)
            whole = in[i] < 0x80;
        return whole;
    }
    // One status byte first and data bytes after it, all of which the coder
    // takes for its message.
    if (in.empty() || in.front() < 0x80)
        return false;
    for (size_t i = 1; i < in.size(); ++i)
        if (in[i] >= 0x80)
            return false;
    snd_seq_event_t ev{};
    snd_midi_event_reset_encode(reference);
    long used = snd_midi_event_encode(reference, in.data(), static_cast<long>(in.size()), &ev);
    return used == static_cast<long>(in.size());
}

bool encodable_type(int type)
{
    switch (type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
    case SND_SEQ_EVENT_KEYPRESS:
    case SND_SEQ_EVENT_CONTROLLER:
    case SND_SEQ_EVENT_PGMCHANGE:
    case SND_SEQ_EVENT_CHANPRESS:
    case SND_SEQ_EVENT_PITCHBEND:
    case SND_SEQ_EVENT_SYSEX:
    case SND_SEQ_EVENT_QFRAME:
    case SND_SEQ_EVENT_SONGPOS:
    case SND_SEQ_EVENT_SONGSEL:
    case SND_SEQ_EVENT_TUNE_REQUEST:
    case SND_SEQ_EVENT_CLOCK:
    case SND_SEQ_EVENT_START:
    case SND_SEQ_EVENT_CONTINUE:
    case SND_SEQ_EVENT_STOP:
    case SND_SEQ_EVENT_SENSING:
    case SND_SEQ_EVENT_RESET:
        return true;
    default:
        return false;
    }
}

void check_event(const alsa_seq_sim::sent_event& s, int own, int port_id, int queue, int port)
{
    const snd_seq_event_t& ev = s.ev;
    if (!encodable_type(ev.type))
        fail("an event type that the coder does not make from MIDI bytes", port);
    const bool variable = (ev.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE;
    if (variable != (ev.type == SND_SEQ_EVENT_SYSEX) ||
        (!variable && (ev.flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_FIXED))
        fail("length flags that do not fit the event type", port);
    if ((ev.flags & (SND_SEQ_TIME_STAMP_MASK | SND_SEQ_TIME_MODE_MASK)) !=
        (SND_SEQ_TIME_STAMP_REAL | SND_SEQ_TIME_MODE_ABS))
        fail("not scheduled in absolute real time", port);
    if (ev.queue != queue || ev.source.client != own || ev.source.port != port_id || ev.tag != 0)
        fail("wrong queue, source or tag", port);
    if (ev.time.time.tv_nsec >= ns_per_s)
        fail("nanoseconds of a second or more", port);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // libFuzzer's -close_fd_mask=2 silences the backend's progress lines;
    // the target's own reports keep a descriptor of their own.
    report_fd = dup(2);
    snd_midi_event_new(cuelane_internal::coder_bytes, &reference);
    snd_midi_event_new(4096, &decoder);
    snd_midi_event_no_status(decoder, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const jack_event_script::script script = jack_event_script::parse(data, size);
    const uint32_t n = script.nframes;
    const uint32_t rate = 48000;

    jack_sim::reset(rate, n);
    alsa_seq_sim::reset();
    constexpr unsigned int write_caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    for (int k = 0; k < script.ports; ++k)
        alsa_seq_sim::add_port(foreign_client, k, "Synth", write_caps);
    midi_backend* b = cuelane_new(jack_sim::client(), nullptr);
    if (!b || b->attach(b) != 0 || b->start(b) != 0)
        fail("the backend did not start", -1);
    auto* self = reinterpret_cast<cuelane_internal::cuelane*>(b);
    const int own = alsa_seq_sim::own_client();

    jack_port_t* in[max_ports] = {};
    for (int k = 0; k < script.ports; ++k) {
        in[k] = jack_sim::find("out-" + std::to_string(foreign_client) + "-" + std::to_string(k) + "-Synth");
        if (!in[k])
            fail("no JACK port for a writable sequencer port", k);
    }

    // The cycle before the script's takes the ports in and drains the
    // queue's start request.
    uint32_t start = script.first_start - n;
    int64_t seq_now = ns_per_s;
    alsa_seq_sim::set_queue_time(seq_now);
    jack_sim::set_cycle(start, n, start);
    b->read(b, n);
    b->write(b, n);
    alsa_seq_sim::clear_sent();

    int64_t last_ns[max_ports] = {};
    int64_t clock_offset = ns_per_s;
    int64_t frames_gone = 0;
    start = script.first_start;
    for (const auto& c : script.cycles) {
        clock_offset += c.clock_jump_ns;
        // The queue's clock follows the frames, off by the script's jumps;
        // it may go backwards but never below zero.
        seq_now = clock_offset + (frames_gone + c.snapshot_at) * ns_per_s / rate;
        if (seq_now < 0)
            seq_now = 0;
        alsa_seq_sim::set_queue_time(seq_now);
        jack_sim::set_cycle(start, n, start + c.snapshot_at);
        std::vector<expected> want[max_ports];
        bool loose[max_ports] = {};
        for (int k = 0; k < script.ports; ++k) {
            jack_sim::clear(in[k]);
            for (const auto& e : c.events[k]) {
                if (jack_sim::put_event(in[k], e.time, e.bytes) == 0) {
                    loose[k] = loose[k] || !one_message(e.bytes);
                    for (auto& x : encode_alone(e.bytes))
                        want[k].push_back(std::move(x));
                }
            }
        }
        alsa_seq_sim::clear_sent();
        b->read(b, n);
        b->write(b, n);

        size_t next[max_ports] = {};
        const int64_t bound = clock_link_bound_ns(n, rate);
        const int64_t earliest = seq_now - bound - 1;
        const int64_t latest = seq_now + int64_t{2} * n * ns_per_s / rate + bound + 1;
        for (const auto& s : alsa_seq_sim::sent(own)) {
            const int k = s.ev.dest.port;
            if (s.ev.dest.client != foreign_client || k >= script.ports)
                fail("an event to an address that has no mirrored port", -1);
            check_event(s, own, self->port_id, self->queue, k);
            if (const char* why = midi_message::fault(s.bytes))
                fail(why, k);
            if (!loose[k]) {
                // A SysEx that the sequencer cannot take is dropped whole,
                // with its line; every other message goes out, in order.
                while (next[k] < want[k].size() && want[k][next[k]].type == SND_SEQ_EVENT_SYSEX &&
                       (s.ev.type != SND_SEQ_EVENT_SYSEX || s.bytes != want[k][next[k]].data))
                    ++next[k];
                if (next[k] == want[k].size())
                    fail("more events than the coder makes of the port's JACK events", k);
                const expected& x = want[k][next[k]++];
                if (s.ev.type != x.type || s.bytes != x.data)
                    fail("an event that is not the coder's message of the next JACK event", k);
            }
            if (s.time_ns < last_ns[k])
                fail("an event scheduled before the port's previous one", k);
            if (s.time_ns < earliest)
                fail("an event scheduled before the queue's time by more than the link's bound", k);
            if (s.time_ns > latest && s.time_ns != last_ns[k])
                fail("an event scheduled more than two periods and the link's bound ahead", k);
            last_ns[k] = s.time_ns;
        }
        for (int k = 0; k < script.ports; ++k) {
            while (next[k] < want[k].size() && want[k][next[k]].type == SND_SEQ_EVENT_SYSEX)
                ++next[k];
            if (!loose[k] && next[k] != want[k].size())
                fail("a JACK event that the coder encodes was not sent", k);
        }
        frames_gone += int64_t{n} * (1 + c.skipped);
        start += n * (1 + c.skipped);
    }

    b->destroy(b);
    if (!jack_sim::misuse().empty())
        fail(jack_sim::misuse()[0].c_str(), -1);
    if (!alsa_seq_sim::misuse().empty())
        fail(alsa_seq_sim::misuse()[0].c_str(), -1);
    return 0;
}
