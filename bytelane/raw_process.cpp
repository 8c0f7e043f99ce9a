// The raw backend's work in every JACK process cycle: ports taken into service
// and retired, JACK events queued with their due frames for the devices, and
// device bytes turned into JACK events. Everything marked PF_PROCESS_THREAD here
// runs on the JACK process thread; the port hooks run on the scan thread.
#include "raw_records.h"
#include "raw_rt_calls.h"
#include "ring_io.h"
#include "rt_library.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>

namespace bytelane_internal {
namespace {

// The frame of captured bytes, from the device to the JACK buffer, in three
// steps:
//
// 1. The kernel's stamp (raw_io.cpp: read_stamped, stamp_frame). Where the
//    kernel stamps its input (input_port::kernel_stamps), every run of bytes
//    comes with the CLOCK_MONOTONIC time at which the kernel received it.
//    The capture MIDI thread moves it onto JACK's microsecond clock by the
//    offset it measures once per pass (measure_clock_offset_us) and turns it
//    into a frame with jack_time_to_frames, never later than the frame time
//    read at the start of the pass (now_frames, midi_thread.cpp), before
//    the read. Without stamps a chunk's time is now_frames itself.
// 2. Times that never go down (raw_io.cpp: commit_chunk). A chunk's time is
//    raised to that of the port's chunk before it, so chunks are placed in
//    the order they were read and JACK never refuses one for being earlier
//    than the last. The time travels in the chunk's event_header.
// 3. Placement one period later (here, do_jack_input). A chunk read since
//    this cycle began waits for a later cycle (arrived_since_cycle_start);
//    the others go to time + nframes - cycle_start, clamped into the cycle
//    (capture_offset), every message that the unpacker completes from the
//    chunk's bytes at that offset.
//
// Where bytes read from a device at frame time `time` stand in the cycle that
// starts at cycle_start: one period later, clamped into the cycle. Bytes read
// more than a period before this cycle go to its first frame. Bytes read
// since it began normally wait for a later cycle (see do_jack_input); those
// that do not go to its last frame.
jack_nframes_t capture_offset(uint64_t time, uint64_t cycle_start, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    const int64_t before_start = frame_diff(time, cycle_start);
    if (before_start + static_cast<int64_t>(nframes) < 0)
        return 0;
    if (before_start < 0)
        return static_cast<jack_nframes_t>(before_start + static_cast<int64_t>(nframes));
    return nframes - 1;
}

// Bytes that reached the device after this cycle began belong one period
// after their own frame, in a later cycle. The process callback may run well
// into its cycle (late in JACK's graph, or woken late) and the MIDI thread
// may read such bytes before it runs: taken now, they would go to this
// cycle's last frame, up to a period early. A frame read by this cycle's
// anchor lies at most a period (or the slack, if more) past the next
// cycle's start (frame_within_cycles), so a chunk further ahead than two
// periods and the slack comes from no read in this line of cycles (the
// frame clock jumped, or the server restarted its cycles after a stall
// while the chunk was placed by the line before): it goes out now, so that
// no port is held back by it.
bool arrived_since_cycle_start(uint64_t time, uint64_t cycle_start, jack_nframes_t nframes,
                               jack_nframes_t rate) PF_PROCESS_THREAD
{
    const int64_t since_start = frame_diff(time, cycle_start);
    const int64_t horizon = 2 * static_cast<int64_t>(nframes) + estimate_slack_frames(rate, nframes);
    return since_start >= 0 && since_start < horizon;
}

// A raw input substream receives nothing until it is first read or polled:
// the kernel starts its input then, and until then drivers may drop what
// arrives (virmidi does). The port is in JACK's list from the scan on, and
// the MIDI thread first polls it a cycle or more later, so a message sent to
// the new port at once would be lost; one poll that does not wait starts the
// input here.
void input_start(snd_rawmidi_t* handle)
{
    pollfd pfds[4];
    const int n = snd_rawmidi_poll_descriptors(handle, pfds, 4);
    if (n > 0)
        poll(pfds, static_cast<nfds_t>(n), 0);
}

// True once, when the MIDI thread waits for room that the port's rings now
// have; the caller then wakes it.
bool room_wanted_take(input_port* port) PF_PROCESS_THREAD
{
    std::atomic_ref<int> wanted(port->room_wanted);
    return wanted.load(std::memory_order_acquire) != 0 &&
           ring_write_space(port->head.header_ring) >= sizeof(event_header) &&
           ring_write_space(port->head.byte_ring) != 0 && wanted.exchange(0, std::memory_order_acq_rel) != 0;
}

} // namespace

void do_jack_output(process_jack_info* info) PF_PROCESS_THREAD
{
    auto* port = reinterpret_cast<output_port*>(info->port);
    jack_ringbuffer_t* byte_ring = port->head.byte_ring;
    jack_ringbuffer_t* header_ring = port->head.header_ring;
    const uint32_t count = jack_midi_get_event_count(info->buffer);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, info->buffer, i) != 0)
            continue;
        // An empty event has nothing to send and no first byte for the
        // packer to look at; it is skipped and queues no chunk.
        if (event.size == 0)
            continue;
        // An event that the ring could not hold even empty would stop the
        // port's output for the rest of every cycle; it is dropped alone, and
        // the scan thread reports it. A JACK MIDI buffer of 32768 bytes never
        // gives one: the ring holds 65535.
        if (event.size >= port_ring_bytes) {
            dropped_add(&port->head, 1);
            continue;
        }
        // The room test takes the event's full size, before running status
        // may shorten it, so that the packer only sees what is really queued.
        // The rest of the cycle's events are dropped whole, and counted: a
        // device that takes its bytes slower than they come (or not at all)
        // loses what no longer fits, not what it has been given.
        if (ring_write_space(byte_ring) < event.size || ring_write_space(header_ring) < sizeof(event_header)) {
            queue_drops_add(port, count - i);
            return;
        }
        const midi_pack_part part = midi_pack_apply(&port->pack, event.buffer, event.size);
        ring_write_record(byte_ring, part.bytes, part.size);
        const event_header header{
            info->cycle_start + event.time + info->nframes,
            static_cast<uint32_t>(part.size),
            0,
            0,
        };
        ring_write_record(header_ring, &header, sizeof header);
        info->wake = true;
    }
}

void do_jack_input(process_jack_info* info) PF_PROCESS_THREAD
{
    auto* port = reinterpret_cast<input_port*>(info->port);
    jack_ringbuffer_t* byte_ring = port->head.byte_ring;
    jack_ringbuffer_t* header_ring = port->head.header_ring;
    void* buffer = info->buffer;
    while (ring_read_space(header_ring) >= sizeof(event_header)) {
        event_header event;
        ring_peek(header_ring, &event, sizeof event);
        // Chunk times never go down, so all behind this one waits as well.
        if (arrived_since_cycle_start(event.time, info->cycle_start, info->nframes, info->sample_rate))
            break;
        const jack_nframes_t frame_offset = capture_offset(event.time, info->cycle_start, info->nframes);

        // Device bytes were lost before this chunk: nothing may be put
        // together from bytes on both sides of the gap.
        if (event.overruns != 0 && port->chunk_taken == 0)
            midi_unpack_clear(&port->unpack);
        // From here on the chunk is what is left of it: a cycle whose buffer
        // filled took its bytes up to the message it had no room for.
        event.size -= static_cast<uint32_t>(port->chunk_taken);

        jack_ringbuffer_data_t vec[2];
        ring_read_vector(byte_ring, vec);
        assert((vec[0].len + vec[1].len) >= event.size);

        // A message that the cycle's JACK buffer has no room for left waits,
        // with everything behind it, for the next cycle, where it goes out
        // at the first frame (its chunk was read more than a period before
        // that cycle), so that nothing is lost, reordered or cut while the
        // rings hold what comes meanwhile; the rings full, the device's
        // bytes wait in the kernel, whose losses are counted. The room is
        // asked before the write, which the library would refuse with a
        // line on standard error. Only a message that not even an empty
        // buffer holds is dropped, and counted, as one too long for the
        // unpacker is: a lost bank dump must not go unnoticed. Stale bytes
        // only bring the unpacker up to date.
        const bool stale = event.stale != 0;
        auto emit = [buffer, frame_offset, port, stale](const unsigned char* bytes, int len) PF_PROCESS_THREAD {
            if (stale)
                return true;
            if (jack_midi_max_event_size(buffer) >= static_cast<size_t>(len)) {
                jack_midi_event_write(buffer, frame_offset, bytes, static_cast<size_t>(len));
                return true;
            }
            if (jack_midi_get_event_count(buffer) != 0)
                return false;
            if (bytes[0] == 0xF0)
                ++port->unpack.dropped;
            return true;
        };
        const size_t left = event.size;
        const size_t first = left < vec[0].len ? left : vec[0].len;
        size_t taken = static_cast<size_t>(midi_unpack_some(
            &port->unpack, reinterpret_cast<const unsigned char*>(vec[0].buf), static_cast<int>(first), emit));
        if (taken == first && left > first)
            taken += static_cast<size_t>(midi_unpack_some(&port->unpack,
                                                          reinterpret_cast<const unsigned char*>(vec[1].buf),
                                                          static_cast<int>(left - first), emit));
        ring_skip(byte_ring, taken);
        if (taken < left) {
            port->chunk_taken += taken;
            break;
        }
        port->chunk_taken = 0;
        ring_skip(header_ring, sizeof event);
    }
    if (port->unpack.dropped != 0) {
        dropped_add(&port->head, port->unpack.dropped);
        port->unpack.dropped = 0;
    }
    // A device left unread for want of room is read again once there is.
    if (room_wanted_take(port))
        info->wake = true;
}

void jack_process(raw_stream* stream, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    // As early in the callback as possible: the cycle began before this.
    const jack_time_t seen_us = jack_get_time();
    bytelane* owner = stream->owner;
    const bool capture = stream->poll_events == POLLIN;
    stream_side& side = stream->jack_side;
    if (!running_load(owner)) {
        // Nothing to bound while stopped; the first cycle after a start
        // anchors afresh (frames run ahead of time while JACK freewheels).
        std::atomic_ref<uint64_t>(stream->cycle_anchor).store(0, std::memory_order_relaxed);
        // Nor is a start after a stop a stall of the server: what the
        // estimate's lead was is learnt afresh.
        stream->lead.known = 0;
        // JACK keeps an output port's buffer from cycle to cycle: while the
        // backend is stopped (JACK freewheels), the last cycle's events would
        // reach every reader again in every cycle. No port changes hands.
        if (capture)
            for (int i = 0; i < side.count; ++i)
                jack_midi_clear_buffer(jack_port_get_buffer(side.ports[i]->jack_port, nframes));
        return;
    }

    process_jack_info info{};
    info.owner = owner;
    info.nframes = nframes;
    info.sample_rate = jack_get_sample_rate(owner->client);
    info.cycle_start = jack_last_frame_time(owner->client);
    const int32_t lead = frame_diff(jack_frame_time(owner->client), info.cycle_start);
    const estimate_bounds bounds =
        estimate_lead_bounds(&stream->lead, info.cycle_start, seen_us, lead, info.sample_rate, nframes);
    std::atomic_ref<estimate_bounds>(stream->bounds).store(bounds, std::memory_order_relaxed);
    cycle_anchor_store(stream->cycle_anchor, info.cycle_start, seen_us);

    const int walked = side.count;
    int k = 0;
    for (int i = 0; i < walked; ++i) {
        raw_port* port = side.ports[i];
        // One acquire load: a port found given up is taken over from the
        // MIDI thread together with everything it wrote before.
        const int state = port_state_load(port);
        assert((state > PORT_ADDED_TO_JACK && state < PORT_REMOVED_FROM_JACK) &&
               "port->state > PORT_ADDED_TO_JACK && port->state < PORT_REMOVED_FROM_JACK");
        void* buffer = jack_port_get_buffer(port->jack_port, nframes);
        if (capture)
            jack_midi_clear_buffer(buffer);
        if (state == PORT_REMOVED_FROM_MIDI) {
            // From this store on the scan thread may delete the port.
            port_state_store(port, PORT_REMOVED_FROM_JACK);
            continue;
        }
        info.port = port;
        info.buffer = buffer;
        stream->jack_hook(&info);
        side.ports[k++] = port;
    }
    side.count = k;

    stream_side& midi = stream->midi_side;
    while (side.count < max_side_ports && ring_read_space(side.new_ports) >= sizeof(raw_port*) &&
           ring_write_space(midi.new_ports) >= sizeof(raw_port*)) {
        raw_port* port;
        ring_read(side.new_ports, &port, sizeof port);
        side.ports[side.count++] = port;
        port_state_store(port, PORT_ADDED_TO_MIDI);
        ring_write_record(midi.new_ports, &port, sizeof port);
        info.wake = true;
    }

    // The MIDI thread sleeps while nothing is due: it is woken only for a
    // new port, a new playback chunk (whose due time it does not know yet),
    // room made for a capture device it left unread, or a chunk that this
    // cycle's anchor makes due (wake_next_cycle), not in every cycle.
    if (std::atomic_ref<int>(stream->wake_next_cycle).exchange(0, std::memory_order_relaxed) != 0)
        info.wake = true;
    if (info.wake)
        wake_midi_thread(stream->wake_fds[1], static_cast<unsigned char>(walked));
}

int input_port_init(bytelane*, raw_port* port)
{
    auto* in = reinterpret_cast<input_port*>(port);
    // Left uninitialised: its pages are touched only by long messages.
    in->message = static_cast<unsigned char*>(std::malloc(capture_message_bytes));
    if (!in->message)
        return -ENOMEM;
    midi_unpack_start(&in->unpack, in->message, capture_message_bytes);
    // Stamps taken by the kernel when the bytes arrived place them on their
    // frame, however late the MIDI thread gets round to reading them.
    in->kernel_stamps = kernel_stamps_start(port->handle) ? 1 : 0;
    input_start(port->handle);
    return 0;
}

void input_port_close(bytelane*, raw_port* port)
{
    auto* in = reinterpret_cast<input_port*>(port);
    std::free(in->message);
    in->message = nullptr;
}

int output_port_init(bytelane*, raw_port* port)
{
    auto* out = reinterpret_cast<output_port*>(port);
    midi_pack_init(&out->pack);
    out->pending.time = 0;
    out->pending.size = 0;
    out->due_bytes = 0;
    return 0;
}

void output_port_close(bytelane*, raw_port*) {}

} // namespace bytelane_internal
