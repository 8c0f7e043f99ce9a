// A small simulation of the ALSA sequencer's kernel side for module tests:
// clients and ports, subscriptions, the system announcements, one queue
// clock per opened client, event delivery and scheduled output. Test
// executables link it ahead of libasound, so its snd_seq_* definitions take
// the place of the library's calls that reach the kernel; the library's
// pure parts (the info-record accessors and the MIDI event coder) stay the
// real ones.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace alsa_seq_sim {

// A fresh sequencer: the system client 0 with its ports "Timer" (0) and
// "Announce" (1), nothing else.
void reset();

// Foreign clients and ports. Each change is announced to the subscribers of
// the announcement port 0:1, as the kernel does.
// card: the sound card that a kernel client belongs to, -1 for none (Midi
// Through, applications).
void add_client(int client, const std::string& name, int card = -1);
// A port of type type; a sound card's port (as the kernel's MIDI driver
// makes it) is SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE.
void add_port(int client, int port, const std::string& name, unsigned int caps,
              unsigned int type = SND_SEQ_PORT_TYPE_MIDI_GENERIC);
void set_caps(int client, int port, unsigned int caps);
void set_port_name(int client, int port, const std::string& name);
void remove_port(int client, int port);
// Sends an announcement of any type about any address, as the system
// client would.
void announce(int type, snd_seq_addr_t addr);

// The clients opened through snd_seq_open, in order; -1 if none is open.
int own_client(int nth = 0);
bool is_open(int client);
std::string client_name(int client);
bool nonblocking(int client);

// The queue clock of an opened client's queue: the real time that its
// status reports. It runs only once the queue's start request was drained.
void set_queue_time(int64_t ns);
bool queue_running(int client);
// What attach asked for: queue timer (type, class, device, resolution) and
// client pool sizes, as the sequencer accepted them.
struct queue_timer {
    int type;
    int timer_class;
    int device;
    unsigned int resolution;
};
queue_timer timer_of(int client);
int pool_input(int client);
int pool_output(int client);

// Delivers MIDI bytes from a port to every subscriber; a subscription with
// time update stamps the event with the given real time of its queue.
void deliver(snd_seq_addr_t from, const std::vector<unsigned char>& bytes, int64_t stamp_ns);
// The same with a prepared event (its source is set to from).
void deliver_event(snd_seq_addr_t from, snd_seq_event_t ev, int64_t stamp_ns);
// An event sent straight to a port of an opened client, not through a
// subscription: it arrives with the queue, flags and time stamp it has.
void send_to(snd_seq_addr_t dest, snd_seq_event_t ev);
// Events waiting in an opened client's input.
size_t input_pending(int client);

// Events that an opened client drained, in order, with their scheduled
// times; queue control requests are not listed. A drain takes events out
// of the library's buffer only while the client's output pool has cells
// for them, as the kernel does: each takes one, and a variable-length one
// one more per 28 bytes of its data or part of it, until the queue's clock
// passes its time.
struct sent_event {
    snd_seq_event_t ev;
    int64_t time_ns;
    std::vector<unsigned char> bytes;
    // The queue's clock when the kernel took the event into the client's
    // output pool; one taken after its time is delivered then.
    int64_t accepted_ns = 0;
};
std::vector<sent_event> sent(int client);
void clear_sent();
// Events output but not yet drained.
size_t output_pending(int client);

// What a MIDI device behind a sound card's port dest receives of the
// events that an opened client drained toward it, as the kernel's MIDI
// driver gives it: each event, at its scheduled time or when it was
// accepted if that is later (events of the same time in the order sent), is written into the card's output buffer of
// buffer_bytes, which the device drains at bytes_per_s, and what does not
// fit into the free space at that moment is cut out.
struct device_intake {
    std::vector<unsigned char> bytes;
    size_t cut = 0;
    // When the last byte that fit was written.
    int64_t last_ns = 0;
};
device_intake device_received(int client, snd_seq_addr_t dest, size_t buffer_bytes = 4096,
                              int64_t bytes_per_s = 3125);

struct subscription {
    snd_seq_addr_t sender;
    snd_seq_addr_t dest;
    int queue;
    bool time_update;
    bool time_real;
};
std::vector<subscription> subscriptions();
// A plain subscription made by someone else, as aconnect makes one.
void connect(snd_seq_addr_t sender, snd_seq_addr_t dest);

// Faults.
void fail_open(int error);
// A subscription with this sender (capture) or destination (playback)
// fails with error.
void fail_subscribe(snd_seq_addr_t foreign, int error);
// Runs once, on the thread that makes the next subscription with this
// sender or destination, right after it was made and with no lock of the
// simulation held: a foreign port that goes away while the backend is
// still setting up its mirror. Cleared by reset.
void after_subscribe(snd_seq_addr_t foreign, std::function<void()> hook);
void refuse_queue_timer(bool refuse);
void refuse_client_pool(bool refuse);
// The kernel refused an event for an opened client for lack of room in
// its input pool, as it does by itself when the pool is full: the next read
// throws away everything waiting and reports the overflow (-ENOSPC).
void overflow_input(int client);
// The events that an opened client's input lost so far: those refused for
// lack of room in its input pool (an overflow_input counts as one), and
// those that a read threw away at an overflow.
struct input_loss {
    size_t refused;
    size_t thrown_away;
};
input_loss input_lost(int client);
// The n-th pthread_create from now (1 = the next) fails with error; only in
// builds without a sanitizer, which intercepts thread creation itself.
bool can_fail_thread_create();
void fail_thread_create(int nth, int error);

// Calls that the real sequencer would refuse or that would block forever
// (a blocking read with nothing waiting). Tests expect this to stay empty.
std::vector<std::string> misuse();

} // namespace alsa_seq_sim
