// The MIDI I/O thread of one raw stream: it takes over the ports that the
// JACK process thread hands on, waits for its devices, its wake pipe or the
// next due playback chunk, and runs the stream's device hook on every port.
// Runs on the stream's MIDI thread (JACK priority 80).
#include "raw_records.h"
#include "ring_io.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace bytelane_internal {
namespace {

// Entry 0 is the wake pipe; each of at most 63 ports has one descriptor.
constexpr int poll_set_size = 64;

} // namespace

uint64_t midi_wait_ns(bool has_next_due, uint64_t next_due, uint64_t now, uint32_t sample_rate)
{
    if (!has_next_due)
        return ns_per_second;
    const int32_t ahead = frame_diff(next_due, now);
    if (ahead <= 0)
        return 0;
    return frames_to_ns(static_cast<uint64_t>(ahead), sample_rate);
}

timespec midi_deadline(const timespec& now, uint64_t wait_ns)
{
    const uint64_t nsec = static_cast<uint64_t>(now.tv_nsec) + wait_ns % ns_per_second;
    timespec end;
    end.tv_sec = now.tv_sec + static_cast<time_t>(wait_ns / ns_per_second + nsec / ns_per_second);
    end.tv_nsec = static_cast<long>(nsec % ns_per_second);
    return end;
}

timespec midi_time_left(const timespec& deadline, const timespec& now)
{
    if (deadline.tv_sec < now.tv_sec || (deadline.tv_sec == now.tv_sec && deadline.tv_nsec <= now.tv_nsec))
        return {0, 0};
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += static_cast<long>(ns_per_second);
        --left.tv_sec;
    }
    return left;
}

namespace {

// When the next pass is due on the monotonic clock. The frame clock is read
// after the last port's device call, which may have taken a while (a
// drain), so the wait counts from the end of the pass. JACK's frame clock
// gives whole frames, so a wait worked out from it may end up to a frame
// after the due frame; the due frame's own time from JACK's frame-to-time
// conversion does not (two microseconds on, for the rounding of both clocks
// to whole microseconds, so that the pass never wakes just before it). That
// time is trusted only where it agrees with the plain wait to within a frame
// or two, so that a server clock not yet running can never make the thread
// spin or sleep long.
timespec pass_deadline(jack_client_t* client, const process_midi_info& info, const timespec& now)
{
    const uint32_t rate = jack_get_sample_rate(client);
    if (rate == 0)
        return midi_deadline(now, ns_per_second);
    uint64_t now_frames = midi_frame_now(client, info.cycle_anchor, info.bounds);
    // While JACK's estimate lags behind the cycle anchor, a chunk due past
    // the anchor's reach would be polled for every millisecond: the wait
    // goes by the estimate instead, and the next cycle wakes the thread.
    if (info.has_next_due && info.cycle_anchor != 0) {
        const uint64_t estimate = jack_frame_time(client);
        if (frame_diff(now_frames, estimate) > 0 &&
            frame_diff(info.next_due, cycle_anchor_reach(info.cycle_anchor, rate, jack_get_buffer_size(client))) > 0) {
            std::atomic_ref<int>(*info.wake_next_cycle).store(1, std::memory_order_relaxed);
            now_frames = estimate;
        }
    }
    const uint64_t wait_ns = midi_wait_ns(info.has_next_due, info.next_due, now_frames, rate);
    const timespec plain = midi_deadline(now, wait_ns);
    if (wait_ns == 0 || wait_ns >= ns_per_second)
        return plain;
    const jack_time_t due_jack_us = jack_frames_to_time(client, static_cast<jack_nframes_t>(info.next_due));
    // The pass's own measure of the clock offset, where a kernel stamp
    // needed one.
    const int64_t offset_us = info.has_clock_offset ? info.clock_offset_us : measure_clock_offset_us(client);
    const int64_t due_us = static_cast<int64_t>(due_jack_us) + 2 - offset_us;
    const int64_t ahead_ns = due_us * 1000 - timespec_ns(now);
    const int64_t frame_ns = static_cast<int64_t>(ns_per_second / rate) + 1;
    const int64_t plain_ns = static_cast<int64_t>(wait_ns);
    if (ahead_ns < 0 || ahead_ns < plain_ns - 2 * frame_ns || ahead_ns > plain_ns + frame_ns)
        return plain;
    return midi_deadline(now, static_cast<uint64_t>(ahead_ns));
}

} // namespace

void* midi_thread(void* arg)
{
    auto* stream = static_cast<raw_stream*>(arg);
    bytelane* owner = stream->owner;
    stream_side& side = stream->midi_side;

    // Two poll sets, used in turn: each port reads its events from the set
    // just polled and leaves its descriptors for the next poll in the other
    // one. A port that fetches its descriptors afresh in the middle of the
    // list so never overwrites entries that a later port has still to read.
    pollfd sets[2][poll_set_size] = {};
    for (auto& set : sets)
        set[0] = {stream->wake_fds[0], POLLIN | POLLERR | POLLNVAL, 0};
    int polled = 0;
    int poll_count = 1;
    // The port whose chunk the last pass offered as the earliest due, and
    // where it left its descriptors in the set that the next poll fills;
    // the next pass serves it first (midi_first).
    raw_port* first_port = nullptr;
    int first_pfd = 0;
    // Every wait ends at an absolute time on the monotonic clock, so a pass
    // wakes once, at the due time of its next chunk: the timeout of each poll
    // is what is left of the wait when the poll starts.
    // The first pass comes at once: ports kept across a stop and start
    // fetch their descriptors in it, and playback chunks queued before the
    // stop go out, with no JACK cycle needed to wake the thread.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec deadline = now;
    // The kernel's default timer slack would let every wake-up of a thread
    // that is not real time come up to 50 us late; a playback chunk is due
    // to the frame, so this thread asks for none.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    // Ports kept across a stop and start have no entries in this thread's
    // poll set yet. What their devices received while the backend was
    // stopped reaches no JACK buffer, as no MIDI passes then; it still goes
    // through the unpacker, so that a sender that changed its running status
    // meanwhile, or was in the middle of a message, is framed right after.
    for (int i = 0; i < side.count; ++i) {
        raw_port* port = side.ports[i];
        port->pfd_count = 0;
        if (stream->poll_events == POLLIN)
            pass_stale_input(reinterpret_cast<input_port*>(port));
    }

    process_midi_info info{};
    info.owner = owner;
    info.poll_events = stream->poll_events;
    info.wake_next_cycle = &stream->wake_next_cycle;

    for (;;) {
        if (!running_load(owner))
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const timespec left = midi_time_left(deadline, now);
        pollfd* now_set = sets[polled];
        const int ready = ppoll(now_set, static_cast<nfds_t>(poll_count), &left, nullptr);
        if (!running_load(owner))
            break;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "midi_thread(%s) poll failed: %s\n", stream->name, strerror(errno));
            break;
        }
        if (now_set[0].revents & ~POLLIN)
            break;
        if (now_set[0].revents & POLLIN) {
            unsigned char byte;
            (void)!read(now_set[0].fd, &byte, 1);
        }

        while (side.count < max_side_ports) {
            raw_port* port;
            if (ring_read_space(side.new_ports) < sizeof port)
                break;
            ring_read(side.new_ports, &port, sizeof port);
            side.ports[side.count++] = port;
        }
        if (side.count == 0) {
            poll_count = 1;
            first_port = nullptr;
            clock_gettime(CLOCK_MONOTONIC, &now);
            deadline = midi_deadline(now, ns_per_second);
            continue;
        }

        pollfd* next_set = sets[polled ^ 1];
        info.has_next_due = false;
        info.next_due = 0;
        info.next_due_port = nullptr;
        info.served_port = nullptr;
        info.has_clock_offset = false;
        info.read_again = false;
        // One reading of the frame clock serves the whole pass: a chunk that
        // falls due while later ports are served makes the wait below 0, so
        // the next pass takes it at once. For capture it is the latest frame
        // a chunk read in this pass may carry (raw_process.cpp, above
        // capture_offset).
        info.bounds = std::atomic_ref<estimate_bounds>(stream->bounds).load(std::memory_order_relaxed);
        info.cycle_anchor = cycle_anchor_load(stream->cycle_anchor);
        info.sample_rate = jack_get_sample_rate(owner->client);
        info.nframes = jack_get_buffer_size(owner->client);
        info.now_frames = midi_frame_now(owner->client, info.cycle_anchor, info.bounds);
        // The list keeps its order and every port its descriptors' place:
        // ports leave the list only in the walk, and new ones join at its
        // end, so what the last pass left at first_pfd is still that port's.
        if (first_port && stream->midi_first) {
            info.port = first_port;
            info.read_pfds = now_set + first_pfd;
            stream->midi_first(&info);
        }
        first_port = nullptr;
        int read_pos = 1;
        int write_pos = 1;
        int k = 0;
        for (int i = 0; i < side.count; ++i) {
            raw_port* port = side.ports[i];
            info.port = port;
            info.read_pfds = now_set + read_pos;
            info.write_pfds = next_set + write_pos;
            info.pfd_room = poll_set_size - write_pos;
            read_pos += port->pfd_count;
            if (stream->midi_hook(&info)) {
                if (info.next_due_port == port) {
                    first_port = port;
                    first_pfd = write_pos;
                }
                side.ports[k++] = port;
                write_pos += port->pfd_count;
            } else {
                if (info.next_due_port == port)
                    info.next_due_port = nullptr;
                // Hands the port back to the process thread, which retires
                // it in its next cycle; this thread never touches it again.
                port_state_store(port, PORT_REMOVED_FROM_MIDI);
            }
        }
        side.count = k;
        poll_count = write_pos;
        polled ^= 1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        deadline = info.read_again ? now : pass_deadline(owner->client, info, now);
    }
    return nullptr;
}

} // namespace bytelane_internal
