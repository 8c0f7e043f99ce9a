// Module tests of bytelane/raw_process.cpp, the raw backend's process cycle:
// intake and retirement of ports, playback events queued with their due
// frames and running status, capture chunks turned into JACK events at their
// offsets. The ports come from a real scan of simulated cards; no backend
// thread runs, so the test thread stands in for the JACK process thread and,
// where a test says so, for the MIDI thread's end of a ring.
#include "raw_records.h"
#include "bytelane_fixture.h"

#include "alsa_raw_sim.h"
#include "jack_sim.h"

#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

using namespace bytelane_internal;
using bytes = std::vector<unsigned char>;

namespace {

using bytelane_test::stderr_capture;

constexpr jack_nframes_t nframes = 256;

struct ProcessCycle : bytelane_test::threadless_test {
    // Card 0, device 0: `inputs` capture and `outputs` playback substreams.
    void open(int inputs, int outputs, int devices = 1, size_t jack_buffer_bytes = 4096)
    {
        open_ports([&] {
            jack_sim::set_buffer_capacity(jack_buffer_bytes);
            alsa_raw_sim::add_card(0);
            for (int d = 0; d < devices; ++d)
                alsa_raw_sim::add_device(0, d, "Port", inputs, outputs);
        });
    }

    void scan()
    {
        stderr_capture quiet;
        scan_cycle(self);
    }

    raw_stream& in() { return self->streams[0]; }
    raw_stream& out() { return self->streams[1]; }

    raw_port* port(int is_output, int subdevice, int device = 0)
    {
        for (raw_port* p = self->port_list; p; p = p->next)
            if (p->id.is_output == is_output && p->id.subdevice == subdevice && p->id.device == device)
                return p;
        return nullptr;
    }
    output_port* out_port(int subdevice) { return reinterpret_cast<output_port*>(port(1, subdevice)); }
    input_port* in_port(int subdevice) { return reinterpret_cast<input_port*>(port(0, subdevice)); }

    // One cycle as the host runs it: read ("in"), then write ("out").
    void cycle(jack_nframes_t cycle_start, jack_nframes_t frames = nframes)
    {
        jack_sim::set_cycle(cycle_start, frames, cycle_start);
        jack_process(&in(), frames);
        jack_process(&out(), frames);
    }

    // The MIDI thread's end of a playback port's rings.
    std::vector<std::pair<event_header, bytes>> take_chunks(raw_port* p)
    {
        std::vector<std::pair<event_header, bytes>> chunks;
        event_header h;
        while (jack_ringbuffer_read(p->header_ring, reinterpret_cast<char*>(&h), sizeof h) == sizeof h) {
            bytes b(h.size);
            EXPECT_EQ(jack_ringbuffer_read(p->byte_ring, reinterpret_cast<char*>(b.data()), h.size), h.size);
            chunks.emplace_back(h, b);
        }
        return chunks;
    }

    // The MIDI thread's end of a capture port's rings: one device read.
    void put_chunk(raw_port* p, uint64_t time, const bytes& b, uint32_t overruns = 0)
    {
        ASSERT_EQ(jack_ringbuffer_write(p->byte_ring, reinterpret_cast<const char*>(b.data()), b.size()), b.size());
        const event_header h{time, static_cast<uint32_t>(b.size()), static_cast<uint16_t>(overruns), 0};
        ASSERT_EQ(jack_ringbuffer_write(p->header_ring, reinterpret_cast<const char*>(&h), sizeof h), sizeof h);
    }

    static std::vector<jack_sim::event> events_of(raw_port* p) { return jack_sim::events(p->jack_port); }

    int drain_wake_bytes(raw_stream& s, std::vector<unsigned char>* seen = nullptr)
    {
        fcntl(s.wake_fds[0], F_SETFL, fcntl(s.wake_fds[0], F_GETFL) | O_NONBLOCK);
        unsigned char b;
        int n = 0;
        while (read(s.wake_fds[0], &b, 1) == 1) {
            if (seen)
                seen->push_back(b);
            ++n;
        }
        return n;
    }
};

TEST_F(ProcessCycle, new_ports_are_taken_in_and_handed_to_the_midi_thread)
{
    open(2, 1);
    ASSERT_EQ(port_state_load(port(0, 0)), PORT_ADDED_TO_JACK);
    cycle(0);
    EXPECT_EQ(in().jack_side.count, 2);
    EXPECT_EQ(out().jack_side.count, 1);
    for (raw_port* p : {port(0, 0), port(0, 1), port(1, 0)})
        EXPECT_EQ(port_state_load(p), PORT_ADDED_TO_MIDI);
    raw_port* handed[2];
    ASSERT_EQ(jack_ringbuffer_read(in().midi_side.new_ports, reinterpret_cast<char*>(handed), sizeof handed),
              sizeof handed);
    EXPECT_EQ(handed[0], port(0, 0));
    EXPECT_EQ(handed[1], port(0, 1));
    // One wake byte for the hand-over; it carries the number of ports
    // walked: none were in service yet.
    std::vector<unsigned char> wake;
    EXPECT_EQ(drain_wake_bytes(in(), &wake), 1);
    EXPECT_EQ(wake, bytes{0});
    EXPECT_EQ(drain_wake_bytes(out()), 1);
}

// The MIDI threads sleep while nothing is due: a cycle wakes a stream's
// thread only with something new for it, never just because it ran.
TEST_F(ProcessCycle, wake_byte_only_for_a_new_port_a_new_chunk_or_room_a_device_waits_for)
{
    open(1, 1);
    raw_port* cap = port(0, 0);
    raw_port* play = port(1, 0);
    auto* waiting = reinterpret_cast<input_port*>(cap);
    // Capture chunks that arrived after the cycle began wait in the rings.
    auto fill_capture_rings = [&](uint64_t time) {
        while (jack_ringbuffer_write_space(cap->header_ring) >= sizeof(event_header))
            put_chunk(cap, time, {0xFE});
    };
    struct step {
        const char* what;
        std::function<void(jack_nframes_t cycle_start)> before;
        int in_wakes;
        int out_wakes;
    };
    const step steps[] = {
        {"ports taken in", [](jack_nframes_t) {}, 1, 1},
        {"nothing to do", [](jack_nframes_t) {}, 0, 0},
        {"a playback event", [&](jack_nframes_t) { jack_sim::put_event(play->jack_port, 3, {0x90, 0x3C, 0x64}); }, 0, 1},
        {"capture chunks only", [&](jack_nframes_t at) { jack_sim::clear(play->jack_port); put_chunk(cap, at - 100, {0xFE}); }, 0, 0},
        {"a device waits, the rings stay full",
         [&](jack_nframes_t at) { fill_capture_rings(at + 10); room_wanted_set(waiting); }, 0, 0},
        {"the full rings are drained", [](jack_nframes_t) {}, 1, 0},
        {"nothing to do again", [](jack_nframes_t) {}, 0, 0},
    };
    jack_nframes_t at = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.before(at);
        cycle(at);
        EXPECT_EQ(drain_wake_bytes(in()), s.in_wakes);
        EXPECT_EQ(drain_wake_bytes(out()), s.out_wakes);
        take_chunks(play);
        at += nframes;
    }
    EXPECT_EQ(waiting->room_wanted, 0);
}

TEST_F(ProcessCycle, playback_event_is_due_one_period_after_its_frame)
{
    open(0, 1);
    cycle(47744);
    jack_port_t* jp = port(1, 0)->jack_port;
    jack_sim::put_event(jp, 10, {0x90, 0x3C, 0x64});
    jack_sim::put_event(jp, 255, {0x80, 0x3C, 0x40});
    cycle(48000);
    auto chunks = take_chunks(port(1, 0));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].first.time, 48266u);
    EXPECT_EQ(chunks[0].first.size, 3u);
    EXPECT_EQ(chunks[0].second, (bytes{0x90, 0x3C, 0x64}));
    EXPECT_EQ(chunks[1].first.time, 48511u);
}

TEST_F(ProcessCycle, due_time_past_the_frame_counter_wrap_stays_unfolded)
{
    open(0, 1);
    const jack_nframes_t last = 0xFFFFFF00u; // the last period before the wrap
    cycle(last - nframes);
    jack_sim::put_event(port(1, 0)->jack_port, 16, {0xF8});
    cycle(last);
    auto chunks = take_chunks(port(1, 0));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].first.time, uint64_t(last) + 16 + nframes);
    EXPECT_GT(chunks[0].first.time, UINT64_C(0xFFFFFFFF));
}

TEST_F(ProcessCycle, running_status_leaves_out_repeated_channel_status_across_cycles)
{
    open(0, 1);
    cycle(0);
    jack_port_t* jp = port(1, 0)->jack_port;
    jack_sim::put_event(jp, 0, {0x90, 0x3C, 0x64});
    jack_sim::put_event(jp, 1, {0x90, 0x3E, 0x64});
    cycle(256);
    jack_sim::clear(jp);
    jack_sim::put_event(jp, 0, {0x90, 0x40, 0x64});
    jack_sim::put_event(jp, 1, {0xF8});
    jack_sim::put_event(jp, 2, {0x90, 0x41, 0x64});
    jack_sim::put_event(jp, 3, {0xB0, 0x07, 0x64});
    jack_sim::put_event(jp, 4, {0xF0, 0x01, 0xF7});
    jack_sim::put_event(jp, 5, {0xB0, 0x07, 0x00});
    cycle(512);
    std::vector<bytes> sent;
    for (auto& c : take_chunks(port(1, 0))) {
        EXPECT_EQ(c.first.size, c.second.size());
        sent.push_back(c.second);
    }
    const std::vector<bytes> expected = {
        {0x90, 0x3C, 0x64}, {0x3E, 0x64}, {0x40, 0x64}, {0xF8}, {0x41, 0x64},
        {0xB0, 0x07, 0x64}, {0xF0, 0x01, 0xF7}, {0xB0, 0x07, 0x00},
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(ProcessCycle, empty_jack_event_is_skipped_without_touching_running_status)
{
    open(0, 1);
    cycle(0);
    jack_port_t* jp = port(1, 0)->jack_port;
    jack_sim::put_event(jp, 0, {0x90, 0x3C, 0x64});
    ASSERT_EQ(jack_sim::put_event(jp, 1, {}), 0);
    jack_sim::put_event(jp, 2, {0x90, 0x3E, 0x64});
    cycle(256);
    auto chunks = take_chunks(port(1, 0));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].second, (bytes{0x3E, 0x64}));
}

// A port whose rings lack room for an event loses it and every later event
// of that cycle, counted; the packer stays as it was, other ports go on, and
// the next cycle queues again.
TEST_F(ProcessCycle, ring_without_room_drops_rest_of_cycle_for_that_port_only)
{
    struct room_case {
        const char* name;
        size_t byte_room;
        size_t header_room;
    };
    const room_case cases[] = {
        {"bytes for the event after running status only", 2, 64},
        {"no room for a header", 64, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(0, 2);
        cycle(0);
        raw_port* tight = port(1, 0);
        raw_port* other = port(1, 1);
        // Running status 0x90 is set, then the test fills the rings so that
        // only the case's room is left.
        jack_sim::put_event(tight->jack_port, 0, {0x90, 0x3C, 0x64});
        cycle(256);
        take_chunks(tight);
        const bytes filler(jack_ringbuffer_write_space(tight->byte_ring) - c.byte_room, 0xF8);
        jack_ringbuffer_write(tight->byte_ring, reinterpret_cast<const char*>(filler.data()), filler.size());
        const std::vector<char> header_filler(jack_ringbuffer_write_space(tight->header_ring) - c.header_room);
        jack_ringbuffer_write(tight->header_ring, header_filler.data(), header_filler.size());

        jack_sim::clear(tight->jack_port);
        jack_sim::put_event(tight->jack_port, 0, {0x90, 0x3E, 0x64}); // 2 bytes after running status
        jack_sim::put_event(tight->jack_port, 1, {0xF8});
        jack_sim::put_event(other->jack_port, 0, {0x90, 0x3E, 0x64});
        cycle(512);
        EXPECT_EQ(jack_ringbuffer_read_space(tight->header_ring), header_filler.size());
        EXPECT_EQ(jack_ringbuffer_read_space(tight->byte_ring), filler.size());
        ASSERT_EQ(take_chunks(other).size(), 1u);
        {
            // Counted here, reported by the next scan.
            stderr_capture err;
            scan_cycle(self);
            EXPECT_EQ(err.take(), std::string("midi_out: port ") + tight->name +
                                      ": dropped 2 event(s) that found its queue full\n");
        }

        jack_ringbuffer_reset(tight->byte_ring);
        jack_ringbuffer_reset(tight->header_ring);
        jack_sim::clear(tight->jack_port);
        jack_sim::put_event(tight->jack_port, 0, {0x90, 0x40, 0x64});
        cycle(768);
        auto chunks = take_chunks(tight);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].second, (bytes{0x40, 0x64}));
        TearDown();
        backend = nullptr;
    }
}

// Rings with room for exactly the event and its header take it.
// A device that has stopped taking bytes and never recovers must not hide
// what its full queue drops: each scan (every 2 seconds) reports the drops
// since the last, also while the device stays stalled, and the recovery
// gives the whole stall's count.
TEST_F(ProcessCycle, stalled_device_drops_are_reported_at_every_scan_while_it_stays_stalled)
{
    open(0, 1, 1, 65536);
    cycle(0);
    output_port* o = out_port(0);
    const std::string name = std::string("midi_out: port ") + o->head.name + ": ";
    stderr_capture err;
    stalled_store(o, 1);
    scan_cycle(self);
    EXPECT_EQ(err.take(), name + "the device has taken no bytes for a second; its events wait\n");
    bytes dump(20000, 0x11);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    const char* const expected[] = {
        "", // the first three fill the rings
        "dropped 3 event(s) that found its queue full\n",
        "dropped 3 event(s) that found its queue full\n",
    };
    jack_nframes_t start = 256;
    for (const char* line : expected) {
        for (jack_nframes_t t = 0; t < 3; ++t)
            ASSERT_EQ(jack_sim::put_event(o->head.jack_port, t, dump), 0);
        cycle(start);
        start += nframes;
        jack_sim::clear(o->head.jack_port);
        scan_cycle(self);
        EXPECT_EQ(err.take(), *line ? name + line : std::string());
    }
    scan_cycle(self);
    EXPECT_EQ(err.take(), "");
    stalled_store(o, 0);
    scan_cycle(self);
    EXPECT_EQ(err.take(), name + "the device takes bytes again; 6 event(s) dropped meanwhile\n");
}

TEST_F(ProcessCycle, event_that_just_fits_the_rings_is_queued)
{
    open(0, 1);
    cycle(0);
    raw_port* p = port(1, 0);
    const bytes filler(jack_ringbuffer_write_space(p->byte_ring) - 3, 0xF8);
    jack_ringbuffer_write(p->byte_ring, reinterpret_cast<const char*>(filler.data()), filler.size());
    const std::vector<char> header_filler(jack_ringbuffer_write_space(p->header_ring) - sizeof(event_header));
    jack_ringbuffer_write(p->header_ring, header_filler.data(), header_filler.size());
    jack_sim::put_event(p->jack_port, 0, {0x90, 0x3C, 0x64});
    cycle(256);
    EXPECT_EQ(jack_ringbuffer_write_space(p->byte_ring), 0u);
    EXPECT_EQ(jack_ringbuffer_write_space(p->header_ring), 0u);
    stderr_capture err;
    scan_cycle(self);
    EXPECT_EQ(err.take(), "");
    jack_ringbuffer_reset(p->byte_ring);
    jack_ringbuffer_reset(p->header_ring);
}

// Capture: bytes read at frame t go to offset t + nframes - cycle_start,
// clamped into the cycle, also across the wrap of the frame counter. Bytes
// read since the cycle began (its callback ran late) wait for the cycle in
// which that offset falls, and hold back the chunks behind them; a time
// further ahead than two periods and the slack (752 frames) comes from no
// read in this line of cycles and goes out at once.
TEST_F(ProcessCycle, capture_chunks_land_one_period_later_clamped_into_the_cycle)
{
    struct offset_case {
        uint64_t cycle_start;
        uint64_t read_at;
        int cycles_later;
        jack_nframes_t offset;
    };
    const offset_case cases[] = {
        {1024, 900, 0, 132},
        {1024, 700, 0, 0},
        {1024, 768, 0, 0},
        {1024, 767, 0, 0},
        {1024, 1023, 0, 255},
        {1024, 1024, 1, 0},
        {1024, 1030, 1, 6},
        {1024, 1279, 1, 255},
        {1024, 1300, 2, 20},            // the callback ran more than a period late
        {1024, 1024 + 751, 3, 239},     // the furthest a read by the cycles' bound gives
        {1024, 1024 + 752, 0, 255},
        {1024, 1024 + 9600, 0, 255},    // placed by the line of the cycles before a stall
        {1024, 1024 + 48000, 0, 255},
        {100, 0xFFFFFFF6u, 0, 146},     // read 10 frames before the wrap, cycle 100 frames after it
        {100, 0xFFFFFF00u, 0, 0},       // more than a period before
        {0xFFFFFF80u, 0xFFFFFF70u, 0, 240},
        {0xFFFFFF80u, 5, 1, 133},       // read after the wrap, in the cycle that began before it
    };
    open(1, 0);
    cycle(0);
    raw_port* p = port(0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cycle_start " << c.cycle_start << " read at " << c.read_at);
        put_chunk(p, c.read_at, {0x90, 0x3C, 0x64});
        put_chunk(p, c.read_at, {0x80, 0x3C, 0x40});
        cycle(static_cast<jack_nframes_t>(c.cycle_start));
        for (int k = 1; k <= c.cycles_later; ++k) {
            EXPECT_TRUE(events_of(p).empty());
            cycle(static_cast<jack_nframes_t>(c.cycle_start + k * nframes));
        }
        const std::vector<jack_sim::event> expected = {{c.offset, {0x90, 0x3C, 0x64}},
                                                       {c.offset, {0x80, 0x3C, 0x40}}};
        EXPECT_EQ(events_of(p), expected);
    }
}

// A burst larger than one cycle's JACK buffer (a USB device's thousands of
// messages in a few milliseconds): what the buffer has no room for waits for
// the next cycles and goes out at their first frame, every message whole, in
// order, none counted lost, and the library never refuses an event (it would
// print a line for each). Running status, real-time bytes and a system
// exclusive message stand across the points where the buffer fills.
TEST_F(ProcessCycle, capture_beyond_one_jack_buffer_waits_for_the_next_cycles_in_order)
{
    open(1, 0);
    cycle(0);
    raw_port* p = port(0, 0);
    bytes first_read, second_read;
    std::vector<bytes> sent;
    bytes sysex(700, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    for (int n = 0; n < 3000; ++n) {
        bytes& into = n < 2000 ? first_read : second_read;
        if (n == 2400) {
            into.insert(into.end(), sysex.begin(), sysex.end());
            sent.push_back(sysex);
        }
        const bytes note{0x90, static_cast<unsigned char>(n % 128), static_cast<unsigned char>(1 + n / 128)};
        // Under running status but for the first of each read and after
        // the dump.
        into.insert(into.end(), note.begin() + ((n == 0 || n == 2000 || n == 2400) ? 0 : 1), note.end());
        sent.push_back(note);
        if (n % 97 == 0) {
            into.push_back(0xF8);
            sent.push_back({0xF8});
        }
    }
    ASSERT_GT(sent.size(), 3000u);
    put_chunk(p, 900, first_read);
    put_chunk(p, 1000, second_read);

    std::vector<bytes> got;
    int cycles = 0;
    for (jack_nframes_t start = 1024; jack_ringbuffer_read_space(p->header_ring) != 0 && cycles < 20; start += nframes) {
        cycle(start);
        const auto events = events_of(p);
        ASSERT_FALSE(events.empty());
        for (size_t k = 0; k < events.size(); ++k) {
            // Read before the cycle: 132 and 232 frames in; later, waiting
            // since an earlier cycle, at its first frame.
            const jack_nframes_t offset = cycles > 0 ? 0 : got.size() < 2000 + 21 ? 132 : 232;
            ASSERT_EQ(events[k].time, offset) << "cycle " << cycles << " event " << k;
            got.push_back(events[k].bytes);
        }
        ++cycles;
    }
    EXPECT_GT(cycles, 2);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(jack_sim::full_refusals(), 0);
    stderr_capture err;
    scan_cycle(self);
    EXPECT_EQ(err.take(), "");
}

// The process thread tells the MIDI threads how far JACK's estimate may lie
// from the cycles: after a pause of the cycles (here 30 ms, more than two
// periods), the callbacks' usual lead and a millisecond either way.
TEST_F(ProcessCycle, estimate_after_a_pause_is_bounded_for_the_midi_threads)
{
    open(1, 1);
    auto run = [&](jack_nframes_t cycle_start, jack_nframes_t lead) {
        jack_sim::set_cycle(cycle_start, nframes, cycle_start + lead);
        jack_process(&in(), nframes);
        jack_process(&out(), nframes);
    };
    jack_nframes_t c = 100000;
    for (int k = 0; k < 4; ++k, c += nframes)
        run(c, 10);
    EXPECT_EQ(std::atomic_ref<estimate_bounds>(in().bounds).load().most, estimate_unbounded.most);
    usleep(30000);
    run(c, 7200);
    for (raw_stream* s : {&in(), &out()}) {
        const estimate_bounds b = std::atomic_ref<estimate_bounds>(s->bounds).load();
        EXPECT_EQ(b.least, 10 - 48);
        EXPECT_EQ(b.most, 10 + 48);
    }
}

TEST_F(ProcessCycle, message_spanning_chunks_takes_the_offset_of_the_chunk_that_completes_it)
{
    open(1, 0);
    cycle(0);
    raw_port* p = port(0, 0);
    put_chunk(p, 800, {0x90, 0x3C});
    put_chunk(p, 900, {0x64, 0x3E, 0xFE});
    put_chunk(p, 950, {0x64});
    cycle(1024);
    const std::vector<jack_sim::event> expected = {
        {132, {0x90, 0x3C, 0x64}}, {132, {0xFE}}, {182, {0x90, 0x3E, 0x64}}};
    EXPECT_EQ(events_of(p), expected);
    // The buffer is cleared in every cycle, so the events go out once.
    cycle(1280);
    EXPECT_TRUE(events_of(p).empty());
}

TEST_F(ProcessCycle, chunk_wrapping_around_the_ring_end_is_unpacked_in_order)
{
    open(1, 0);
    cycle(0);
    raw_port* p = port(0, 0);
    // Move both ends of byte_ring to 3 bytes before its end.
    const size_t to_end = p->byte_ring->size - 3;
    const std::vector<char> filler(to_end);
    jack_ringbuffer_write(p->byte_ring, filler.data(), to_end);
    jack_ringbuffer_read_advance(p->byte_ring, to_end);
    const bytes sysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xC0, 0x05};
    put_chunk(p, 900, sysex);
    jack_ringbuffer_data_t vec[2];
    jack_ringbuffer_get_read_vector(p->byte_ring, vec);
    ASSERT_EQ(vec[0].len, 3u);
    cycle(1024);
    const std::vector<jack_sim::event> expected = {
        {132, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, {132, {0xC0, 0x05}}};
    EXPECT_EQ(events_of(p), expected);
    EXPECT_EQ(jack_ringbuffer_read_space(p->byte_ring), 0u);
}

// Messages dropped for their size are only counted on the process thread;
// the next scan prints one line per port with the count, and the events
// around them pass. Playback: an event that the ring could never hold (a
// server with MIDI buffers larger than 32768 bytes). Capture: a system
// exclusive message that the JACK buffer refuses.
TEST_F(ProcessCycle, message_too_large_is_dropped_alone_and_reported_by_the_next_scan)
{
    open(0, 1, 1, 65536);
    cycle(0);
    raw_port* o = port(1, 0);
    bytes huge(65536, 0x01);
    huge.front() = 0xF0;
    huge.back() = 0xF7;
    ASSERT_EQ(jack_sim::put_event(o->jack_port, 0, {0x90, 0x3C, 0x64}), 0);
    ASSERT_EQ(jack_sim::put_event(o->jack_port, 5, huge), -ENOBUFS); // the note took 3 bytes
    jack_sim::clear(o->jack_port);
    ASSERT_EQ(jack_sim::put_event(o->jack_port, 5, huge), 0);
    ASSERT_EQ(jack_sim::put_event(o->jack_port, 5, {0x90, 0x3E, 0x64}), -ENOBUFS);
    cycle(256);
    EXPECT_TRUE(take_chunks(o).empty());
    jack_sim::clear(o->jack_port);
    jack_sim::put_event(o->jack_port, 7, {0x90, 0x3E, 0x64});
    cycle(512);
    auto chunks = take_chunks(o);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].first.time, 512u + 7 + nframes);
    EXPECT_EQ(chunks[0].second, (bytes{0x90, 0x3E, 0x64}));

    stderr_capture err;
    scan_cycle(self);
    EXPECT_EQ(err.take(), std::string("midi_out: port ") + o->name +
                              ": dropped 1 event(s) too large for the device queue\n");

    // A capture port whose JACK buffer holds 4096 bytes.
    jack_sim::set_buffer_capacity(4096);
    alsa_raw_sim::add_device(0, 1, "Port", 1, 0);
    scan();
    cycle(768);
    raw_port* i = port(0, 0, 1);
    bytes stream(5003, 0x02);
    stream[0] = 0xF0;
    stream[4999] = 0xF7;
    stream[5000] = 0x90;
    stream[5001] = 0x3C;
    stream[5002] = 0x64;
    put_chunk(i, 900, stream);
    cycle(1024);
    EXPECT_EQ(events_of(i), (std::vector<jack_sim::event>{{132, {0x90, 0x3C, 0x64}}}));

    scan_cycle(self);
    EXPECT_EQ(err.take(), std::string("midi_in: port ") + i->name +
                              ": dropped 1 system exclusive message(s) too large for one JACK event\n");
    scan_cycle(self);
    EXPECT_EQ(err.take(), "");
}

TEST_F(ProcessCycle, bytes_lost_before_a_chunk_reset_the_unpacker)
{
    open(1, 0);
    cycle(0);
    raw_port* p = port(0, 0);
    put_chunk(p, 900, {0x90, 0x3C});
    put_chunk(p, 900, {0x64, 0x3E, 0x64}, 3);
    put_chunk(p, 900, {0x90, 0x40, 0x64});
    cycle(1024);
    const std::vector<jack_sim::event> expected = {{132, {0x90, 0x40, 0x64}}};
    EXPECT_EQ(events_of(p), expected);
}

TEST_F(ProcessCycle, port_given_up_is_retired_next_cycle_and_deleted_by_the_next_scan)
{
    open(2, 0);
    cycle(0);
    raw_port* gone = port(0, 0);
    raw_port* kept = port(0, 1);
    put_chunk(gone, 100, {0x90, 0x3C, 0x64});
    cycle(256);
    ASSERT_EQ(events_of(gone).size(), 1u);

    // As the MIDI thread gives it up; its rings still hold a chunk.
    put_chunk(gone, 300, {0x90, 0x3E, 0x64});
    put_chunk(kept, 300, {0x90, 0x3E, 0x64});
    port_state_store(gone, PORT_REMOVED_FROM_MIDI);
    cycle(512);
    EXPECT_EQ(port_state_load(gone), PORT_REMOVED_FROM_JACK);
    EXPECT_TRUE(events_of(gone).empty()) << "the retired port's buffer is still cleared, and no hook ran";
    EXPECT_EQ(jack_ringbuffer_read_space(gone->header_ring), sizeof(event_header));
    ASSERT_EQ(in().jack_side.count, 1);
    EXPECT_EQ(in().jack_side.ports[0], kept);
    EXPECT_EQ(events_of(kept).size(), 1u);

    stderr_capture err;
    scan_cycle(self);
    EXPECT_EQ(err.take(), "scan: deleted port hw:0,0,0 in-hw-0-0-0-Port-0\n"
                          "scan: added port hw:0,0,0 in-hw-0-0-0-Port-0\n"
                          "scan: opened port hw:0,0,0 in-hw-0-0-0-Port-0\n");
}

TEST_F(ProcessCycle, port_beyond_63_in_service_waits_until_one_is_retired)
{
    open(16, 0, 4);
    cycle(0);
    ASSERT_EQ(in().jack_side.count, 63);
    // Stand in for the MIDI thread: take the handed ports out of its ring.
    std::vector<char> handed(jack_ringbuffer_read_space(in().midi_side.new_ports));
    jack_ringbuffer_read(in().midi_side.new_ports, handed.data(), handed.size());
    EXPECT_EQ(handed.size(), 63 * sizeof(raw_port*));

    // Stand in for the scan thread: one more opened port on its way in.
    auto* waiting = static_cast<raw_port*>(calloc(1, size_t(in().port_bytes)));
    waiting->id = {9, 0, 0, 0};
    waiting->jack_port = jack_port_register(jack_sim::client(), "in-waiting", JACK_DEFAULT_MIDI_TYPE,
                                            JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal, 0);
    waiting->header_ring = jack_ringbuffer_create(0x10000);
    waiting->byte_ring = jack_ringbuffer_create(0x10000);
    // It has no device handle: of input_port_init only the unpacker applies,
    // with its buffer, which the port's close frees.
    auto* waiting_in = reinterpret_cast<input_port*>(waiting);
    waiting_in->message = static_cast<unsigned char*>(malloc(capture_message_bytes));
    midi_unpack_start(&waiting_in->unpack, waiting_in->message, capture_message_bytes);
    port_state_store(waiting, PORT_ADDED_TO_JACK);
    ASSERT_EQ(jack_ringbuffer_write(in().jack_side.new_ports, reinterpret_cast<const char*>(&waiting),
                                    sizeof waiting), sizeof waiting);
    cycle(256);
    EXPECT_EQ(in().jack_side.count, 63);
    EXPECT_EQ(port_state_load(waiting), PORT_ADDED_TO_JACK);
    EXPECT_EQ(jack_ringbuffer_read_space(in().jack_side.new_ports), sizeof(raw_port*));

    // Retirement comes before intake, so the waiting port gets the place in
    // the same cycle.
    raw_port* retired = in().jack_side.ports[3];
    port_state_store(retired, PORT_REMOVED_FROM_MIDI);
    cycle(512);
    EXPECT_EQ(port_state_load(retired), PORT_REMOVED_FROM_JACK);
    EXPECT_EQ(port_state_load(waiting), PORT_ADDED_TO_MIDI);
    EXPECT_EQ(in().jack_side.count, 63);
    EXPECT_EQ(in().jack_side.ports[62], waiting);

    port_state_store(waiting, PORT_REMOVED_FROM_MIDI);
    cycle(768);
    EXPECT_EQ(in().jack_side.count, 62);
    input_port_close(self, waiting);
    jack_ringbuffer_free(waiting->header_ring);
    jack_ringbuffer_free(waiting->byte_ring);
    jack_port_unregister(jack_sim::client(), waiting->jack_port);
    free(waiting);
}

TEST_F(ProcessCycle, stopped_backend_only_clears_its_capture_buffers_and_writes_no_wake_byte)
{
    open(1, 1);
    cycle(0);
    drain_wake_bytes(in());
    drain_wake_bytes(out());
    raw_port* cap = port(0, 0);
    raw_port* play = port(1, 0);
    put_chunk(cap, 100, {0x90, 0x3C, 0x64});
    cycle(256);
    ASSERT_EQ(events_of(cap).size(), 1u);
    drain_wake_bytes(in());
    drain_wake_bytes(out());

    running_store(self, 0);
    put_chunk(cap, 300, {0x90, 0x3E, 0x64});
    jack_sim::put_event(play->jack_port, 0, {0x90, 0x3C, 0x64});
    // JACK keeps an output buffer from cycle to cycle: cleared, so the last
    // running cycle's event is not repeated in every freewheel cycle.
    cycle(512);
    EXPECT_EQ(events_of(cap).size(), 0u);
    cycle(768);
    EXPECT_EQ(events_of(cap).size(), 0u);
    EXPECT_EQ(jack_ringbuffer_read_space(play->header_ring), 0u);
    EXPECT_EQ(drain_wake_bytes(in()), 0);
    EXPECT_EQ(drain_wake_bytes(out()), 0);

    // Started again, the ports carry on with their rings and running status.
    running_store(self, 1);
    cycle(1024 - 256);
    const std::vector<jack_sim::event> expected = {{0, {0x90, 0x3E, 0x64}}};
    EXPECT_EQ(events_of(cap), expected);
    jack_sim::clear(play->jack_port);
    jack_sim::put_event(play->jack_port, 0, {0x90, 0x3E, 0x64});
    cycle(1024);
    auto chunks = take_chunks(play);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].second, (bytes{0x3E, 0x64}));
    EXPECT_EQ(drain_wake_bytes(out()), 2) << "each running cycle queued a chunk";
}

} // namespace

// The JACK period changes between two cycles. Device bytes read during the
// old cycle land one new period after their read, or at the new cycle's
// first frame when that has passed; JACK events of the cycles on both sides
// of the change keep their order in the rings, each due one period of its
// own cycle later, so an event of a shorter new cycle may fall due before
// the old cycle's last one (the device writes them in ring order).
TEST_F(ProcessCycle, a_period_change_keeps_capture_and_playback_whole_and_in_order)
{
    open(1, 1);
    cycle(0, 1024);
    raw_port* in_p = port(0, 0);
    raw_port* out_p = port(1, 0);
    struct {
        const char* what;
        jack_nframes_t old_start, old_n, new_n;
        uint64_t reads[3];
        std::vector<jack_nframes_t> offsets;
    } cases[] = {
        // Read at 1100, 1500 and 1900 of the old cycle [1024, 2048): one new
        // period after 1100 and 1500 has passed at 2048, 1900 lands at 1900 + 256.
        {"1024 to 256", 1024, 1024, 256, {1100, 1500, 1900}, {0, 0, 108}},
        // Read in [2048, 2304): each lands 1024 frames after its read.
        {"256 to 1024", 2048, 256, 1024, {2050, 2200, 2303}, {770, 920, 1023}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        jack_sim::clear(out_p->jack_port);
        jack_sim::set_cycle(c.old_start, c.old_n, c.old_start);
        jack_sim::put_event(out_p->jack_port, c.old_n - 24, {0x90, 0x3C, 0x64});
        cycle(c.old_start, c.old_n);
        for (uint64_t at : c.reads)
            put_chunk(in_p, at, {0xA0, static_cast<unsigned char>(at & 0x7F), 1});
        const jack_nframes_t new_start = c.old_start + c.old_n;
        jack_sim::clear(out_p->jack_port);
        jack_sim::set_cycle(new_start, c.new_n, new_start);
        jack_sim::put_event(out_p->jack_port, 0, {0x90, 0x3D, 0x64});
        cycle(new_start, c.new_n);
        const auto events = events_of(in_p);
        ASSERT_EQ(events.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i].time, c.offsets[i]);
            EXPECT_EQ(events[i].bytes[1], c.reads[i] & 0x7F);
        }
        const auto chunks = take_chunks(out_p);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].first.time, uint64_t(c.old_start) + 2 * c.old_n - 24);
        // Running status leaves the second note's status byte out.
        EXPECT_EQ(chunks[0].second.end()[-2], 0x3C);
        EXPECT_EQ(chunks[1].first.time, uint64_t(new_start) + c.new_n);
        EXPECT_EQ(chunks[1].second, (bytes{0x3D, 0x64}));
        jack_sim::clear(out_p->jack_port);
    }
}
