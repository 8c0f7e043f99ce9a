// The sequencer backend's process cycle: the timing snapshot, the walk of a
// stream's port table, playback of JACK events onto the queue and capture
// of sequencer events into JACK buffers. Everything here runs on the JACK
// process thread and is marked PF_REALTIME.
#include "cuelane_internal.h"
#include "seq_rt_calls.h"

#include <cerrno>

namespace cuelane_internal {

namespace {

constexpr int64_t ns_per_s = 1000000000;
// After an input overflow the kernel has already dropped what did not fit
// and reports -ENOSPC once; reading goes on so that what arrived since is
// not lost as well. The bound keeps a stuck error from holding the cycle.
constexpr int max_overflow_retries = 4;

cuelane* as_cuelane(midi_backend* backend) PF_REALTIME
{
    return reinterpret_cast<cuelane*>(backend);
}

// Links the capture ports that the port thread made since this cycle's walk
// and gives each its buffer for this cycle, as the walk would have.
void link_capture_ports_now(cuelane* self, const process_info* info) PF_REALTIME
{
    seq_stream* stream = &self->streams[capture];
    seq_port* port;
    while (ring_peek(stream->new_ports, &port, sizeof port) == sizeof port) {
        port->buffer = jack_port_get_buffer(port->jack_port, info->nframes);
        jack_midi_clear_buffer(port->buffer);
        port->last_frame = 0;
        link_port(stream, port);
        ring_skip(stream->new_ports, sizeof port);
    }
}

void port_event(cuelane* self, const snd_seq_event_t* ev, const process_info* info) PF_REALTIME
{
    snd_seq_addr_t addr = ev->data.addr;
    if (addr.client == self->client_id)
        return;
    switch (ev->type) {
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_CHANGE:
        // A full ring drops the address; the port thread then walks the
        // whole sequencer instead, which finds it.
        if (ring_write_space(self->port_add) >= sizeof addr)
            ring_write(self->port_add, &addr, sizeof addr);
        else
            self->rescan.store(1, std::memory_order_release);
        seq_rt::wake(&self->port_wake);
        break;
    case SND_SEQ_EVENT_PORT_EXIT:
        // Ports that the port thread made since this cycle's walk go into
        // their tables first, so that the exit finds them too. The playback
        // walk of this cycle's write is still to come.
        link_capture_ports_now(self, info);
        add_ports(&self->streams[playback]);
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
void put_held(seq_port* port, jack_nframes_t offset, uint32_t size) PF_REALTIME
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
void make_early_room(seq_port* port, const process_info* info, size_t need) PF_REALTIME
{
    early_header header;
    while (ring_write_space(port->early_ring) < need &&
           ring_read(port->early_ring, &header, sizeof header) == sizeof header)
        put_held(port, info->nframes - 1, header.size);
}

// Writes a captured message at its frame, or at the frame of the latest
// message of this cycle if that is later.
void write_in_order(seq_port* port, jack_nframes_t time, const unsigned char* bytes, size_t n) PF_REALTIME
{
    if (time < port->last_frame)
        time = port->last_frame;
    port->last_frame = time;
    jack_midi_event_write(port->buffer, time, bytes, n);
}

void data_event(cuelane* self, const snd_seq_event_t* ev, const process_info* info,
                unsigned char* bytes) PF_REALTIME
{
    seq_stream& stream = self->streams[capture];
    seq_port* port = port_get(stream.ports, ev->source);
    if (!port)
        return;
    snd_midi_event_reset_decode(stream.coder);
    long n = snd_midi_event_decode(stream.coder, bytes, decode_bytes, ev);
    if (n < 0)
        return;
    if (n >= 3 && bytes[0] == 0x90 && bytes[2] == 0) {
        bytes[0] = 0x80;
        bytes[2] = 0x40;
    }
    int64_t ev_ns = static_cast<int64_t>(static_cast<uint32_t>(ev->time.time.tv_sec)) * ns_per_s +
                    static_cast<uint32_t>(ev->time.time.tv_nsec);
    int64_t age = (info->seq_now_ns - ev_ns) * static_cast<int64_t>(info->sample_rate) / ns_per_s;
    // The frames since the cycle began, modulo 2^32 and signed: right also
    // in the cycle in which the frame counter wraps between cycle_start and
    // frame_now, and when JACK's estimate of the current frame lies a little
    // before the cycle's start, as it does when the cycle starts late.
    int32_t since_start = static_cast<int32_t>(info->frame_now - info->cycle_start);
    int64_t offset = static_cast<int64_t>(since_start) + info->nframes - age;
    if (offset < static_cast<int64_t>(info->nframes)) {
        jack_nframes_t time = offset < 0 ? 0 : static_cast<jack_nframes_t>(offset);
        write_in_order(port, time, bytes, static_cast<size_t>(n));
        return;
    }
    size_t need = static_cast<size_t>(n) + sizeof(early_header);
    // Without room in early_ring, this message would go out now, ahead of
    // the earlier ones that the ring holds for the next cycle. The oldest of
    // those go out now instead, at the last frame and in order, until this
    // one fits.
    make_early_room(port, info, need);
    if (ring_write_space(port->early_ring) < need) {
        write_in_order(port, info->nframes - 1, bytes, static_cast<size_t>(n));
        return;
    }
    early_header header{static_cast<int64_t>(info->cycle_start) + offset, static_cast<uint32_t>(n)};
    ring_write(port->early_ring, &header, sizeof header);
    ring_write(port->early_ring, bytes, static_cast<size_t>(n));
}

// True when bytes, n of them, finish a SysEx: data bytes, then 0xF7 last.
bool closes_sysex(const unsigned char* bytes, long n) PF_REALTIME
{
    if (n < 1 || bytes[n - 1] != 0xF7)
        return false;
    for (long i = 0; i + 1 < n; ++i)
        if (bytes[i] >= 0x80)
            return false;
    return true;
}

// A SysEx event that the encoder gave out because its buffer was full, not
// because the message ended.
bool open_sysex_piece(const snd_seq_event_t& ev) PF_REALTIME
{
    if (ev.type != SND_SEQ_EVENT_SYSEX || ev.data.ext.len == 0)
        return false;
    return static_cast<const unsigned char*>(ev.data.ext.ptr)[ev.data.ext.len - 1] != 0xF7;
}

} // namespace

void set_process_info(process_info* info, cuelane* self, int dir, jack_nframes_t nframes) PF_REALTIME
{
    info->dir = dir;
    info->cycle_start = jack_last_frame_time(self->client);
    info->nframes = nframes;
    info->sample_rate = jack_get_sample_rate(self->client);
    info->frame_now = jack_frame_time(self->client);
    info->seq_now_ns = seq_rt::queue_real_time_ns(self->seq, self->queue);
}

void jack_process(cuelane* self, const process_info* info) PF_REALTIME
{
    seq_stream& stream = self->streams[info->dir];
    port_process process = port_type[info->dir].process;
    add_ports(&stream);
    int moved = 0;
    for (auto& head : stream.ports) {
        std::atomic<seq_port*>* link = &head;
        while (seq_port* port = link->load(std::memory_order_relaxed)) {
            port->buffer = jack_port_get_buffer(port->jack_port, info->nframes);
            if (info->dir == capture) {
                jack_midi_clear_buffer(port->buffer);
                port->last_frame = 0;
            }
            if (port->dead.load(std::memory_order_acquire)) {
                if (ring_write_space(self->dead_ports) >= sizeof port) {
                    // One store takes the port out; a concurrent lookup that
                    // still holds it keeps walking through its next.
                    link->store(port->next.load(std::memory_order_relaxed), std::memory_order_release);
                    ring_write(self->dead_ports, &port, sizeof port);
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
    if (moved)
        seq_rt::wake(&self->port_wake);
}

void do_jack_output(cuelane* self, seq_port* port, const process_info* info) PF_REALTIME
{
    snd_midi_event_t* coder = self->streams[info->dir].coder;
    int count = static_cast<int>(jack_midi_get_event_count(port->buffer));
    for (int i = 0; i < count; ++i) {
        jack_midi_event_t in;
        if (jack_midi_event_get(&in, port->buffer, static_cast<uint32_t>(i)) != 0)
            continue;
        snd_seq_event_t ev{};
        snd_midi_event_reset_encode(coder);
        // An empty event, an encoder error, or bytes that do not make up a
        // whole message (no status byte, a truncated message) leave no event
        // to send.
        long used = snd_midi_event_encode(coder, in.buffer, static_cast<long>(in.size), &ev);
        if (used <= 0 || ev.type == SND_SEQ_EVENT_NONE)
            continue;
        // A SysEx longer than the coder's buffer comes out of the encoder in
        // pieces of the buffer's size. The rest of it follows in further
        // pieces at the same time, so that a long SysEx arrives whole, but
        // only when the rest of the JACK event completes it (data bytes,
        // then 0xF7 last); a piece of a SysEx that never ends is not sent.
        long left = static_cast<long>(in.size) - used;
        const bool in_pieces = open_sysex_piece(ev);
        if (in_pieces && !closes_sysex(in.buffer + used, left))
            continue;
        ev.source.port = static_cast<unsigned char>(self->port_id);
        ev.dest = port->addr;
        uint32_t distance = info->cycle_start + in.time + info->nframes - info->frame_now;
        // A cycle that runs late can find the due frame already past; as
        // unsigned that would be nearly 2^32 frames ahead, and the clamp
        // below would hold the port's later events there for hours. Such an
        // event goes out at once instead.
        if (static_cast<int32_t>(distance) < 0)
            distance = 0;
        int64_t candidate = info->seq_now_ns +
                            static_cast<int64_t>(static_cast<uint64_t>(distance) * ns_per_s / info->sample_rate);
        if (candidate >= port->last_out_ns)
            port->last_out_ns = candidate;
        ev.flags &= static_cast<unsigned char>(~(SND_SEQ_TIME_STAMP_MASK | SND_SEQ_TIME_MODE_MASK));
        ev.flags |= SND_SEQ_TIME_STAMP_REAL | SND_SEQ_TIME_MODE_ABS;
        ev.time.time.tv_sec = static_cast<unsigned int>(port->last_out_ns / ns_per_s);
        ev.time.time.tv_nsec = static_cast<unsigned int>(port->last_out_ns % ns_per_s);
        ev.queue = static_cast<unsigned char>(self->queue);
        seq_rt::event_output(self->seq, &ev);
        // The library copied the piece into its output buffer, so the coder
        // may fill its buffer again.
        while (in_pieces && left > 0) {
            snd_seq_event_t piece{};
            long more = snd_midi_event_encode(coder, in.buffer + (in.size - left), left, &piece);
            if (more <= 0 || piece.type != SND_SEQ_EVENT_SYSEX)
                break;
            left -= more;
            piece.flags = static_cast<unsigned char>((piece.flags & ~(SND_SEQ_TIME_STAMP_MASK | SND_SEQ_TIME_MODE_MASK)) |
                                                     SND_SEQ_TIME_STAMP_REAL | SND_SEQ_TIME_MODE_ABS);
            piece.source = ev.source;
            piece.dest = ev.dest;
            piece.time = ev.time;
            piece.queue = ev.queue;
            seq_rt::event_output(self->seq, &piece);
        }
    }
}

void do_jack_input(cuelane*, seq_port* port, const process_info* info) PF_REALTIME
{
    for (;;) {
        early_header header;
        if (ring_read(port->early_ring, &header, sizeof header) != sizeof header)
            return;
        // Signed, so that a message whose due frame has already passed
        // (cycles were missed) goes out at frame 0 like a late message of
        // the data step, not at the last frame.
        int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(header.due_frame) - info->cycle_start);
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

int cuelane_read(midi_backend* backend, jack_nframes_t nframes) PF_REALTIME
{
    cuelane* self = as_cuelane(backend);
    if (!self->running.load(std::memory_order_acquire))
        return 0;
    process_info info;
    set_process_info(&info, self, capture, nframes);
    jack_process(self, &info);
    unsigned char bytes[decode_bytes];
    int overflows = 0;
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        int r = seq_rt::event_input(self->seq, &ev);
        if (r == -ENOSPC && overflows++ < max_overflow_retries)
            continue;
        if (r <= 0)
            return r;
        if (ev->source.client == SND_SEQ_CLIENT_SYSTEM)
            port_event(self, ev, &info);
        else
            data_event(self, ev, &info, bytes);
    }
}

int cuelane_write(midi_backend* backend, jack_nframes_t nframes) PF_REALTIME
{
    cuelane* self = as_cuelane(backend);
    if (!self->running.load(std::memory_order_acquire))
        return 0;
    process_info info;
    set_process_info(&info, self, playback, nframes);
    jack_process(self, &info);
    seq_rt::drain_output(self->seq);
    return 0;
}

} // namespace cuelane_internal
