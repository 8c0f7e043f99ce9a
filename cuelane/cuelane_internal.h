// The sequencer backend's records: the cuelane object, its two streams, the
// mirrored port records, the per-direction constants and the per-cycle
// snapshot, with the functions that its source files share and the threads
// that may call each: the JACK process thread, the port thread, and the
// lifecycle thread (the one that runs attach, start, stop and detach).
#pragma once

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

// Every ring transfer goes through the shared helpers, which fence the
// hand-over and tell ThreadSanitizer about it.
#include "clock_link.h"
#include "frame_time.h"
#include "midi_backend.h"
#include "port_alias.h"
#include "ring_io.h"
#include "rt_library.h"
#include "time_units.h"

namespace cuelane_internal {

constexpr int table_size = 16;
constexpr int name_size = 64;
constexpr int client_name_size = 32;
constexpr size_t port_add_bytes = 256;
constexpr size_t dead_ports_bytes = 512;
constexpr size_t new_ports_bytes = 256;
// A power of two: the JACK library makes the ring exactly this large.
static_assert(std::has_single_bit(new_ports_bytes));
constexpr size_t early_ring_bytes = 16384;
// A SysEx that reaches the capture side in pieces is put together here: as
// much as one JACK MIDI buffer of JACK 1.9 holds.
constexpr size_t sysex_bytes = 32768;
constexpr size_t coder_bytes = 1024;
// Decoded messages other than SysEx: at most four 3-byte messages (an
// NRPN or RPN event). A SysEx is written straight from the event.
constexpr size_t decode_bytes = 1024;
// Reports of messages dropped on the process thread, printed by the port
// thread.
constexpr size_t reports_bytes = 4096;
constexpr int capture = 0;
constexpr int playback = 1;

// Playback toward a MIDI device's port: the bytes in flight in the
// device's output buffer, as the pacing in seq_pace.cpp models them, and the
// messages that wait in the backend until the buffer has room for them.
// Four bank dumps of the longest a JACK event carries.
constexpr size_t held_bytes = 131072;
// A power of two: the JACK library makes the ring exactly this large.
static_assert(std::has_single_bit(held_bytes));
// Some 25 cycles of 40 messages each.
constexpr size_t pace_log_size = 1024;

// What the port thread saw of a device's output buffer: the CLOCK_MONOTONIC
// microsecond of the look, shifted left by 16, or'ed with the free bytes.
// Zero before the first look.
using buffer_seen = uint64_t;

// One message put into the device's buffer by the model: when and how many
// bytes.
struct pace_entry {
    int64_t at_ns;
    int64_t bytes;
};

// A message waiting in held: this header, then, for a SysEx, its size bytes.
struct held_header {
    snd_seq_event_t ev;
    int64_t due_ns;
    uint32_t size;
};

struct playback_pace {
    // Set once when the port is made (port thread), before the process
    // thread sees the port.
    bool on;
    // The modelled fill of the device's buffer, in bytes, at the queue time
    // level_ns; it drains from there on.
    int64_t level;
    int64_t level_ns;
    // The time of the latest real-time byte (clock, start, stop) sent to
    // the port: those may pass a dump, but keep their own order.
    int64_t rt_ns;
    // Messages that wait for room in the device's buffer, held_header records
    // in order: made with the port (port thread); the process thread is
    // its one writer and its one reader (and cuelane_stop, once the process
    // thread stays out). head_done bytes of the first are on the queue.
    jack_ringbuffer_t* held;
    uint32_t head_done;
    // What the model put into the device's buffer lately, oldest first from
    // log_next on (a ring of pace_log_size entries; log_count of them in
    // use): an observation of the buffer is worked forward from its time
    // with the entries after it. Process thread only.
    pace_entry log[pace_log_size];
    size_t log_next;
    size_t log_count;
    // The last look that the model took up, and the fill it showed at its
    // queue time look_ns; fast from the first look that found the device's
    // buffer emptier than a cable would have left it. Process thread only.
    buffer_seen seen_taken;
    int64_t look_used;
    int64_t look_ns;
    bool fast;
    // Set by the process thread while the model counts bytes in the
    // device's buffer or messages wait in held; the port thread then looks
    // at the buffer every few milliseconds.
    std::atomic<int> busy;
    // The port thread's latest look at the device's buffer; it writes, the
    // process thread reads.
    std::atomic<buffer_seen> seen;
    // Where the kernel shows the device's buffer: the card's raw MIDI
    // device file under /proc/asound and the substream in it; empty when
    // the port is no card's. Set when the port is made, read by the port
    // thread.
    char proc_path[48];
    int subdevice;
    // Held messages other than SysEx that were lost when the port went
    // away: counted by the process thread, said when the port is freed.
    std::atomic<unsigned> gone_lost;
};

struct seq_port {
    // Chain link of the port table: only the process thread stores it
    // (release), the port thread may load it while walking (acquire).
    std::atomic<seq_port*> next;
    // Goes from 0 to 1 only; set by the process or the port thread.
    std::atomic<int> dead;
    snd_seq_addr_t addr;
    jack_port_t* jack_port;
    // Captured messages that belong to the next cycle: early_header, then the
    // message bytes. The process thread is its one writer and its one reader.
    jack_ringbuffer_t* early_ring;
    int64_t last_out_ns;
    // Playback: process thread only once the port is linked.
    playback_pace pace;
    void* buffer;
    // Capture: the frame of the latest message written into this cycle's
    // buffer. JACK refuses a message earlier than one already written, and
    // the messages held from the last cycle and those read in this one are
    // placed by two different snapshots, whose clocks can disagree by a few
    // frames; no message is written before this frame, so none is lost.
    jack_nframes_t last_frame;
    // Capture: a SysEx that arrives in pieces (as sequencer clients of MIDI
    // devices send a long one): sysex_bytes bytes, made with the port, of
    // which sysex_len are in use while gathering is set; sysex_total counts
    // every byte of it, also those that did not fit. Process thread only.
    unsigned char* sysex;
    size_t sysex_len;
    size_t sysex_total;
    bool gathering;
    // After the fields that every cycle touches, so that those share one
    // cache line: the walk visits every port in every cycle.
    char name[name_size];
    // Playback: events that the sequencer refused (the library's output
    // buffer was full, as in a flood larger than the kernel's pool takes)
    // since the port thread last reported them: the process thread adds,
    // the port thread takes.
    std::atomic<unsigned> refused;
};

struct seq_stream {
    snd_midi_event_t* coder;
    // seq_port pointers, one whole pointer per entry: the port thread (or the
    // thread running cuelane_start) writes; the process thread reads, at the
    // start of each cycle of this stream and on a port exit announcement (or
    // the thread running cuelane_start, while the process thread stays out).
    jack_ringbuffer_t* new_ports;
    // The ports written into new_ports that the process thread may not have
    // linked yet, oldest first: the writer's own list (kept here, so that
    // the next port thread takes it over), in which it finds a port it made
    // before port_get can. Room for every entry the ring holds.
    seq_port* unlinked[new_ports_bytes / sizeof(seq_port*)];
    size_t unlinked_count;
    // Chain heads; changed only by the process thread while running (and by
    // the lifecycle thread while not), loaded by the port thread.
    std::atomic<seq_port*> ports[table_size];
};

// A message that the process thread dropped whole because it was too large
// for where it had to go; the port thread prints one line for it.
struct drop_report {
    uint32_t size;
    char name[name_size];
};

struct cuelane {
    midi_backend ops;
    jack_client_t* client;
    snd_seq_t* seq;
    int client_id;
    int port_id;
    int queue;
    std::atomic<int> running;
    // The frame clock and the queue's time as the snapshots of the recent
    // cycles saw them. Process thread only; forgotten while stopped.
    clock_link clock;
    // How far JACK's estimate runs ahead of the cycles (frame_time.h).
    // Process thread only.
    estimate_lead lead;
    pthread_t thread; // the port thread
    // Wakes the port thread: the process thread posts after each port
    // announcement, drop report, move into dead_ports and linking of new
    // ports; cuelane_start and cuelane_stop post too. The port thread waits.
    sem_t port_wake;
    // Sequencer addresses (client byte, then port byte): the process thread
    // writes one per port start or change announcement, the port thread (or
    // cuelane_start before it exists) reads.
    jack_ringbuffer_t* port_add;
    // seq_port pointers: the process thread writes each port it took out of
    // a table, the port thread (or cuelane_detach after it ended) frees them.
    jack_ringbuffer_t* dead_ports;
    seq_stream streams[2];
    char client_name[client_name_size];
    // Set by the process thread when an announcement did not fit into
    // port_add; the port thread then walks the whole sequencer again, so no
    // announced port is lost.
    std::atomic<int> rescan;
    // Set by the first cuelane_start after attach, which walks the sequencer
    // itself; later starts leave the walk to the port thread.
    bool walked;
    // The stable aliases of the registered ports; used only by the thread
    // that registers and unregisters them (cuelane_start's first walk, the
    // port thread, cuelane_detach once the port thread has ended).
    port_alias_registry aliases;
    // Which foreign ports are mirrored; null for all. Not owned, read by
    // the same threads as aliases.
    const port_filter* filter;
    // The largest JACK event that goes to the sequencer as one event: what
    // the library's output buffer and the client's output pool both take.
    // Set by attach.
    size_t max_out_bytes;
    // drop_report records: the process thread writes, the port thread reads
    // and prints them.
    jack_ringbuffer_t* reports;
    // Set by the process thread while any paced port is busy: the port
    // thread then looks at those ports' device buffers every few
    // milliseconds. The process thread wakes it when it sets the flag.
    std::atomic<int> watching;
    // Set by the process thread while it runs cuelane_write with running
    // set; cuelane_stop waits until it is clear before it ends the dumps that
    // are being paced.
    std::atomic<int> in_write;
    // Set by the process thread when a port's refused count or the count of
    // events lost at the input queue went up, which it then wakes the port
    // thread for; the port thread clears it as it reports the counts, at
    // most once a second.
    std::atomic<int> refusals;
    // Events that the kernel threw away when the client's input queue
    // overflowed, since the port thread last reported them: the process
    // thread adds, the port thread takes.
    std::atomic<unsigned> input_lost;
    // The kernel's count of events it refused for the input queue, as the
    // last report of lost events read it. The thread that reports: the port
    // thread, or cuelane_stop once it has ended.
    unsigned long input_refused_seen;
    // Counts the starts: cuelane_start adds one before it sets running. The
    // process thread compares it with starts_seen (process thread only) to
    // find a restart that no cycle saw the stop of.
    std::atomic<unsigned> starts;
    unsigned starts_seen;
    // CLOCK_MONOTONIC nanoseconds of the port thread's last report of
    // refused events; 0 before the first. Port thread only.
    int64_t refusals_reported_ns;
};

struct process_info {
    int32_t dir;
    jack_nframes_t nframes;
    jack_nframes_t cycle_start;
    uint32_t sample_rate;
    jack_nframes_t frame_now;
    int64_t seq_now_ns;
};

using port_process = void (*)(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD;

struct port_type_row {
    unsigned int required_caps;
    unsigned long jack_flags;
    const char* name;
    port_process process;
};

extern const port_type_row port_type[2];

// The object behind the operations' pointer: its first member. Every thread
// that runs an operation.
inline cuelane* as_cuelane(midi_backend* backend) PF_ANY_THREAD
{
    return reinterpret_cast<cuelane*>(backend);
}

// A sequencer real time (an event's stamp, the queue's clock) in
// nanoseconds; the kernel's two fields are unsigned 32 bits.
inline int64_t real_time_ns(const snd_seq_real_time_t& t) PF_ANY_THREAD
{
    return static_cast<int64_t>(static_cast<uint32_t>(t.tv_sec)) * ns_per_second +
           static_cast<uint32_t>(t.tv_nsec);
}

// A held message in early_ring: this header, then size message bytes.
struct early_header {
    int64_t due_frame;
    uint32_t size;
} __attribute__((packed));
static_assert(sizeof(early_header) == 12);

// --- the port tables (seq_process.cpp) ----------------------------------
// Process thread, port thread (through port_get) and lifecycle thread
// (through link_port).
inline int bucket_of(snd_seq_addr_t addr) PF_PROCESS_THREAD
{
    return (addr.client + addr.port) % table_size;
}

// Puts a port at the head of its chain; it becomes reachable only with its
// next set. Process thread; cuelane_start while the process thread stays
// out.
inline void link_port(seq_stream* stream, seq_port* port) PF_PROCESS_THREAD
{
    std::atomic<seq_port*>& head = stream->ports[bucket_of(port->addr)];
    port->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(port, std::memory_order_release);
}

// Process thread and port thread.
seq_port* port_get(std::atomic<seq_port*>* table, snd_seq_addr_t addr) PF_PROCESS_THREAD;
// Process thread.
void port_setdead(std::atomic<seq_port*>* table, snd_seq_addr_t addr) PF_PROCESS_THREAD;
// Links what new_ports holds; returns how many. Process thread; cuelane_start
// while the process thread stays out.
int add_ports(seq_stream* stream) PF_PROCESS_THREAD;

// --- the mirrored ports and the port thread (seq_ports.cpp) -------------
// Port thread, and cuelane_start before it exists. Both walk the sequencer
// (every port, or the announced ones) and make the ports that the streams
// lack; false when they stopped at a full new_ports ring, to go on once the
// process thread has linked what it holds.
bool add_existing_ports(cuelane* self);
bool update_ports(cuelane* self);
// Port thread; lifecycle thread while there is none.
void port_free(cuelane* self, seq_port* port);
// Port thread; lifecycle thread while there is none.
void free_ports(cuelane* self, jack_ringbuffer_t* ring);
// Lifecycle thread, once the port thread has ended.
void stream_detach(cuelane* self, int index);
// The port thread's body, started by cuelane_start.
void* port_thread(void* arg);
// Port thread; cuelane_stop once it has ended.
void print_reports(cuelane* self);
// Prints the count of events lost at the input queue, if any. cuelane_stop,
// once the port thread has ended.
void report_input_lost(cuelane* self);
// The events that the kernel refused for the client's input queue since the
// pool was made: the input pool's "Alloc failures" in the sequencer's proc
// file, the only place where the kernel tells them; 0 without the file.
// Every event that reaches the client through a subscription and finds the
// queue full is refused there and lost, and its sender is not told. (One
// sent straight to the client's port is refused back to its sender, who may
// offer it again, and then counts once for every try; the client's port is
// not exported, so nobody but the kernel's subscriptions sends to it.) The
// thread that reports losses, and cuelane_attach.
unsigned long input_refusals(int client_id);
// Prints the playback ports' counts of refused events and the count of
// events lost at the input queue, unless a report was printed less than a
// second ago. Port thread.
void report_refusals(cuelane* self);
// Gives a freshly registered port its alias and metadata, from the port's
// info as the sequencer reports it; the client's name is asked of the
// sequencer. Port thread, or the thread running the first cuelane_start.
int port_alias_attach_seq(port_alias_registry* registry, jack_client_t* client,
                          jack_port_t* jack_port, snd_seq_t* seq, const snd_seq_port_info_t* info);

// --- the process cycle (seq_process.cpp) --------------------------------
// Process thread, as each mark says.
// Hands the port thread a line about a message dropped whole.
void report_drop(cuelane* self, const seq_port* port, size_t size) PF_PROCESS_THREAD;
// Counts a playback event that the sequencer refused, for the port thread
// to report.
void count_refused(cuelane* self, seq_port* port) PF_PROCESS_THREAD;
// Counts events that the kernel threw away at an overflow of the client's
// input queue, for the port thread to report.
void count_input_lost(cuelane* self, unsigned n) PF_PROCESS_THREAD;
// Schedules a prepared playback event at ns on the own queue, into the
// library's output buffer; the library's result.
int output_at(cuelane* self, snd_seq_event_t* ev, int64_t ns) PF_PROCESS_THREAD;
void set_process_info(process_info* info, cuelane* self, int dir, jack_nframes_t nframes) PF_PROCESS_THREAD;
void jack_process(cuelane* self, const process_info* info) PF_PROCESS_THREAD;
void do_jack_output(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD;
void do_jack_input(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD;
int cuelane_read(midi_backend* backend, jack_nframes_t nframes) PF_PROCESS_THREAD;
int cuelane_write(midi_backend* backend, jack_nframes_t nframes) PF_PROCESS_THREAD;

// --- playback toward MIDI devices (seq_pace.cpp) ------------------------
// Port thread: whether playback toward the port with this info is paced.
bool paced_port(const snd_seq_port_info_t* info);
// Process thread: sends one whole message, prepared in ev (bytes, size of
// them), toward a paced port, due at candidate.
void send_paced(cuelane* self, seq_port* port, snd_seq_event_t* ev, const unsigned char* bytes,
                size_t size, int64_t candidate) PF_PROCESS_THREAD;
// Process thread, for a paced port that went away: takes what it still has
// scheduled off the queue, and forgets what it holds, once.
void forget_paced(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD;
// Process thread, at the start of every cycle of a live paced port: takes up
// the port thread's latest look at the device's buffer, so that the cycle's
// messages find the model as the device really is.
void look_paced(seq_port* port, const process_info* info) PF_PROCESS_THREAD;
// Process thread, once per cycle for every live paced port: takes up the
// port thread's latest look at the device's buffer and schedules what the
// port holds that is due before the cycle after next.
void pump_paced(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD;
// Lifecycle thread (cuelane_stop, once the process thread stays out): ends a
// dump that is being paced with its end byte and says so on standard error,
// and forgets what the port holds.
void cut_paced(cuelane* self, seq_port* port);
// Port thread, when the port is made: finds where the kernel shows the
// device's output buffer of a card's port.
void find_device_buffer(cuelane* self, seq_port* port);
// Port thread: looks at the device's buffer of every busy paced port and
// publishes what it saw.
void look_at_device_buffers(cuelane* self);

} // namespace cuelane_internal
