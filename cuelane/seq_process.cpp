// The sequencer backend's process cycle: the timing snapshot, the port
// tables and the walk of a stream's table, playback of JACK events onto the
// queue and capture of sequencer events into JACK buffers. Everything here
// runs on the JACK process thread and is marked PF_PROCESS_THREAD; the port
// thread looks ports up too (port_get), and cuelane_start links ports
// (add_ports) before the process thread runs.
#include "cuelane_internal.h"
#include "seq_rt_calls.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace cuelane_internal {

namespace {

// After an input overflow the kernel has already dropped what did not fit
// and reports -ENOSPC once; reading goes on so that what arrived since is
// not lost as well. The bound keeps a stuck error from holding the cycle.
constexpr int max_overflow_retries = 4;

// Links the capture ports that the port thread made since this cycle's walk
// and gives each its buffer for this cycle, as the walk would have; returns
// how many.
int link_capture_ports_now(cuelane* self, const process_info* info) PF_PROCESS_THREAD
{
    seq_stream* stream = &self->streams[capture];
    int linked = 0;
    seq_port* port;
    while (ring_peek(stream->new_ports, &port, sizeof port) == sizeof port) {
        port->buffer = jack_port_get_buffer(port->jack_port, info->nframes);
        jack_midi_clear_buffer(port->buffer);
        port->last_frame = 0;
        link_port(stream, port);
        ring_skip(stream->new_ports, sizeof port);
        ++linked;
    }
    return linked;
}

void port_event(cuelane* self, const snd_seq_event_t* ev, const process_info* info) PF_PROCESS_THREAD
{
    snd_seq_addr_t addr = ev->data.addr;
    if (addr.client == self->client_id)
        return;
    switch (ev->type) {
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_CHANGE:
        // A full ring drops the address; the port thread then walks the
        // whole sequencer instead, which finds it.
        if (!ring_write_record(self->port_add, &addr, sizeof addr))
            self->rescan.store(1, std::memory_order_release);
        seq_rt::wake(&self->port_wake);
        break;
    case SND_SEQ_EVENT_PORT_EXIT:
        // Ports that the port thread made since this cycle's walk go into
        // their tables first, so that the exit finds them too. The playback
        // walk of this cycle's write is still to come. Once ports were
        // linked, a port thread that found a new_ports ring full is woken
        // to go on.
        if (link_capture_ports_now(self, info) + add_ports(&self->streams[playback]) > 0)
            seq_rt::wake(&self->port_wake);
        port_setdead(self->streams[capture].ports, addr);
        port_setdead(self->streams[playback].ports, addr);
        break;
    default:
        break;
    }
}

// Moves the next held message, of size bytes, out of early_ring into this
// cycle's buffer at offset (or at the latest message's frame if that is
// later); without room in the buffer it is skipped and lost.
void put_held(seq_port* port, jack_nframes_t offset, uint32_t size) PF_PROCESS_THREAD
{
    if (offset < port->last_frame)
        offset = port->last_frame;
    port->last_frame = offset;
    jack_midi_data_t* dest = jack_midi_event_reserve(port->buffer, offset, size);
    if (dest)
        ring_read(port->early_ring, dest, size);
    else
        ring_skip(port->early_ring, size);
}

// Sends the oldest messages that early_ring holds into this cycle's buffer,
// at its last frame, until the ring has room for need bytes.
void make_early_room(seq_port* port, const process_info* info, size_t need) PF_PROCESS_THREAD
{
    early_header header;
    while (ring_write_space(port->early_ring) < need &&
           ring_read(port->early_ring, &header, sizeof header) == sizeof header)
        put_held(port, info->nframes - 1, header.size);
}

// Writes a captured message at its frame, or at the frame of the latest
// message of this cycle if that is later. False when the buffer refused it.
bool write_in_order(seq_port* port, jack_nframes_t time, const unsigned char* bytes, size_t n) PF_PROCESS_THREAD
{
    if (time < port->last_frame)
        time = port->last_frame;
    port->last_frame = time;
    return jack_midi_event_write(port->buffer, time, bytes, n) == 0;
}

// A stamp of more than this many nanoseconds from the snapshot, either way,
// places an event no differently from one of exactly this distance: both
// lie far beyond the frames of a cycle. The bound keeps the product with
// the sample rate well inside 64 bits.
constexpr int64_t max_age_ns = int64_t{1} << 36;

// The frames since the event arrived, by its stamp. Only the subscriptions
// stamp events with the real time of this client's queue; an event with any
// other stamp (one sent straight to the own port, or through a subscription
// that someone else made) counts as arriving at the snapshot.
int64_t age_of(const cuelane* self, const snd_seq_event_t* ev, const process_info* info) PF_PROCESS_THREAD
{
    if (ev->queue != self->queue || (ev->flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL)
        return 0;
    int64_t diff = info->seq_now_ns - real_time_ns(ev->time.time);
    if (diff > max_age_ns)
        diff = max_age_ns;
    else if (diff < -max_age_ns)
        diff = -max_age_ns;
    return diff * static_cast<int64_t>(info->sample_rate) / ns_per_second;
}

// Places one whole message: in this cycle's buffer, or held in early_ring
// for the next. False when the buffer refused it.
bool place(seq_port* port, int64_t age, const unsigned char* bytes, size_t n,
           const process_info* info) PF_PROCESS_THREAD
{
    // The frames since the cycle began, modulo 2^32 and signed: right also
    // in the cycle in which the frame counter wraps between cycle_start and
    // frame_now, and when JACK's estimate of the current frame lies a little
    // before the cycle's start, as it does when the cycle starts late.
    int32_t since_start = frame_diff(info->frame_now, info->cycle_start);
    int64_t offset = static_cast<int64_t>(since_start) + info->nframes - age;
    // The kernel's stamps of one port can step back (a late timer tick), so
    // a later event may look older than one already held for the next
    // cycle. Once the port holds anything, every later event is held
    // behind it, at least at the next cycle's first frame: a port's
    // messages leave in the order in which they arrived, whatever the
    // stamps say.
    if (ring_read_space(port->early_ring) != 0 && offset < static_cast<int64_t>(info->nframes))
        offset = info->nframes;
    // A stamp a second or more ahead comes from no arrival (the queue's
    // clock stepped back, or the event was sent straight with a time of
    // its own): it is due at the next cycle's last frame, as far ahead as
    // a message is ever placed. Held messages leave in order, so none then
    // waits more than a second.
    if (offset >= static_cast<int64_t>(info->sample_rate))
        offset = 2 * static_cast<int64_t>(info->nframes) - 1;
    if (offset < static_cast<int64_t>(info->nframes)) {
        jack_nframes_t time = offset < 0 ? 0 : static_cast<jack_nframes_t>(offset);
        return write_in_order(port, time, bytes, n);
    }
    size_t need = n + sizeof(early_header);
    // Without room in early_ring, this message would go out now, ahead of
    // the earlier ones that the ring holds for the next cycle. The oldest of
    // those go out now instead, at the last frame and in order, until this
    // one fits.
    make_early_room(port, info, need);
    early_header header{static_cast<int64_t>(info->cycle_start) + offset, static_cast<uint32_t>(n)};
    if (!ring_write_record(port->early_ring, &header, sizeof header, bytes, n))
        return write_in_order(port, info->nframes - 1, bytes, n);
    return true;
}

// True when bytes[from, to) are all data bytes.
bool data_bytes(const unsigned char* bytes, size_t from, size_t to) PF_PROCESS_THREAD
{
    for (size_t i = from; i < to; ++i)
        if (bytes[i] >= 0x80)
            return false;
    return true;
}

// True when bytes, n of them, are one whole SysEx: 0xF0, data bytes, 0xF7.
bool whole_sysex(const unsigned char* bytes, size_t n) PF_PROCESS_THREAD
{
    return n >= 2 && bytes[0] == 0xF0 && bytes[n - 1] == 0xF7 && data_bytes(bytes, 1, n - 1);
}

// Gives up a SysEx that was being put together; it is reported as dropped.
void abandon_sysex(cuelane* self, seq_port* port) PF_PROCESS_THREAD
{
    if (!port->gathering)
        return;
    port->gathering = false;
    report_drop(self, port, port->sysex_total);
}

// Puts one piece of a SysEx (one that does not both begin with 0xF0 and end
// with 0xF7) to the others; the piece that ends it sends the whole at that
// piece's frame. A piece without a beginning is dropped, and so is, whole
// and with a line, a SysEx longer than the port's buffer or one with a
// status byte inside.
void gather_sysex(cuelane* self, seq_port* port, int64_t age, const unsigned char* piece, size_t len,
                  const process_info* info) PF_PROCESS_THREAD
{
    if (piece[0] == 0xF0) {
        abandon_sysex(self, port);
        port->gathering = true;
        port->sysex_len = 0;
        port->sysex_total = 0;
    } else if (!port->gathering) {
        return;
    }
    // A status byte inside the SysEx (anything but its first 0xF0 and its
    // last 0xF7) leaves no whole message to send: it is kept out, so that
    // the SysEx is dropped whole when it ends, as one too long for the port.
    const bool clean = data_bytes(piece, piece[0] == 0xF0 ? 1 : 0, piece[len - 1] == 0xF7 ? len - 1 : len);
    if (clean && port->sysex_total == port->sysex_len && sysex_bytes - port->sysex_len >= len) {
        std::memcpy(port->sysex + port->sysex_len, piece, len);
        port->sysex_len += len;
    }
    port->sysex_total += len;
    if (piece[len - 1] != 0xF7)
        return;
    port->gathering = false;
    if (port->sysex_total != port->sysex_len || !place(port, age, port->sysex, port->sysex_len, info))
        report_drop(self, port, port->sysex_total);
}

// The length of the message at the start of bytes (n of them): up to the
// next status byte.
size_t message_length(const unsigned char* bytes, size_t n) PF_PROCESS_THREAD
{
    size_t len = 1;
    while (len < n && bytes[len] < 0x80)
        ++len;
    return len;
}

void data_event(cuelane* self, const snd_seq_event_t* ev, const process_info* info,
                unsigned char* bytes) PF_PROCESS_THREAD
{
    seq_stream& stream = self->streams[capture];
    seq_port* port = port_get(stream.ports, ev->source);
    if (!port)
        return;
    const int64_t age = age_of(self, ev, info);
    // A whole SysEx goes to JACK as the one event it came as, of whatever
    // length, straight from the library's input buffer; one in pieces is put
    // together first. An empty one means nothing.
    if (ev->type == SND_SEQ_EVENT_SYSEX) {
        if ((ev->flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE ||
            ev->data.ext.len == 0)
            return;
        const auto* sysex = static_cast<const unsigned char*>(ev->data.ext.ptr);
        const size_t len = ev->data.ext.len;
        if (sysex[0] == 0xF0 && sysex[len - 1] == 0xF7) {
            // With a status byte inside it is no one message that a JACK
            // application could take: it is dropped whole, with a line.
            abandon_sysex(self, port);
            if (!whole_sysex(sysex, len) || !place(port, age, sysex, len, info))
                report_drop(self, port, len);
        } else {
            gather_sysex(self, port, age, sysex, len, info);
        }
        return;
    }
    snd_midi_event_reset_decode(stream.coder);
    long n = snd_midi_event_decode(stream.coder, bytes, decode_bytes, ev);
    if (n <= 0)
        return;
    // Any message but a real-time one ends a SysEx that is being put
    // together, as a status byte does on a MIDI cable.
    if (bytes[0] < 0xF8)
        abandon_sysex(self, port);
    // The coder makes two or four messages of one 14-bit controller, NRPN or
    // RPN event, each with its status byte: each goes to JACK as an event of
    // its own, since JACK applications take one message per event.
    size_t at = 0;
    while (at < static_cast<size_t>(n)) {
        unsigned char* msg = bytes + at;
        size_t len = message_length(msg, static_cast<size_t>(n) - at);
        at += len;
        if (msg[0] < 0x80)
            continue;
        // A note-on with velocity 0 becomes a note-off with velocity 64 on
        // the first channel only: the whole status byte is compared, so
        // 0x91 to 0x9F pass as they are. The raw backend rewrites it on
        // every channel (bytelane/midi_unpack.h); the two rules differ on
        // purpose, each being what its backend has always delivered, and
        // neither is to be made like the other.
        if (len >= 3 && msg[0] == 0x90 && msg[2] == 0) {
            msg[0] = 0x80;
            msg[2] = 0x40;
        }
        place(port, age, msg, len, info);
    }
}

// Clears the JACK buffers of the capture ports. JACK keeps an output port's
// buffer from cycle to cycle: while the backend is stopped (JACK
// freewheels), the last cycle's events would otherwise reach every reader
// again in every cycle. Nobody changes the tables while the backend is
// stopped and JACK runs cycles. A SysEx that a port was putting together is
// dropped: its pieces that came meanwhile are thrown away by the next start,
// and the rest would be joined to what came before them.
void clear_capture_buffers(cuelane* self, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    for (auto& head : self->streams[capture].ports)
        for (seq_port* port = head.load(std::memory_order_acquire); port;
             port = port->next.load(std::memory_order_acquire)) {
            jack_midi_clear_buffer(jack_port_get_buffer(port->jack_port, nframes));
            abandon_sysex(self, port);
        }
}

// Drops the SysEx that any capture port was putting together, when some of
// its pieces are gone: the kernel threw away the waiting input, or the
// backend stopped and started again.
void abandon_all_sysex(cuelane* self) PF_PROCESS_THREAD
{
    for (auto& head : self->streams[capture].ports)
        for (seq_port* port = head.load(std::memory_order_relaxed); port;
             port = port->next.load(std::memory_order_relaxed))
            abandon_sysex(self, port);
}

// Reads the next event: r as snd_seq_event_input gives it. Before the
// library asks the kernel for more, the cells that the kernel's queue holds
// are noted, since an overflow throws them all away. The kernel keeps no
// count of those that a client can ask for (its count of lost events is the
// sender's, of events it could not bounce back), so the cells noted here
// are the count of the events thrown away; those that it refused for the
// full queue it counts in its proc file, which the port thread reads. Each
// waiting event takes one cell, a SysEx one more for every 28 bytes or part
// of them, so a queue full of SysEx pieces counts more events than it held;
// and the few events that a sender puts in between the query and the read
// (a burst still being written) are thrown away uncounted.
int next_event(cuelane* self, snd_seq_event_t** ev, int* cells) PF_PROCESS_THREAD
{
    if (seq_rt::input_buffered(self->seq) == 0)
        *cells = seq_rt::input_cells(self->seq);
    return seq_rt::event_input(self->seq, ev);
}

} // namespace

void report_drop(cuelane* self, const seq_port* port, size_t size) PF_PROCESS_THREAD
{
    drop_report report{static_cast<uint32_t>(size), {}};
    std::memcpy(report.name, port->name, sizeof report.name);
    if (ring_write_record(self->reports, &report, sizeof report))
        seq_rt::wake(&self->port_wake);
}

// Counts a playback event that the sequencer refused; the first count since
// the port thread's last report wakes it.
void count_refused(cuelane* self, seq_port* port) PF_PROCESS_THREAD
{
    port->refused.fetch_add(1, std::memory_order_relaxed);
    if (!self->refusals.load(std::memory_order_relaxed) && !self->refusals.exchange(1, std::memory_order_release))
        seq_rt::wake(&self->port_wake);
}

// The first count since the port thread's last report wakes it, as for
// refused events.
void count_input_lost(cuelane* self, unsigned n) PF_PROCESS_THREAD
{
    self->input_lost.fetch_add(n, std::memory_order_relaxed);
    if (!self->refusals.load(std::memory_order_relaxed) && !self->refusals.exchange(1, std::memory_order_release))
        seq_rt::wake(&self->port_wake);
}

int output_at(cuelane* self, snd_seq_event_t* ev, int64_t ns) PF_PROCESS_THREAD
{
    ev->flags &= static_cast<unsigned char>(~(SND_SEQ_TIME_STAMP_MASK | SND_SEQ_TIME_MODE_MASK));
    ev->flags |= SND_SEQ_TIME_STAMP_REAL | SND_SEQ_TIME_MODE_ABS;
    ev->time.time.tv_sec = static_cast<unsigned int>(ns / ns_per_second);
    ev->time.time.tv_nsec = static_cast<unsigned int>(ns % ns_per_second);
    ev->queue = static_cast<unsigned char>(self->queue);
    return seq_rt::event_output_buffer(self->seq, ev);
}

seq_port* port_get(std::atomic<seq_port*>* table, snd_seq_addr_t addr) PF_PROCESS_THREAD
{
    seq_port* port = table[bucket_of(addr)].load(std::memory_order_acquire);
    while (port) {
        if (port->addr.client == addr.client && port->addr.port == addr.port)
            return port;
        port = port->next.load(std::memory_order_acquire);
    }
    return nullptr;
}

void port_setdead(std::atomic<seq_port*>* table, snd_seq_addr_t addr) PF_PROCESS_THREAD
{
    if (seq_port* port = port_get(table, addr))
        port->dead.store(1, std::memory_order_release);
}

int add_ports(seq_stream* stream) PF_PROCESS_THREAD
{
    int linked = 0;
    seq_port* port;
    while (ring_peek(stream->new_ports, &port, sizeof port) == sizeof port) {
        link_port(stream, port);
        // Consumed only once linked: a port that the writer sees taken is
        // in the table (forget_linked).
        ring_skip(stream->new_ports, sizeof port);
        ++linked;
    }
    return linked;
}

void set_process_info(process_info* info, cuelane* self, int dir, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    info->dir = dir;
    info->cycle_start = jack_last_frame_time(self->client);
    info->nframes = nframes;
    info->sample_rate = jack_get_sample_rate(self->client);
    // The two clocks are linked by reading them at one moment: the JACK
    // frame clock before and after the queue's, and the middle of the two
    // frame readings taken. A thread stalled between two readings (an
    // interrupt, a preemption) would shift every message of the cycle by
    // the stall; a pair more than max_link_frames apart is read again, at
    // most twice, and the closest pair kept. JACK's estimate may step back
    // between two readings when a new cycle corrects it: such a pair counts
    // as close, with the later, corrected reading.
    constexpr uint32_t max_link_frames = 16;
    uint32_t best_gap = UINT32_MAX;
    for (int attempt = 0; attempt < 3 && best_gap > max_link_frames; ++attempt) {
        const jack_nframes_t before = jack_frame_time(self->client);
        const int64_t seq_now_ns = real_time_ns(seq_rt::queue_real_time(self->seq, self->queue));
        const jack_nframes_t after = jack_frame_time(self->client);
        const int32_t step = frame_diff(after, before);
        const uint32_t gap = step < 0 ? 0 : static_cast<uint32_t>(step);
        if (gap < best_gap) {
            best_gap = gap;
            info->frame_now = step < 0 ? after : before + gap / 2;
            info->seq_now_ns = seq_now_ns;
        }
    }
    // After a stall of the server JACK's estimate can lie far behind cycles
    // that have begun, for seconds, while its filter follows; this cycle has
    // begun, so the frame now is at least its start, less a millisecond of
    // margin, where the estimate lies further behind than
    // estimate_slack_frames. Without the bound every message would go out,
    // and come in, that much late.
    const jack_nframes_t begun = info->cycle_start - info->sample_rate / 1000;
    if (frame_diff(begun, info->frame_now) > estimate_slack_frames(info->sample_rate, nframes))
        info->frame_now = begun;
    // While the estimate recovers from a stall (estimate_lead_bounds), the
    // frame now lies as far into the cycle as this callback normally runs,
    // give or take a millisecond: the estimate then runs up to the stall
    // ahead of the cycles that have resumed, and swings back, and every
    // message would go out, and come in, that much off.
    const int32_t since_start = frame_diff(info->frame_now, info->cycle_start);
    const estimate_bounds bounds = estimate_lead_bounds(&self->lead, info->cycle_start, jack_get_time(), since_start,
                                                        info->sample_rate, nframes);
    if (since_start > bounds.most)
        info->frame_now = info->cycle_start + static_cast<jack_nframes_t>(bounds.most);
    else if (since_start < bounds.least)
        info->frame_now = info->cycle_start + static_cast<jack_nframes_t>(bounds.least);
    // The pair of one snapshot can be off by milliseconds, while the line
    // of the recent ones is not.
    info->seq_now_ns = clock_link_time(&self->clock, info->cycle_start, nframes, info->sample_rate,
                                       info->frame_now, info->seq_now_ns);
}

void jack_process(cuelane* self, const process_info* info) PF_PROCESS_THREAD
{
    seq_stream& stream = self->streams[info->dir];
    port_process process = port_type[info->dir].process;
    const int linked = add_ports(&stream);
    int moved = 0;
    for (auto& head : stream.ports) {
        std::atomic<seq_port*>* link = &head;
        while (seq_port* port = link->load(std::memory_order_relaxed)) {
            // The chain's next port is fetched while this one is served, so
            // that the walk does not wait for memory port by port.
            __builtin_prefetch(port->next.load(std::memory_order_relaxed));
            port->buffer = jack_port_get_buffer(port->jack_port, info->nframes);
            if (info->dir == capture) {
                jack_midi_clear_buffer(port->buffer);
                port->last_frame = 0;
            }
            if (port->dead.load(std::memory_order_acquire)) {
                if (info->dir == playback)
                    forget_paced(self, port, info);
                // The room is checked before the port leaves its chain: once
                // in the ring the port thread may free it, so it must be out
                // of the table by then, and it leaves only if it can go in.
                if (ring_write_space(self->dead_ports) >= sizeof port) {
                    // One store takes the port out; a concurrent lookup that
                    // still holds it keeps walking through its next.
                    link->store(port->next.load(std::memory_order_relaxed), std::memory_order_release);
                    ring_write_record(self->dead_ports, &port, sizeof port);
                    ++moved;
                    continue;
                }
                link = &port->next;
                continue;
            }
            process(self, port, info);
            link = &port->next;
        }
    }
    // The port thread frees what was moved out, and goes on making ports if
    // it found a new_ports ring full.
    if (moved || linked)
        seq_rt::wake(&self->port_wake);
}

namespace {

// Schedules one sequencer event made of a message of the JACK event at
// frame time of this cycle, one period later; size is the message's length.
void send_scheduled(cuelane* self, seq_port* port, const process_info* info, jack_nframes_t time,
                    snd_seq_event_t* ev, const unsigned char* bytes, size_t size) PF_PROCESS_THREAD
{
    ev->source.port = static_cast<unsigned char>(self->port_id);
    ev->dest = port->addr;
    // A cycle that runs late can find the due frame already past; as
    // unsigned that would be nearly 2^32 frames ahead, and the clamp
    // below would hold the port's later events there for hours. Such an
    // event goes out at once instead.
    int32_t distance = frame_diff(info->cycle_start + time + info->nframes, info->frame_now);
    if (distance < 0)
        distance = 0;
    int64_t candidate = info->seq_now_ns +
                        static_cast<int64_t>(frames_to_ns(static_cast<uint64_t>(distance), info->sample_rate));
    // A MIDI device's port takes its messages paced to what the device's
    // buffer holds.
    if (port->pace.on) {
        send_paced(self, port, ev, bytes, size, candidate);
        return;
    }
    if (candidate >= port->last_out_ns)
        port->last_out_ns = candidate;
    // Into the library's output buffer only: what the kernel cannot take
    // at this cycle's drain (its pool still holds events that are not
    // yet due) waits there for the next drain, in order. When even that
    // buffer is full the event is lost; a lost SysEx (a bank dump) gets
    // its line, while a flood of short messages that overruns the pool
    // is counted, and the port thread reports the count at most once a
    // second rather than as a flood of lines.
    if (output_at(self, ev, port->last_out_ns) < 0) {
        if (ev->type == SND_SEQ_EVENT_SYSEX)
            report_drop(self, port, size);
        else
            count_refused(self, port);
    }
}

// The length of the whole SysEx at the start of bytes (n of them, the first
// 0xF0): up to and including its 0xF7, or 0 when a status byte or the end
// of the bytes comes first.
size_t sysex_length(const unsigned char* bytes, size_t n) PF_PROCESS_THREAD
{
    for (size_t i = 1; i < n; ++i)
        if (bytes[i] >= 0x80)
            return bytes[i] == 0xF7 ? i + 1 : 0;
    return 0;
}

// The bytes up to the next 0xF0 after the first: the coder never sees a
// SysEx begin, since it would put one together in pieces of its buffer's
// size, and a SysEx goes whole or not at all.
size_t span_before_sysex(const unsigned char* bytes, size_t n) PF_PROCESS_THREAD
{
    size_t len = 1;
    while (len < n && bytes[len] != 0xF0)
        ++len;
    return len;
}

// After bytes (n of them) went to the coder: whether the data bytes that
// follow may use running status. A channel status allows it, any other
// status but a real-time one ends it; without a status byte nothing changes.
bool running_status_after(bool before, const unsigned char* bytes, size_t n) PF_PROCESS_THREAD
{
    for (size_t i = n; i-- > 0;)
        if (bytes[i] >= 0x80 && bytes[i] < 0xF8)
            return bytes[i] < 0xF0;
    return before;
}

} // namespace

void do_jack_output(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD
{
    snd_midi_event_t* coder = self->streams[info->dir].coder;
    if (port->pace.on)
        look_paced(port, info);
    int count = static_cast<int>(jack_midi_get_event_count(port->buffer));
    for (int i = 0; i < count; ++i) {
        jack_midi_event_t in;
        if (jack_midi_event_get(&in, port->buffer, static_cast<uint32_t>(i)) != 0)
            continue;
        // JACK applications should write one message per event, but some
        // write several (running status included): each message becomes a
        // sequencer event of its own, in order. Bytes that make up no
        // message (a cut-off message, data bytes without a status to run
        // on, a lone 0xF7) are dropped with a line. From a SysEx that is
        // not whole on, the rest of the event is dropped with one line: its
        // data bytes would otherwise become messages behind the next status
        // byte inside it. No coder state is carried from one JACK event to
        // the next.
        snd_midi_event_reset_encode(coder);
        bool running_status = false;
        size_t at = 0;
        while (at < in.size) {
            const unsigned char* msg = in.buffer + at;
            const size_t left = in.size - at;
            snd_seq_event_t ev{};
            if (msg[0] == 0xF0) {
                const size_t len = sysex_length(msg, left);
                if (len == 0) {
                    report_drop(self, port, left);
                    break;
                }
                at += len;
                snd_midi_event_reset_encode(coder);
                running_status = false;
                // One sequencer event for the whole SysEx, whatever its
                // length: it reaches the sequencer whole or not at all.
                if (len > self->max_out_bytes) {
                    report_drop(self, port, len);
                    continue;
                }
                snd_seq_ev_set_sysex(&ev, len, const_cast<unsigned char*>(msg));
                send_scheduled(self, port, info, in.time, &ev, msg, len);
                continue;
            }
            if (msg[0] < 0x80 && !running_status) {
                const size_t len = message_length(msg, left);
                report_drop(self, port, len);
                at += len;
                continue;
            }
            const size_t span = span_before_sysex(msg, left);
            long used = snd_midi_event_encode(coder, msg, static_cast<long>(span), &ev);
            if (used <= 0) {
                report_drop(self, port, left);
                break;
            }
            at += static_cast<size_t>(used);
            running_status = running_status_after(running_status, msg, static_cast<size_t>(used));
            if (ev.type == SND_SEQ_EVENT_NONE || ev.type == SND_SEQ_EVENT_SYSEX) {
                report_drop(self, port, static_cast<size_t>(used));
                continue;
            }
            send_scheduled(self, port, info, in.time, &ev, msg, static_cast<size_t>(used));
        }
    }
    if (port->pace.on)
        pump_paced(self, port, info);
}

void do_jack_input(cuelane*, seq_port* port, const process_info* info) PF_PROCESS_THREAD
{
    for (;;) {
        early_header header;
        if (ring_peek(port->early_ring, &header, sizeof header) != sizeof header)
            return;
        // Signed, so that a message whose due frame has already passed
        // (cycles were missed) goes out at frame 0 like a late message of
        // the data step, not at the last frame.
        int32_t diff = frame_diff(static_cast<uint64_t>(header.due_frame), info->cycle_start);
        // A message due after this cycle (held by a snapshot read late in
        // its cycle, or in a longer period) waits for the cycle its frame
        // falls in, and all that the port holds behind it waits too. A due
        // frame a second or more ahead comes from no arrival (the frame
        // clock jumped): it goes out now, so that the port never stalls.
        if (diff >= static_cast<int32_t>(info->nframes) && diff < static_cast<int32_t>(info->sample_rate))
            return;
        ring_skip(port->early_ring, sizeof header);
        jack_nframes_t offset;
        if (diff < 0)
            offset = 0;
        else if (static_cast<uint32_t>(diff) >= info->nframes)
            offset = info->nframes - 1;
        else
            offset = static_cast<jack_nframes_t>(diff);
        put_held(port, offset, header.size);
    }
}

int cuelane_read(midi_backend* backend, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    cuelane* self = as_cuelane(backend);
    if (!self->running.load(std::memory_order_acquire)) {
        clear_capture_buffers(self, nframes);
        clock_link_forget(&self->clock);
        self->lead.known = 0;
        return 0;
    }
    process_info info;
    set_process_info(&info, self, capture, nframes);
    jack_process(self, &info);
    // A start that no cycle saw the stop before (the backend stopped and
    // started between two cycles) ends what was being put together as well.
    if (const unsigned starts = self->starts.load(std::memory_order_relaxed); starts != self->starts_seen) {
        self->starts_seen = starts;
        abandon_all_sysex(self);
    }
    unsigned char bytes[decode_bytes];
    int overflows = 0;
    int cells = 0;
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        int r = next_event(self, &ev, &cells);
        if (r == -ENOSPC) {
            // The events that the kernel refused, which set the overflow
            // off, are counted by the kernel; the port thread adds them.
            count_input_lost(self, cells > 0 ? static_cast<unsigned>(cells) : 0u);
            cells = 0;
            abandon_all_sysex(self);
            if (overflows++ < max_overflow_retries)
                continue;
        }
        if (r <= 0)
            return r;
        if (ev->source.client == SND_SEQ_CLIENT_SYSTEM)
            port_event(self, ev, &info);
        else
            data_event(self, ev, &info, bytes);
    }
}

int cuelane_write(midi_backend* backend, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    cuelane* self = as_cuelane(backend);
    // Flag, then running: cuelane_stop clears running, then waits for the
    // flag, so that once it has seen the flag clear no cycle touches what
    // the playback ports hold until the next start.
    self->in_write.store(1, std::memory_order_seq_cst);
    if (!self->running.load(std::memory_order_seq_cst)) {
        self->in_write.store(0, std::memory_order_release);
        clock_link_forget(&self->clock);
        self->lead.known = 0;
        return 0;
    }
    process_info info;
    set_process_info(&info, self, playback, nframes);
    jack_process(self, &info);
    seq_rt::drain_output(self->seq);
    self->in_write.store(0, std::memory_order_release);
    return 0;
}

} // namespace cuelane_internal
