// The MIDI I/O thread of one raw stream: it takes over the ports that the
// JACK process thread hands on, waits for its devices, its wake pipe or the
// next due playback chunk, and runs the stream's device hook on every port.
// Runs on the stream's MIDI thread (JACK priority 80).
#include "raw_records.h"
#include "ring_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace bytelane {
namespace {

constexpr uint64_t ns_per_second = 1000000000;
constexpr uint64_t ns_per_ms = 1000000;
// A remainder this short is not worth a sleep: waking up costs about as much.
constexpr uint64_t shortest_sleep_ns = 7000;
// Entry 0 is the wake pipe; each of at most 63 ports has one descriptor.
constexpr int poll_set_size = 64;

// Reads and throws away what an input device holds. The handle is
// non-blocking, and the reads are bounded, so that a device that keeps
// sending cannot hold the thread here.
void drop_waiting_input(snd_rawmidi_t* handle)
{
    unsigned char bytes[256];
    for (int reads = 0; reads < 64; ++reads)
        if (snd_rawmidi_read(handle, bytes, sizeof bytes) <= 0)
            return;
}

} // namespace

uint64_t midi_wait_ns(bool has_next_due, uint64_t next_due, uint64_t now, uint32_t sample_rate)
{
    if (!has_next_due)
        return ns_per_second;
    const int32_t ahead = frame_diff(next_due, now);
    if (ahead <= 0)
        return 0;
    return static_cast<uint64_t>(ahead) * ns_per_second / sample_rate;
}

midi_wait midi_wait_split(uint64_t wait_ns)
{
    const uint64_t rest = wait_ns % ns_per_ms;
    return {rest > shortest_sleep_ns ? rest : 0, static_cast<int>(wait_ns / ns_per_ms)};
}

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
    uint64_t wait_ns = ns_per_second;

    // Ports kept across a stop and start have no entries in this thread's
    // poll set yet. What their devices received while the backend was
    // stopped is dropped, as no MIDI passes then. The unpacker keeps its
    // running status: a sender that uses it goes on without a status byte,
    // as it would to a synth that heard nothing for a while.
    for (int i = 0; i < side.count; ++i) {
        raw_port* port = side.ports[i];
        port->pfd_count = 0;
        if (stream->poll_events == POLLIN)
            drop_waiting_input(port->handle);
    }

    process_midi_info info{};
    info.owner = owner;
    info.poll_events = stream->poll_events;

    for (;;) {
        if (!running_load(owner))
            break;
        const midi_wait wait = midi_wait_split(wait_ns);
        if (wait.sleep_ns != 0) {
            const timespec rest{0, static_cast<long>(wait.sleep_ns)};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, nullptr);
        }
        pollfd* now_set = sets[polled];
        const int ready = poll(now_set, static_cast<nfds_t>(poll_count), wait.poll_ms);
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
            wait_ns = ns_per_second;
            continue;
        }

        pollfd* next_set = sets[polled ^ 1];
        info.has_next_due = false;
        info.next_due = 0;
        int read_pos = 1;
        int write_pos = 1;
        int k = 0;
        for (int i = 0; i < side.count; ++i) {
            raw_port* port = side.ports[i];
            info.now_frames = jack_frame_time(owner->client);
            info.port = port;
            info.read_pfds = now_set + read_pos;
            info.write_pfds = next_set + write_pos;
            info.pfd_room = poll_set_size - write_pos;
            read_pos += port->pfd_count;
            if (stream->midi_hook(&info)) {
                side.ports[k++] = port;
                write_pos += port->pfd_count;
            } else {
                // Hands the port back to the process thread, which retires
                // it in its next cycle; this thread never touches it again.
                port_state_store(port, PORT_REMOVED_FROM_MIDI);
            }
        }
        side.count = k;
        poll_count = write_pos;
        polled ^= 1;
        wait_ns = midi_wait_ns(info.has_next_due, info.next_due, info.now_frames,
                               jack_get_sample_rate(owner->client));
    }
    return nullptr;
}

} // namespace bytelane
