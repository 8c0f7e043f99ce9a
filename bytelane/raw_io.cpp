// Device reads and writes of the raw backend: the capture hook reads an input
// substream into its port's rings with the frame at which the kernel received
// the bytes (or the frame time of the read where the kernel gives no stamps),
// the playback hook writes the bytes of due chunks to an output substream.
// Runs on each stream's MIDI thread. The steps that give a captured chunk
// its frame are told together in raw_process.cpp, above capture_offset.
#include "raw_records.h"
#include "monotonic_clock.h"
#include "ring_io.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>

namespace bytelane_internal {
namespace {

// In stamping mode the kernel keeps every run of received bytes in a frame of
// 32 bytes with its stamp, up to 16 bytes of MIDI each, so its buffer holds
// far fewer bytes than in plain mode. A USB MIDI device hands the kernel each
// event packet's one to three bytes on their own, a frame each: a bank dump
// from a USB-native device arrives at USB speed and takes 32 bytes of buffer
// for every 3 of its own (a 30 KB dump overran a buffer 8 times the plain
// one under emulation). So the buffer is made 11 times larger, to hold as
// many bytes of such a dump as the plain buffer holds, within the kernel's
// limit.
constexpr size_t stamped_buffer_factor = 11;
constexpr size_t kernel_buffer_limit = 1024 * 1024;

// The library hands out one run of equally stamped bytes per read and keeps
// the rest of what it took from the kernel, where a poll cannot see it; so a
// pass reads until the device has nothing more, at most this many times.
constexpr int max_stamped_reads = 64;
// The most reads of what arrived while the backend was stopped.
constexpr int max_stale_reads = 4096;

// A chunk is queued less than two periods before it is due, so a pending
// chunk that seems to lie more than 2^20 frames (about 22 s at 48 kHz, far
// beyond any JACK period) ahead was left over from before a stop of the
// backend (a long freewheel) so long ago that the 32-bit difference has
// wrapped past half the counter: it is overdue, not early.
constexpr int32_t max_lead_frames = 1 << 20;

bool chunk_due(uint64_t time, uint64_t now)
{
    const int32_t ahead = frame_diff(time, now);
    return ahead <= 0 || ahead > max_lead_frames;
}

// A device that stops taking bytes (a synth whose firmware stops reading, a
// stuck USB interface) holds up only its own port: its bytes wait in the
// kernel's buffer and then in the port's rings, in order; what finds the
// rings full is dropped whole by the process thread and counted. The scan
// thread reports the stall, the drops as they come, and the recovery.
void note_progress(output_port* port, bool took)
{
    if (took || port->due_bytes == 0) {
        port->blocked_since_ns = 0;
        if (stalled_load(port))
            stalled_store(port, 0);
        return;
    }
    const int64_t now = monotonic_ns();
    if (port->blocked_since_ns == 0) {
        port->blocked_since_ns = now;
    } else if (now - port->blocked_since_ns >= stall_ns && !stalled_load(port)) {
        stalled_store(port, 1);
        port->recovering = 1;
    }
}

// What a device that stalled gets when it takes bytes again. Notes and
// controller moves that were due more than fresh_ns before that moment
// would only sound wrong, all at once, seconds late, so every chunk that
// waited longer is dropped whole and counted with the stall's drops, except
// those that end a sound (a note-off, sustain released, all sound or all
// notes off), which go out in order so that nothing is left hanging; a run
// of chunks joined in a long backlog (due_chunk_slots) counts by the age of
// its last chunk and goes out whole when it holds such a message. A chunk
// that the device had begun to take before it stalled is finished first,
// never cut. What the kernel's own buffer held when the device
// stalled (up to 4 KB) the driver sends on by itself. fresh_ns is the time
// after which a device counts as stalled: nothing that a device merely slow
// to drain (a DIN cable with a bank dump) is given is ever dropped.
constexpr int64_t fresh_ns = stall_ns;

// The running status after `size` more bytes of the stream: set by the last
// channel status among them, ended by a system common one, left by real-time
// bytes. Looked for from the end, so that a long dump costs one byte.
// Returns false when the bytes hold no status.
bool track_status(output_port* port, const unsigned char* bytes, size_t size)
{
    for (size_t i = size; i-- > 0;) {
        const unsigned char b = bytes[i];
        if (b >= 0x80 && b < 0xF8) {
            port->stream_status = b < 0xF0 ? b : 0;
            return true;
        }
    }
    return false;
}

// The first `size` bytes at the head of byte_ring, as at most two parts.
struct ring_head {
    const unsigned char* part[2];
    size_t len[2];
};
ring_head head_bytes(jack_ringbuffer_t* ring, size_t size)
{
    jack_ringbuffer_data_t vec[2];
    ring_read_vector(ring, vec);
    ring_head h{};
    h.len[0] = size < vec[0].len ? size : vec[0].len;
    h.len[1] = size - h.len[0];
    h.part[0] = reinterpret_cast<const unsigned char*>(vec[0].buf);
    h.part[1] = reinterpret_cast<const unsigned char*>(vec[1].buf);
    return h;
}
unsigned char head_byte(const ring_head& h, size_t i)
{
    return i < h.len[0] ? h.part[0][i] : h.part[1][i - h.len[0]];
}

// Whether `size` bytes, beginning under running_status, hold a message that
// ends a sound: a note-off (or a note-on of velocity 0), sustain released,
// all sound off or all notes off.
bool holds_a_sound_end(const ring_head& h, size_t size, int running_status)
{
    int status = running_status;
    unsigned char data[2] = {0, 0};
    size_t have = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char b = head_byte(h, i);
        if (b >= 0xF8)
            continue;
        if (b >= 0x80) {
            status = b < 0xF0 ? b : 0;
            have = 0;
            continue;
        }
        if (status == 0)
            continue;
        data[have++] = b;
        if (have < ((status & 0xE0) == 0xC0 ? 1u : 2u))
            continue;
        have = 0;
        const int type = status & 0xF0;
        if (type == 0x80 || (type == 0x90 && data[1] == 0) ||
            (type == 0xB0 && ((data[0] == 64 && data[1] < 64) || data[0] == 120 || data[0] == 123)))
            return true;
    }
    return false;
}

// All runs taken: those behind the first (which the device may have begun)
// are joined two by two, each keeping the due frame of its later part.
void join_due_runs(output_port* port)
{
    int kept = 1;
    for (int j = 1; j < port->due_count; j += 2) {
        due_chunk joined = port->due[(port->due_first + j) % due_chunk_slots];
        if (j + 1 < port->due_count) {
            const due_chunk& next = port->due[(port->due_first + j + 1) % due_chunk_slots];
            joined.time = next.time;
            joined.size = static_cast<uint16_t>(joined.size + next.size);
            joined.chunks = static_cast<uint16_t>(joined.chunks + next.chunks);
        }
        port->due[(port->due_first + kept++) % due_chunk_slots] = joined;
    }
    port->due_count = kept;
}

// Moves the chunks that are due by now from header_ring into the port's
// runs of due chunks.
void collect_due(output_port* port, uint64_t now)
{
    raw_port* head = &port->head;
    // A pending time of 0 means there is no pending chunk (a real due time
    // is at least one period past frame 0), so the next header is taken at
    // once.
    while (port->pending.time == 0 || chunk_due(port->pending.time, now)) {
        if (port->pending.time != 0) {
            if (port->due_count == due_chunk_slots)
                join_due_runs(port);
            due_chunk& slot = port->due[(port->due_first + port->due_count) % due_chunk_slots];
            slot.time = static_cast<uint32_t>(port->pending.time);
            slot.size = static_cast<uint16_t>(port->pending.size);
            slot.chunks = 1;
            ++port->due_count;
            port->due_bytes += static_cast<int>(port->pending.size);
        }
        if (ring_read_space(head->header_ring) < sizeof(event_header)) {
            port->pending.time = 0;
            port->pending.size = 0;
            return;
        }
        ring_read(head->header_ring, &port->pending, sizeof(event_header));
    }
}

// The device has taken n more bytes from the head of the due chunks.
void due_taken(output_port* port, size_t n)
{
    while (n != 0) {
        due_chunk& first = port->due[port->due_first];
        const size_t rest = first.size - port->head_written;
        if (n < rest) {
            port->head_written += static_cast<uint32_t>(n);
            return;
        }
        n -= rest;
        port->head_written = 0;
        port->due_first = (port->due_first + 1) % due_chunk_slots;
        --port->due_count;
    }
}

// Run as a stalled device takes bytes again (see fresh_ns), until the first
// chunk that is fresh, or one that the device must be given, is at the head.
void drop_stale_output(process_midi_info* info, output_port* port)
{
    raw_port* head = &port->head;
    const auto fresh_frames = static_cast<int64_t>(static_cast<uint64_t>(fresh_ns) * info->sample_rate /
                                                   static_cast<uint64_t>(ns_per_second));
    unsigned dropped = 0;
    for (;;) {
        if (port->due_count == 0) {
            collect_due(port, info->now_frames);
            if (port->due_count == 0) {
                port->recovering = 0;
                break;
            }
        }
        if (port->head_written != 0)
            break;
        const due_chunk first = port->due[port->due_first];
        if (frame_diff(info->now_frames, first.time) <= fresh_frames) {
            port->recovering = 0;
            break;
        }
        const ring_head bytes = head_bytes(head->byte_ring, first.size);
        if (holds_a_sound_end(bytes, first.size, port->stream_status))
            break;
        if (!track_status(port, bytes.part[1], bytes.len[1]))
            track_status(port, bytes.part[0], bytes.len[0]);
        ring_skip(head->byte_ring, first.size);
        port->due_bytes -= static_cast<int>(first.size);
        port->due_first = (port->due_first + 1) % due_chunk_slots;
        --port->due_count;
        port->status_owed = 1;
        dropped += first.chunks;
    }
    if (dropped != 0)
        count_add(port->queue_drops, dropped);
}

// After a drop the next chunk may run under a status that only dropped
// bytes carried: the device is given it first. 1 when the write may go on,
// 0 when the device takes nothing now, -1 when the write failed (w).
int pay_status_owed(output_port* port, ssize_t* w)
{
    raw_port* head = &port->head;
    const ring_head bytes = head_bytes(head->byte_ring, 1);
    const unsigned char b = head_byte(bytes, 0);
    if (b >= 0xF8)
        return 1; // a real-time byte leaves the status as it is
    if (b >= 0x80 || port->stream_status == 0) {
        port->status_owed = 0;
        return 1;
    }
    const unsigned char status = static_cast<unsigned char>(port->stream_status);
    *w = snd_rawmidi_write(head->handle, &status, 1);
    if (*w == -EAGAIN) {
        head->ready = 0;
        return 0;
    }
    if (*w <= 0)
        return -1;
    port->status_owed = 0;
    return 1;
}

// Reads the port's result of the last poll; 1 to go on, 0 when the port failed.
int midi_is_ready(process_midi_info* info)
{
    raw_port* port = info->port;
    if (port->pfd_count == 0)
        return 1;
    unsigned short revents = 0;
    const int err = snd_rawmidi_poll_descriptors_revents(
        port->handle, info->read_pfds, static_cast<unsigned int>(port->pfd_count), &revents);
    if (err != 0) {
        fprintf(stderr, "snd_rawmidi_poll_descriptors_revents failed on port %s with: %s\n", port->name,
                snd_strerror(err));
        return 0;
    }
    // An error, a hang-up (an unplugged card), an invalid descriptor or the
    // other direction's event: the port is given up.
    if (revents & ~info->poll_events)
        return 0;
    if (revents & info->poll_events)
        port->ready = 1;
    return 1;
}

// Puts the port's descriptors at write_pfds for the next poll; 0 when they
// don't fit.
int midi_update_pfds(process_midi_info* info)
{
    raw_port* port = info->port;
    if (port->pfd_count != 0) {
        // Ports ahead of this one may have fetched descriptors afresh, so the
        // room is checked for descriptors that only move as well; with one
        // descriptor per port they always fit.
        if (port->pfd_count > info->pfd_room)
            return 0;
        if (info->write_pfds != info->read_pfds)
            memmove(info->write_pfds, info->read_pfds, sizeof(pollfd) * static_cast<size_t>(port->pfd_count));
        return 1;
    }
    const int n = snd_rawmidi_poll_descriptors_count(port->handle);
    port->pfd_count = n;
    if (n > info->pfd_room)
        return 0;
    snd_rawmidi_poll_descriptors(port->handle, info->write_pfds, static_cast<unsigned int>(n));
    return 1;
}

// The kernel drops what arrives while a substream's input buffer is full,
// and says so only in its status, whose count it then resets. The bytes
// still in the buffer at that moment all came before the gap, so reads stop
// there and the chunk read after it carries an overrun: nothing is put
// together across the gap (a bank dump with a hole in it would still begin
// with 0xF0 and end with 0xF7, and a synth would take it). Returns the most
// that the next read may take of the given room.
size_t read_up_to_gap(input_port* port, size_t room)
{
    snd_rawmidi_status_t* status;
    snd_rawmidi_status_alloca(&status);
    if (snd_rawmidi_status(port->head.handle, status) == 0 && snd_rawmidi_status_get_xruns(status) != 0) {
        count_add(port->head.lost, static_cast<unsigned>(snd_rawmidi_status_get_xruns(status)));
        // A second gap before the first was reached: the unpacker is also
        // reset at once, which may drop a whole message but never joins
        // bytes across either gap.
        if (port->kernel_gap != 0)
            ++port->overruns;
        port->kernel_gap = 1 + snd_rawmidi_status_get_avail(status);
    }
    if (port->kernel_gap == 1) {
        ++port->overruns;
        port->kernel_gap = 0;
    }
    if (port->kernel_gap != 0 && room > port->kernel_gap - 1)
        room = port->kernel_gap - 1;
    return room;
}

// Records one chunk of n bytes, already in the write vector of byte_ring,
// with the frame time `time` (step 2 of the capture path, raw_process.cpp).
void write_chunk(input_port* port, uint64_t time, size_t n, uint16_t stale)
{
    const uint16_t overruns = static_cast<uint16_t>(port->overruns < 0xFFFF ? port->overruns : 0xFFFF);
    const event_header header{time, static_cast<uint32_t>(n), overruns, stale};
    port->overruns = 0;
    ring_commit(port->head.byte_ring, n);
    ring_write_record(port->head.header_ring, &header, sizeof header);
}

void commit_chunk(input_port* port, uint64_t time, size_t n)
{
    // Chunk times never go down (step 2 of the capture path,
    // raw_process.cpp): the process thread places chunks in order, and a
    // JACK buffer refuses an event earlier than the last one.
    if (port->has_last_time && frame_diff(time, port->last_time) < 0)
        time = port->last_time;
    port->last_time = time;
    port->has_last_time = 1;
    write_chunk(port, time, n, 0);
}

// Takes a capture port whose rings are full out of the poll set until the
// process thread has made room and woken the thread.
void wait_for_room(input_port* port)
{
    port->head.pfd_count = 0;
    room_wanted_set(port);
}

bool room_for_chunk(raw_port* head, jack_ringbuffer_data_t* vec)
{
    ring_write_vector(head->byte_ring, vec);
    return ring_write_space(head->header_ring) >= sizeof(event_header) && vec[0].len != 0;
}


// With stamps the kernel's buffer holds frames, not bytes, so the place of a
// gap cannot be counted in bytes; its time marks it instead. Everything that
// the buffer holds when the status tells of a loss was received before this
// moment, and what the kernel takes in after it (once a read has made room)
// is stamped later. The first run stamped at or after it carries the
// overrun, so that nothing is put together across the gap.
void stamped_gap_check(input_port* port)
{
    snd_rawmidi_status_t* status;
    snd_rawmidi_status_alloca(&status);
    if (snd_rawmidi_status(port->head.handle, status) != 0 || snd_rawmidi_status_get_xruns(status) == 0)
        return;
    count_add(port->head.lost, static_cast<unsigned>(snd_rawmidi_status_get_xruns(status)));
    // A second gap before the first was reached: the unpacker is also reset
    // at once, which may drop a whole message but never joins bytes across
    // either gap.
    if (port->stamped_gap_ns != 0)
        ++port->overruns;
    port->stamped_gap_ns = static_cast<uint64_t>(monotonic_ns());
}

// Reads runs of kernel-stamped bytes until the device has none left, the
// rings are full or the pass has read its share. Returns 0 when a read
// failed (the port is given up), 1 otherwise.
int read_stamped(process_midi_info* info, input_port* port)
{
    raw_port* head = &port->head;
    stamped_gap_check(port);
    for (int reads = 0; reads < max_stamped_reads; ++reads) {
        jack_ringbuffer_data_t vec[2];
        if (!room_for_chunk(head, vec)) {
            // ready stays set: the pass after the process thread has made
            // room reads on. Until then the port is out of the poll set, so
            // that its readable device cannot keep the thread busy.
            wait_for_room(port);
            return 1;
        }
        timespec stamp{};
        const ssize_t n = snd_rawmidi_tread(head->handle, &stamp, vec[0].buf, vec[0].len);
        if (n < 0 && n != -EAGAIN) {
            fprintf(stderr, "midi_in: reading from port %s failed: %s\n", head->name,
                    snd_strerror(static_cast<int>(n)));
            return 0;
        }
        if (n <= 0) {
            head->ready = 0;
            return 1;
        }
        if (port->stamped_gap_ns != 0 && static_cast<uint64_t>(timespec_ns(stamp)) >= port->stamped_gap_ns) {
            ++port->overruns;
            port->stamped_gap_ns = 0;
        }
        if (!info->has_clock_offset) {
            info->clock_offset_us = measure_clock_offset_us(info->owner->client);
            info->has_clock_offset = true;
        }
        commit_chunk(port, stamp_frame(info->owner->client, *info, stamp, info->clock_offset_us),
                     static_cast<size_t>(n));
    }
    // The library may hold more that no poll shows.
    info->read_again = true;
    return 1;
}

} // namespace

bool kernel_stamps_start(snd_rawmidi_t* handle)
{
    snd_rawmidi_params_t* params;
    if (snd_rawmidi_params_malloc(&params) < 0)
        return false;
    bool started = snd_rawmidi_params_current(handle, params) == 0 &&
                   snd_rawmidi_params_set_read_mode(handle, params, SND_RAWMIDI_READ_TSTAMP) == 0 &&
                   snd_rawmidi_params_set_clock_type(handle, params, SND_RAWMIDI_CLOCK_MONOTONIC) == 0;
    if (started) {
        const size_t plain = snd_rawmidi_params_get_buffer_size(params);
        const size_t larger = std::min(plain * stamped_buffer_factor, kernel_buffer_limit);
        // A kernel that refuses the larger buffer may still stamp with the
        // one it has.
        started = (snd_rawmidi_params_set_buffer_size(handle, params, larger) == 0 &&
                   snd_rawmidi_params(handle, params) == 0) ||
                  (snd_rawmidi_params_set_buffer_size(handle, params, plain) == 0 &&
                   snd_rawmidi_params(handle, params) == 0);
    }
    snd_rawmidi_params_free(params);
    return started;
}

int64_t measure_clock_offset_us(jack_client_t*)
{
    // A reading of JACK's clock bracketed by two of the monotonic clock; the
    // narrowest bracket of three is the one least disturbed by preemption.
    int64_t best_width = INT64_MAX;
    int64_t best = 0;
    for (int i = 0; i < 3; ++i) {
        const int64_t before = monotonic_ns();
        const jack_time_t jack_us = jack_get_time();
        const int64_t after = monotonic_ns();
        if (after - before < best_width) {
            best_width = after - before;
            best = static_cast<int64_t>(jack_us) - (before + (after - before) / 2) / 1000;
        }
    }
    return best;
}

uint64_t stamp_frame(jack_client_t* client, const process_midi_info& info, const timespec& stamp,
                     int64_t clock_offset_us)
{
    const uint64_t now_frames = info.now_frames;
    if (stamp.tv_sec == 0 && stamp.tv_nsec == 0)
        return now_frames; // the library had no stamp to give
    const auto jack_us = static_cast<jack_time_t>(static_cast<int64_t>(stamp.tv_sec) * us_per_second +
                                                  stamp.tv_nsec / 1000 + clock_offset_us);
    const uint64_t frame = frame_within_cycles(info.cycle_anchor, info.bounds, jack_us, info.sample_rate,
                                               info.nframes, jack_time_to_frames(client, jack_us));
    if (frame_diff(frame, now_frames) > 0)
        return now_frames;
    return frame;
}

uint64_t midi_frame_now(jack_client_t* client, uint64_t cycle_anchor, estimate_bounds bounds)
{
    return frame_within_cycles(cycle_anchor, bounds, jack_get_time(), jack_get_sample_rate(client),
                               jack_get_buffer_size(client), jack_frame_time(client));
}

void pass_stale_input(input_port* port)
{
    raw_port* head = &port->head;
    // A gap that the kernel left while the backend was stopped lies after
    // all that it still holds: the first fresh chunk resets the unpacker.
    snd_rawmidi_status_t* status;
    snd_rawmidi_status_alloca(&status);
    const bool gap = snd_rawmidi_status(head->handle, status) == 0 && snd_rawmidi_status_get_xruns(status) != 0;
    if (gap)
        count_add(head->lost, static_cast<unsigned>(snd_rawmidi_status_get_xruns(status)));
    port->kernel_gap = 0;
    port->stamped_gap_ns = 0;
    // Bounded, so that a device that keeps sending cannot hold the thread
    // here; what is left is read as fresh input.
    for (int reads = 0; reads < max_stale_reads; ++reads) {
        jack_ringbuffer_data_t vec[2];
        unsigned char scratch[256];
        const bool room = room_for_chunk(head, vec);
        void* into = room ? static_cast<void*>(vec[0].buf) : scratch;
        const size_t size = room ? vec[0].len : sizeof scratch;
        timespec stamp{};
        const ssize_t n = port->kernel_stamps ? snd_rawmidi_tread(head->handle, &stamp, into, size)
                                              : snd_rawmidi_read(head->handle, into, size);
        if (n <= 0)
            break;
        // Without room the unpacker cannot follow these bytes: it starts
        // afresh after them.
        if (room)
            write_chunk(port, port->last_time, static_cast<size_t>(n), 1);
        else
            ++port->overruns;
    }
    if (gap)
        ++port->overruns;
}

int do_midi_input(process_midi_info* info)
{
    raw_port* head = info->port;
    auto* port = reinterpret_cast<input_port*>(head);
    if (!midi_is_ready(info))
        return 0;
    if (!head->ready)
        return midi_update_pfds(info);

    jack_ringbuffer_data_t vec[2];
    if (!room_for_chunk(head, vec)) {
        // No room: the device is not read, and the port leaves the poll set
        // so that a readable device cannot keep the thread busy. ready stays
        // set, so the read is tried again in the pass that the process
        // thread's wake byte brings once it has made room. Nothing is lost
        // meanwhile: the bytes wait in the kernel's buffer, and should it
        // overflow, its status tells (read_up_to_gap, stamped_gap_check).
        // So the unpacker is not reset, and a message that the full rings
        // cut in two is put together whole.
        wait_for_room(port);
        return 1;
    }
    if (port->kernel_stamps) {
        if (!read_stamped(info, port))
            return 0;
        // Rings filled up during the reads: out of the poll set until the
        // process thread makes room (or it has made it already).
        if (head->pfd_count == 0 && std::atomic_ref<int>(port->room_wanted).load(std::memory_order_acquire))
            return 1;
        return midi_update_pfds(info);
    }
    // One read into the first contiguous part; the rest comes in later passes.
    const size_t room = read_up_to_gap(port, vec[0].len);
    const ssize_t n = snd_rawmidi_read(head->handle, vec[0].buf, room);
    if (n < 0 && n != -EAGAIN) {
        fprintf(stderr, "midi_in: reading from port %s failed: %s\n", head->name,
                snd_strerror(static_cast<int>(n)));
        return 0;
    }
    if (n > 0) {
        commit_chunk(port, info->now_frames, static_cast<size_t>(n));
        if (port->kernel_gap != 0) {
            port->kernel_gap -= static_cast<size_t>(n);
            if (port->kernel_gap == 1) {
                ++port->overruns;
                port->kernel_gap = 0;
            }
        }
    }
    head->ready = 0;
    return midi_update_pfds(info);
}

namespace {

// The port's part of a pass that reaches its device: the result of the last
// poll, the chunks that are due by now, and as much of their bytes as the
// device takes. 0 when the port failed.
int take_due_output(process_midi_info* info)
{
    raw_port* head = info->port;
    auto* port = reinterpret_cast<output_port*>(head);
    if (!midi_is_ready(info))
        return 0;

    collect_due(port, info->now_frames);
    // The device has room again after a stall.
    if (port->recovering && head->ready)
        drop_stale_output(info, port);

    bool took = false;
    if (port->due_bytes > 0 && head->ready && port->status_owed && port->head_written == 0) {
        ssize_t w = 0;
        const int paid = pay_status_owed(port, &w);
        if (paid < 0) {
            fprintf(stderr, "midi_out: writing to port %s failed: %s\n", head->name,
                    snd_strerror(static_cast<int>(w)));
            return 0;
        }
        took = paid > 0 && w > 0;
    }
    if (port->due_bytes > 0 && head->ready) {
        jack_ringbuffer_data_t vec[2];
        ring_read_vector(head->byte_ring, vec);
        size_t due = static_cast<size_t>(port->due_bytes);
        // While stale chunks may follow, or the status owed waits behind a
        // real-time byte, only the first run goes out in this pass.
        if (port->recovering || port->status_owed)
            due = port->due[port->due_first].size - port->head_written;
        const size_t size = due < vec[0].len ? due : vec[0].len;
        assert(size > 0);
        // The write only fills the kernel's buffer, which the driver sends
        // on by itself; the thread never waits for a device to send (a drain
        // would wait up to the kernel's 10 s for one that does not, with
        // every other port of the stream held up behind it).
        const ssize_t w = snd_rawmidi_write(head->handle, vec[0].buf, size);
        if (w == -EAGAIN) {
            head->ready = 0;
        } else if (w <= 0) {
            fprintf(stderr, "midi_out: writing to port %s failed: %s\n", head->name,
                    snd_strerror(static_cast<int>(w)));
            return 0;
        } else {
            track_status(port, reinterpret_cast<const unsigned char*>(vec[0].buf), static_cast<size_t>(w));
            ring_skip(head->byte_ring, static_cast<size_t>(w));
            port->due_bytes -= static_cast<int>(w);
            due_taken(port, static_cast<size_t>(w));
            took = true;
        }
    }
    note_progress(port, took);
    return 1;
}

} // namespace

// A pass wakes at the due time of the earliest chunk of all ports, and walks
// every port in the list's order; with many idle ports ahead of the one
// that is due (a USB device after the 32 substreams of two virtual cards)
// its bytes would wait for the walk. The port that offered that time in the
// pass before, whose descriptors lie where it left them in the set just
// polled, is served first.
void serve_due_output(process_midi_info* info)
{
    auto* port = reinterpret_cast<output_port*>(info->port);
    const bool due = port->due_bytes > 0 || (port->pending.time != 0 && chunk_due(port->pending.time, info->now_frames));
    if (!due)
        return;
    info->served_result = take_due_output(info);
    info->served_port = info->port;
}

int do_midi_output(process_midi_info* info)
{
    raw_port* head = info->port;
    auto* port = reinterpret_cast<output_port*>(head);
    const int taken = info->served_port == head ? info->served_result : take_due_output(info);
    if (!taken)
        return 0;

    // Every port offers the time of its next chunk, also one that wrote in
    // this pass: otherwise a second event of a port in one period would wait
    // for the next cycle's wake byte and reach the device up to a period
    // late. This cannot make the thread spin: after the collection above a
    // pending chunk is never due yet, and due bytes that the device cannot
    // take wait for POLLOUT, not for a time.
    if (port->pending.time != 0 &&
        (!info->has_next_due || frame_diff(info->next_due, port->pending.time) > 0)) {
        info->has_next_due = true;
        info->next_due = port->pending.time;
        info->next_due_port = head;
    }

    if (!midi_update_pfds(info))
        return 0;
    for (int i = 0; i < head->pfd_count; ++i) {
        if (port->due_bytes > 0)
            info->write_pfds[i].events |= POLLOUT;
        else
            info->write_pfds[i].events &= static_cast<short>(~POLLOUT);
    }
    return 1;
}

} // namespace bytelane_internal
