// The records that the raw-MIDI backend's threads share: the backend object,
// its two streams, the port records with their states and ring formats, and
// the functions that the scan thread, the JACK process thread and the MIDI
// I/O threads offer each other, each with the threads that may call it (the
// lifecycle thread is the one that runs start, stop and detach). Everything
// here is private to the module.
#pragma once

#include "cycle_anchor.h"
#include "frame_time.h"
#include "time_units.h"
#include "midi_backend.h"
#include "midi_pack.h"
#include "midi_unpack.h"
#include "port_alias.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace bytelane_internal {

struct bytelane;
struct raw_port;
struct raw_stream;

// A port's place in its hand-over between the scan thread, the JACK process
// thread and its stream's MIDI thread. The order matters: a port that the
// process thread holds is always strictly between PORT_ADDED_TO_JACK and
// PORT_REMOVED_FROM_JACK.
enum port_state : int {
    PORT_SCANNED = 1,           // found by the scan, not yet opened
    PORT_ADDED_TO_JACK = 2,     // opened and registered; in jack_side.new_ports
    PORT_ADDED_TO_MIDI = 3,     // in service on the process and MIDI threads
    PORT_REMOVED_FROM_MIDI = 4, // given up by the MIDI thread
    PORT_REMOVED_FROM_JACK = 5, // given up by the process thread too; the scan may delete it
};

struct alsa_id {
    int card;
    int device;
    int is_output; // 1: playback, JACK -> device ("out" stream); 0: capture, device -> JACK ("in")
    int subdevice;
};

// Common head of every port record; the direction's tail follows it
// (input_port, output_port). Allocated zero-filled with its stream's
// port_bytes by the scan thread, which alone frees it.
struct raw_port {
    raw_port* next; // port_list order; scan thread only
    int state;      // a port_state; use port_state_load / port_state_store
    alsa_id id;
    char device[16]; // "hw:card,device,subdevice"
    char name[64];   // also the JACK port's short name
    // The substream's name as ALSA gives it: the subdevice's, or the
    // device's when the subdevice has none. The port's alias and pretty
    // name are made of it.
    char alsa_name[80];
    jack_port_t* jack_port;
    snd_rawmidi_t* handle;
    int pfd_count; // poll descriptors in the MIDI thread's poll set; 0 = fetch anew
    int ready;     // the last poll reported the stream's event for this port
    // event_header entries, one per chunk in byte_ring.
    // Capture: MIDI thread -> process thread. Playback: process thread -> MIDI thread.
    jack_ringbuffer_t* header_ring;
    // The chunks' MIDI bytes, in order, without separators; same writer and
    // reader as header_ring. Bytes are written before their header.
    jack_ringbuffer_t* byte_ring;
    // Messages dropped whole for their size since the scan thread last
    // reported them: the process thread adds, the scan thread takes. Use
    // dropped_add / dropped_take.
    unsigned dropped;
    // Capture: bytes that the kernel dropped because the substream's input
    // buffer was full, as its status tells; the MIDI thread adds, the scan
    // thread reports.
    unsigned lost;
    // Scan thread only, while the port is in PORT_SCANNED: why its last
    // open failed (empty: not tried yet), so that a substream that keeps
    // failing for the same reason is reported once, not at every scan; and
    // whether this scan found its substream.
    char open_failure[64];
    int seen;
    // Scan thread only: whether the user's patterns have been asked about
    // the substream yet, and whether they left it out. A substream left out
    // keeps its record, so that it is asked about once, and is never opened.
    bool filter_asked;
    bool left_out;
};

// The size of each of a port's two rings, header_ring and byte_ring, as
// created; a power of two, so the JACK library makes each exactly this
// large, and each holds one byte less.
constexpr size_t port_ring_bytes = 0x10000;
static_assert(std::has_single_bit(port_ring_bytes));

// One chunk in header_ring, 16 bytes in native byte order.
struct event_header {
    // Playback: the frame due at the device. Capture: the frame at which the
    // kernel received the chunk, or the frame time before the read where the
    // kernel gives no stamps, never lower than the port's chunk before (the
    // whole capture path: raw_process.cpp, above capture_offset).
    uint64_t time;
    uint32_t size; // bytes of the chunk in byte_ring
    // Capture: not 0 when device bytes were lost before this chunk (a gap
    // that the kernel left, or bytes read while the backend was stopped
    // and there was no room for them); counts stop at 0xFFFF.
    uint16_t overruns;
    // Capture: 1 for bytes that the device received while the backend was
    // stopped. They reach no JACK buffer; they only bring the unpacker up to
    // date (running status, a message under way), so that what follows is
    // framed as the device meant it.
    uint16_t stale;
};
static_assert(sizeof(event_header) == 16);

// The longest message a capture port puts together: a JACK port's MIDI
// buffer, which is 32768 bytes at every period size (JACK 1.9 gives every
// MIDI port 8192 frames' worth of 4-byte samples). A system exclusive
// message longer than this could not be one JACK event anyway; one that the
// buffer of the cycle cannot take because other events are in it waits for
// the next cycle, and one that not even an empty buffer takes (32720 bytes
// and more) is dropped (do_jack_input).
constexpr int capture_message_bytes = 32768;

// A capture port, of the "in" stream: device bytes to a JACK output port.
struct input_port {
    raw_port head;
    midi_unpack unpack; // process thread only
    // Process thread only: bytes of the chunk at the head of the rings that
    // an earlier cycle took before its JACK buffer filled.
    size_t chunk_taken;
    int overruns;       // MIDI thread only: losses since the last chunk
    // MIDI thread only: 0, or 1 + the bytes still to read before a gap where
    // the kernel lost input (reads without stamps).
    size_t kernel_gap;
    // MIDI thread only, with stamps: 0, or the monotonic time (ns) at which
    // a gap was seen; the first run stamped at or after it follows the gap.
    uint64_t stamped_gap_ns;
    // The unpacker's buffer, capture_message_bytes long; allocated and freed
    // by the scan thread with the port.
    unsigned char* message;
    // Set by input_port_init when the kernel stamps every received byte on
    // the monotonic clock; 0 where it refuses the mode, and the chunk is then
    // stamped with the frame time before the read.
    int kernel_stamps;
    // MIDI thread only: the time of the port's last chunk, so that chunk
    // times never go down, whatever the clock offset measured in a pass.
    uint64_t last_time;
    int has_last_time;
    // 1 while the MIDI thread leaves a readable device unread for want of
    // room in the rings (the port is out of its poll set then): the MIDI
    // thread sets it, the process thread clears it once it has made room
    // and wakes the MIDI thread to read on (room_wanted_set, room_wanted_take).
    int room_wanted;
};

// A run of playback chunks that have become due, as the MIDI thread keeps
// it until the device has taken all of it: the due frame of its last chunk
// (the low 32 bits, which frame_diff compares), the bytes of all of them and
// how many they are (byte_ring holds at most 65535 bytes, so both fit). A
// run begins and ends where chunks do.
struct due_chunk {
    uint32_t time;
    uint16_t size;
    uint16_t chunks;
};
// The runs a playback port keeps track of at once. Each due chunk starts a
// run of its own; when they are all taken, the runs behind the first are
// joined two by two, so that however long a backlog grows (a slow device,
// a stalled one), its chunks are collected and its rings keep their room,
// and only what is told apart about its age coarsens.
constexpr int due_chunk_slots = 4096;

// A playback port, of the "out" stream: JACK input port events to a device.
struct output_port {
    raw_port head;
    midi_pack pack;        // process thread only
    event_header pending;  // MIDI thread only: first queued chunk not yet due
    int due_bytes;         // MIDI thread only: bytes of due chunks still to write
    // MIDI thread only: the runs of due chunks whose bytes are still in
    // byte_ring, oldest first (due_count of them, in a ring from due_first),
    // and the bytes of the first that the device has taken already; so a
    // chunk is only ever dropped whole.
    due_chunk due[due_chunk_slots];
    int due_first;
    int due_count;
    uint32_t head_written;
    // MIDI thread only: set when the device is found stalled, cleared once
    // it takes bytes again and what of its queue is stale has been dropped
    // (raw_io.cpp, drop_stale_output).
    int recovering;
    // MIDI thread only: the channel status that the bytes taken out of
    // byte_ring so far (written or dropped) leave running, 0 for none; and
    // 1 after a drop, until the device has been given that status in front
    // of a chunk that runs under it.
    int stream_status;
    int status_owed;
    // MIDI thread only: the monotonic time (ns) since which the device has
    // taken none of the due bytes; 0 while it takes them or nothing is due.
    int64_t blocked_since_ns;
    // 1 once the device has taken nothing for stall_ns with bytes due: the
    // MIDI thread sets and clears it, the scan thread reports it. Use
    // stalled_load / stalled_store.
    int stalled;
    // Events that found the port's rings full and were dropped whole: the
    // process thread adds, the scan thread takes (queue_drops_add /
    // queue_drops_take).
    unsigned queue_drops;
    int stall_reported; // scan thread only: the stall has been reported
    // Scan thread only: the queue_drops reported since the stall was.
    unsigned stall_drops;
};

// How long a device may take none of its due bytes before its port counts
// as stalled and is reported; far longer than a full 4 KB kernel buffer
// takes to start draining on the slowest wire (a DIN cable), whose writes go
// on a few bytes at a time every millisecond.
constexpr int64_t stall_ns = ns_per_second;

// The state word passes a port from thread to thread: the stores that hand it
// on release what the storing thread wrote, the loads that take it acquire it.
// Every thread.
inline int port_state_load(const raw_port* port) PF_ANY_THREAD
{
    return std::atomic_ref<int>(const_cast<int&>(port->state)).load(std::memory_order_acquire);
}
inline void port_state_store(raw_port* port, int state) PF_ANY_THREAD
{
    std::atomic_ref<int>(port->state).store(state, std::memory_order_release);
}

// The counts of what a port lost (dropped, lost, queue_drops): the thread that
// loses adds, the scan thread takes and reports. Process thread, MIDI
// thread.
inline void count_add(unsigned& counter, unsigned n) PF_ANY_THREAD
{
    std::atomic_ref<unsigned>(counter).fetch_add(n, std::memory_order_relaxed);
}
// Scan thread.
inline unsigned count_take(unsigned& counter)
{
    return std::atomic_ref<unsigned>(counter).exchange(0, std::memory_order_relaxed);
}
// Process thread.
inline void dropped_add(raw_port* port, unsigned n) PF_PROCESS_THREAD
{
    count_add(port->dropped, n);
}

// MIDI thread: the rings of a ready capture port are full.
inline void room_wanted_set(input_port* port)
{
    std::atomic_ref<int>(port->room_wanted).store(1, std::memory_order_release);
}

// MIDI thread.
inline void stalled_store(output_port* port, int value)
{
    std::atomic_ref<int>(port->stalled).store(value, std::memory_order_relaxed);
}
// Scan thread (and the MIDI thread's own reads).
inline int stalled_load(const output_port* port)
{
    return std::atomic_ref<int>(const_cast<int&>(port->stalled)).load(std::memory_order_relaxed);
}
// Process thread.
inline void queue_drops_add(output_port* port, unsigned n) PF_PROCESS_THREAD
{
    count_add(port->queue_drops, n);
}
// Scan thread.
inline unsigned queue_drops_take(output_port* port)
{
    return count_take(port->queue_drops);
}

constexpr int max_side_ports = 63;

struct stream_side {
    // raw_port pointers, one whole pointer per entry, room for 63.
    // jack_side: scan thread -> process thread. midi_side: process thread -> MIDI thread.
    jack_ringbuffer_t* new_ports;
    int count;
    raw_port* ports[max_side_ports];
};

struct process_jack_info {
    bytelane* owner;
    raw_port* port;
    void* buffer;
    uint64_t cycle_start;
    uint32_t nframes;
    uint32_t sample_rate; // read once per cycle
    // Set by a hook when the stream's MIDI thread has something new to do
    // (a chunk queued for a device, room made for a device waiting to be
    // read): the cycle then ends with a wake byte, and only then.
    bool wake;
};

struct process_midi_info {
    bytelane* owner;
    int poll_events;
    raw_port* port;
    pollfd* read_pfds;
    pollfd* write_pfds;
    int pfd_room;
    uint64_t now_frames; // the frame clock at the start of the pass
    // What the pass maps frames and times by: the stream's cycle anchor as
    // the pass began, how far from its line JACK's estimate may lie (the
    // stream's estimate_bounds), the rate and the period.
    uint64_t cycle_anchor;
    estimate_bounds bounds;
    uint32_t sample_rate;
    jack_nframes_t nframes;
    int* wake_next_cycle; // the stream's
    bool has_next_due; // next_due is "none" while false
    uint64_t next_due;
    // The port whose chunk next_due is, as the playback hook offered it.
    raw_port* next_due_port;
    // The port that midi_first served ahead of the walk in this pass, if
    // any, and what that gave (0: the port failed).
    raw_port* served_port;
    int served_result;
    // JACK's microsecond clock minus CLOCK_MONOTONIC in microseconds,
    // measured on the MIDI thread at most once per pass, when a kernel
    // stamp first needs it.
    bool has_clock_offset;
    int64_t clock_offset_us;
    // Set by the capture hook when a device may have more to read than the
    // pass took, where no poll would show it (bytes already in the
    // library's buffer): the next pass then follows at once.
    bool read_again;
};

struct raw_stream {
    bytelane* owner;
    int poll_events; // POLLIN for "in", POLLOUT for "out"
    const char* name; // "in" or "out"
    pthread_t thread; // the stream's MIDI thread
    // The MIDI thread's wake pipe, one byte a wake: the process thread writes
    // one at the end of a cycle with something new for the MIDI thread
    // (wake_midi_thread), the lifecycle thread the stop byte; the MIDI
    // thread reads. The write end is non-blocking; the read end is -1 when
    // pipe() failed.
    int wake_fds[2];
    stream_side jack_side; // as the JACK process thread holds the ports
    // The last cycle that the process thread began for this stream and when
    // (cycle_anchor.h); the process thread stores, the MIDI thread loads.
    uint64_t cycle_anchor;
    // How far JACK's estimate may lie from the anchor's line
    // (estimate_lead_bounds): the process thread keeps lead and stores the
    // bounds before the anchor, the MIDI thread loads them before it. Use
    // std::atomic_ref.
    estimate_lead lead;
    estimate_bounds bounds;
    // Set by the MIDI thread when its next chunk is due past what the anchor
    // reaches while JACK's estimate lags behind it: the process thread then
    // wakes it in the next cycle, which brings the anchor that makes the
    // chunk due. Use std::atomic_ref.
    int wake_next_cycle;
    stream_side midi_side; // as the MIDI thread holds the ports
    int port_bytes;
    int (*init_hook)(bytelane* owner, raw_port* port);    // scan thread
    void (*close_hook)(bytelane* owner, raw_port* port);  // scan thread
    void (*jack_hook)(process_jack_info* info) PF_PROCESS_THREAD;
    int (*midi_hook)(process_midi_info* info);            // MIDI thread
    // MIDI thread: serves, ahead of the walk, the port whose chunk the pass
    // woke for (info->port, its descriptors at info->read_pfds); the walk's
    // midi_hook then only does the rest. Null for "in".
    void (*midi_first)(process_midi_info* info);
};

struct bytelane {
    midi_backend ops; // first, so the object pointer is the midi_backend pointer
    jack_client_t* client;
    int running; // use running_load / running_store
    pthread_t thread; // the scan thread
    raw_port* port_list; // every port of both directions, sorted by alsa_id
    // The scan thread's wake pipe, blocking: the lifecycle thread writes
    // the stop byte, the scan thread reads.
    int wake_fds[2];
    raw_stream streams[2]; // [0] "in", [1] "out"
    // The stable aliases of the registered ports; used only by the scan
    // thread, and by the caller of detach once the scan thread has ended.
    port_alias_registry aliases;
    // Which substreams are opened; null for all. Not owned, read only by
    // the scan thread.
    const port_filter* filter;
};

// Every thread.
inline int running_load(const bytelane* self) PF_ANY_THREAD
{
    return std::atomic_ref<int>(const_cast<int&>(self->running)).load(std::memory_order_acquire);
}
// Lifecycle thread.
inline void running_store(bytelane* self, int value)
{
    std::atomic_ref<int>(self->running).store(value, std::memory_order_release);
}

// Scan thread.
inline raw_stream* stream_of(bytelane* self, const raw_port* port)
{
    return &self->streams[port->id.is_output ? 1 : 0];
}

// Keeps the ALSA library's own error lines ("ALSA lib rawmidi_hw.c:...")
// off standard error for the rest of the run: the backend reports each
// failure itself, once, with the reason that the failing call returned.
// Lifecycle thread, from the constructor.
void quiet_alsa_library();

// Scan thread (raw_scan.cpp).
// The scan thread's body, started by bytelane_start.
void* scan_thread(void* self);
// Scan thread.
void scan_cycle(bytelane* self);
// Scan thread; lifecycle thread (detach) once every thread has ended.
raw_port** scan_port_del(bytelane* self, raw_port** link);
// Scan thread; lifecycle thread (detach) once every thread has ended.
void midi_port_close(bytelane* self, raw_port* port);
// Scan thread.
int alsa_id_before(const alsa_id& a, const alsa_id& b);
// Gives a freshly registered port its alias and metadata, from what the scan
// recorded of its substream and the name of its card. 0, or a negative
// errno value (-ENODEV: the card has gone), or the error of
// port_alias_attach.
int port_alias_attach_raw(port_alias_registry* registry, jack_client_t* client, const raw_port* port);

// JACK process thread (raw_process.cpp), as each mark says.
void jack_process(raw_stream* stream, jack_nframes_t nframes) PF_PROCESS_THREAD;
void do_jack_input(process_jack_info* info) PF_PROCESS_THREAD;
void do_jack_output(process_jack_info* info) PF_PROCESS_THREAD;
// Port set-up and release, run by the scan thread.
int input_port_init(bytelane* owner, raw_port* port);   // scan thread
void input_port_close(bytelane* owner, raw_port* port); // scan thread
int output_port_init(bytelane* owner, raw_port* port);  // scan thread
void output_port_close(bytelane* owner, raw_port* port); // scan thread

// MIDI I/O threads (midi_thread.cpp, raw_io.cpp).
// A MIDI thread's body, started by bytelane_start.
void* midi_thread(void* stream);
// How long a MIDI thread waits before its next pass, in nanoseconds: one
// second when no playback chunk is due, 0 when one is due at now already,
// else the frames until next_due at sample_rate. MIDI thread.
uint64_t midi_wait_ns(bool has_next_due, uint64_t next_due, uint64_t now, uint32_t sample_rate);
// The absolute CLOCK_MONOTONIC time at which a wait of wait_ns that starts
// at now ends, and the part of it still left at now (zero once it passed):
// a pass waits once, to the deadline, however often a signal interrupts it.
// MIDI thread, both.
timespec midi_deadline(const timespec& now, uint64_t wait_ns);
timespec midi_time_left(const timespec& deadline, const timespec& now);

// Kernel receive stamps of capture ports (raw_io.cpp; step 1 of the capture
// path told in raw_process.cpp, above capture_offset). Puts an input handle
// into stamping mode on the monotonic clock; false when the kernel or the
// library refuses, and the handle is left as it was. Scan thread, as it sets
// up the port.
bool kernel_stamps_start(snd_rawmidi_t* handle);
// JACK's microsecond clock minus CLOCK_MONOTONIC, measured on the calling
// thread: the reading with the shortest bracket of a few. MIDI thread.
int64_t measure_clock_offset_us(jack_client_t* client);
// The frame of a kernel stamp, through JACK's time-to-frame conversion and
// never before the frame that the pass's cycle anchor shows; a stamp cannot
// be later than the read that returned it, so the result is at most
// info.now_frames (the frame time before that read). MIDI thread.
uint64_t stamp_frame(jack_client_t* client, const process_midi_info& info, const timespec& stamp,
                     int64_t clock_offset_us);
// The frame clock now for a MIDI thread's pass: JACK's estimate, never
// before the frame that the stream's cycle anchor shows nor further past it
// than the bounds allow (frame_within_cycles). MIDI thread.
uint64_t midi_frame_now(jack_client_t* client, uint64_t cycle_anchor, estimate_bounds bounds);
// The capture MIDI thread's pass over its ports (the "in" stream's midi_hook).
int do_midi_input(process_midi_info* info);
// Run by a capture MIDI thread as it starts again after a stop: hands what
// the device received meanwhile to the process thread as stale chunks.
void pass_stale_input(input_port* port);
// The playback MIDI thread's pass over its ports (the "out" stream's
// midi_hook).
int do_midi_output(process_midi_info* info);
// The "out" stream's midi_first: the due bytes of the port that the pass
// woke for go to its device before the walk reaches it.
void serve_due_output(process_midi_info* info);

} // namespace bytelane_internal
