// libFuzzer target for the raw backend's JACK-to-device direction, run by
// libFuzzer's one thread: it stands in for the JACK process thread (the
// backend's read and write) and, between cycles, for the "out" stream's MIDI
// thread (one device hook pass per port at a time). The input is a
// jack_event_script: arbitrary JACK events on up to four playback ports over
// several cycles, missed cycles, the frame counter's wrap, devices that take
// only some bytes. For every input it checks, per port:
// - nothing is written to the device before the frame at which it is due,
//   and everything due is written once the device has room;
// - every byte written comes from the port's JACK events, in their order; the
//   only bytes left out are leading channel status bytes (running status), at
//   most one per event;
// - running status never changes what the device makes of the stream: the
//   project's unpacker finds the same messages in the bytes written as in the
//   events' bytes sent whole, one after the other;
// - neither simulation saw a misuse, and nothing stays open after destroy.
#include "jack_event_script.h"
#include "midi_framing_check.h"
#include "raw_records.h"
#include "ring_io.h"

#include "alsa_raw_sim.h"
#include "jack_sim.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace bytelane_internal;
using jack_event_script::max_ports;
using bytes = std::vector<unsigned char>;

namespace {

int report_fd = 2;

[[noreturn]] void fail(const char* what, int port)
{
    dprintf(report_fd, "raw playback fault on port %d: %s\n", port, what);
    std::abort();
}

alsa_raw_sim::substream_id out_id(int port)
{
    return {0, 0, 1, port};
}

// An event queued with its due frame, as the port's JACK buffer took it.
struct queued {
    uint64_t due;
    bytes data;
};

struct port_run {
    output_port* record = nullptr;
    jack_port_t* jack = nullptr;
    pollfd polled[4] = {};
    pollfd next[4] = {};
    bool limited = false; // the device takes only the room the script gave it
    std::vector<queued> given;
};

bool leads_with_channel_status(const bytes& b)
{
    return !b.empty() && b[0] >= 0x80 && b[0] < 0xF0;
}

// Everything written to the port's device so far, in order.
bytes device_stream(int port)
{
    bytes out;
    for (const auto& w : alsa_raw_sim::writes(out_id(port)))
        out.insert(out.end(), w.begin(), w.end());
    return out;
}

// The MIDI thread's passes over one port at frame time now: a pass, then a
// poll of what it left, as long as it asks to write and the device is
// writable. Two passes can be needed for bytes that wrap the ring's end.
void midi_passes(::bytelane_internal::bytelane* self, port_run& p, int index, uint64_t now)
{
    const raw_stream& s = self->streams[1];
    for (int round = 0; round < 6; ++round) {
        process_midi_info info{};
        info.owner = self;
        info.poll_events = s.poll_events;
        info.port = &p.record->head;
        info.read_pfds = p.polled;
        info.write_pfds = p.next;
        info.pfd_room = 63;
        info.now_frames = now;
        if (!s.midi_hook(&info))
            fail("the device hook gave the port up", index);
        const int count = p.record->head.pfd_count;
        if (count < 1 || count > 4)
            fail("unexpected number of poll descriptors", index);
        bool wants_out = false;
        for (int i = 0; i < count; ++i) {
            p.polled[i] = p.next[i];
            wants_out = wants_out || (p.next[i].events & POLLOUT);
        }
        if (!wants_out || poll(p.polled, static_cast<nfds_t>(count), 0) <= 0)
            return;
    }
}

// What must hold at frame time now for the bytes written so far.
void check_timing(const port_run& p, int index, uint64_t now)
{
    size_t due_whole = 0;
    size_t due_least = 0;
    for (const auto& q : p.given) {
        if (frame_diff(q.due, now) > 0)
            continue;
        due_whole += q.data.size();
        due_least += q.data.size() - (leads_with_channel_status(q.data) ? 1 : 0);
    }
    const size_t written = device_stream(index).size();
    if (written > due_whole)
        fail("bytes reached the device before they were due", index);
    if (!p.limited && written < due_least)
        fail("due bytes were not written to a device with room", index);
}

void check_stream(const port_run& p, int index)
{
    const bytes written = device_stream(index);
    bytes whole;
    size_t may_drop = 0;
    for (const auto& q : p.given) {
        whole.insert(whole.end(), q.data.begin(), q.data.end());
        may_drop += leads_with_channel_status(q.data) ? 1 : 0;
    }
    if (written.size() > whole.size() || written.size() + may_drop < whole.size())
        fail("the device got more bytes, or fewer, than the events allow", index);
    size_t j = 0;
    for (size_t i = 0; i < whole.size() && j < written.size(); ++i)
        if (whole[i] == written[j])
            ++j;
    if (j != written.size())
        fail("a byte reached the device that no event gave, or out of order", index);

    // Allocated for the check only: the leak check that libFuzzer runs
    // after an input would otherwise scan both logs every time.
    auto sent = framing_test::new_log();
    auto meant = framing_test::new_log();
    unsigned char storage[framing_test::capacity];
    midi_unpack u;
    midi_unpack_start(&u, storage, framing_test::capacity);
    midi_unpack_buf(&u, written.data(), static_cast<int>(written.size()), *sent);
    midi_unpack_start(&u, storage, framing_test::capacity);
    midi_unpack_buf(&u, whole.data(), static_cast<int>(whole.size()), *meant);
    if (!(*sent == *meant))
        fail("running status changed the messages the device parses", index);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // libFuzzer's -close_fd_mask=2 silences the backend's progress lines;
    // the target's own reports keep a descriptor of their own.
    report_fd = dup(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const jack_event_script::script script = jack_event_script::parse(data, size);
    const uint32_t n = script.nframes;

    jack_sim::reset(48000, n);
    alsa_raw_sim::reset();
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Port", 0, script.ports);
    midi_backend* backend = bytelane_new(jack_sim::client());
    if (!backend)
        fail("bytelane_new failed", -1);
    auto* self = reinterpret_cast<::bytelane_internal::bytelane*>(backend);
    scan_cycle(self);

    port_run ports[max_ports];
    int found = 0;
    for (raw_port* p = self->port_list; p; p = p->next)
        if (p->id.is_output && p->id.subdevice < script.ports) {
            ports[p->id.subdevice].record = reinterpret_cast<output_port*>(p);
            ports[p->id.subdevice].jack = p->jack_port;
            ++found;
        }
    if (found != script.ports)
        fail("the scan did not open every playback port", -1);

    // The cycle before the script's first takes the ports into service; the
    // MIDI thread then takes them over from its ring.
    running_store(self, 1);
    uint32_t start = script.first_start - n;
    jack_sim::set_cycle(start, n, start);
    backend->read(backend, n);
    backend->write(backend, n);
    raw_port* handed;
    int taken = 0;
    while (ring_read(self->streams[1].midi_side.new_ports, &handed, sizeof handed) == sizeof handed)
        ++taken;
    if (taken != script.ports)
        fail("not every port was handed to the MIDI thread", -1);

    start = script.first_start;
    for (const auto& c : script.cycles) {
        for (int k = 0; k < script.ports; ++k) {
            if (c.room[k] == -2)
                continue;
            ports[k].limited = c.room[k] >= 0;
            alsa_raw_sim::set_output_room(out_id(k), c.room[k] >= 0 ? static_cast<size_t>(c.room[k]) : SIZE_MAX);
        }
        jack_sim::set_cycle(start, n, start + c.snapshot_at);
        for (int k = 0; k < script.ports; ++k) {
            jack_sim::clear(ports[k].jack);
            for (const auto& e : c.events[k])
                // An event the buffer refuses (it is full) never reaches the
                // backend; the rings, with 64 KiB each, hold what a script can
                // give, so nothing that the buffer took may be dropped.
                if (jack_sim::put_event(ports[k].jack, e.time, e.bytes) == 0)
                    ports[k].given.push_back({uint64_t{start} + e.time + n, e.bytes});
        }
        backend->read(backend, n);
        backend->write(backend, n);
        const uint64_t now = static_cast<uint32_t>(start + c.passes_at);
        for (int k = 0; k < script.ports; ++k) {
            midi_passes(self, ports[k], k, now);
            check_timing(ports[k], k, now);
        }
        start += n * (1 + c.skipped);
    }

    // The devices take everything; one period later all of it is due.
    const uint64_t end = static_cast<uint32_t>(start + 2 * n);
    for (int k = 0; k < script.ports; ++k) {
        alsa_raw_sim::set_output_room(out_id(k), SIZE_MAX);
        ports[k].limited = false;
        midi_passes(self, ports[k], k, end);
        midi_passes(self, ports[k], k, end);
        check_timing(ports[k], k, end);
        check_stream(ports[k], k);
    }

    running_store(self, 0);
    backend->destroy(backend);
    if (!jack_sim::misuse().empty())
        fail(jack_sim::misuse()[0].c_str(), -1);
    if (!alsa_raw_sim::misuse().empty())
        fail(alsa_raw_sim::misuse()[0].c_str(), -1);
    if (alsa_raw_sim::open_handles() != 0 || alsa_raw_sim::open_controls() != 0)
        fail("a device stayed open after destroy", -1);
    return 0;
}
