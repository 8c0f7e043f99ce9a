// Module tests of bytelane/raw_io.cpp, the raw backend's device side: the
// kernel's receive stamps turned into frames, and the capture and playback
// hooks run one pass at a time against simulated substreams (the test
// thread plays the MIDI thread and polls the real descriptors the hooks
// leave).
#include "raw_records.h"
#include "bytelane_fixture.h"

#include "alsa_raw_sim.h"
#include "jack_sim.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace bytelane_internal;
using bytes = std::vector<unsigned char>;
using alsa_raw_sim::substream_id;

namespace {

using bytelane_test::stderr_capture;

// ---------------------------------------------------------------------------
// Kernel receive stamps turned into frames.

constexpr int64_t ns_per_frame_48k_num = 1000000000; // frame k lies at k * 1e9 / 48000 ns
// A monotonic time in the middle of frame k after t0, so that the
// microsecond steps of the conversion and the measured clock offset (a few
// microseconds at most) cannot move it to a neighbouring frame.
int64_t mid_frame(int64_t t0, int64_t k)
{
    return t0 + (2 * k + 1) * ns_per_frame_48k_num / 96000;
}

timespec ts_of(int64_t ns)
{
    return {time_t(ns / 1000000000), long(ns % 1000000000)};
}

TEST(KernelStamps, stamp_becomes_its_frame_through_the_measured_clock_offset)
{
    struct stamp_case {
        const char* name;
        jack_nframes_t frame0;    // the frame clock at t0
        int64_t jack_ahead_us;    // JACK's clock minus CLOCK_MONOTONIC
        int64_t stamp_frames;     // the stamp, in frames after t0
        int64_t now_frames;       // the frame time before the read, after t0
        uint64_t frame;           // expected
    };
    const jack_nframes_t top = 0xFFFFFF00u;
    const stamp_case cases[] = {
        {"clocks 280 ms apart", 100000, 280000, 480, 600, 100480},
        {"JACK's clock behind", 100000, -255000, 480, 600, 100480},
        {"stamp a period before the read", 5000, 280000, 10, 1034, 5010},
        {"frame counter wraps between stamp and read", top, 280000, 200, 300, jack_nframes_t(top + 200)},
        {"frame counter wrapped before the stamp", top, 280000, 300, 400, 44},
        {"stamp later than the read: the read's frame", 100000, 280000, 700, 600, 100600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jack_sim::reset(48000, 256);
        const int64_t t0 = jack_sim::monotonic_ns() - 100000000;
        jack_sim::run_clock(c.frame0, t0, c.jack_ahead_us);
        const int64_t offset = measure_clock_offset_us(jack_sim::client());
        EXPECT_NEAR(double(offset), double(c.jack_ahead_us), 5);
        const uint64_t now = static_cast<jack_nframes_t>(c.frame0 + c.now_frames);
        process_midi_info info{};
        info.now_frames = now;
        const uint64_t frame = stamp_frame(jack_sim::client(), info, ts_of(mid_frame(t0, c.stamp_frames)), offset);
        EXPECT_EQ(static_cast<uint32_t>(frame), static_cast<uint32_t>(c.frame));
    }
    // The library gives a zero stamp when it has none: the read's frame.
    process_midi_info info{};
    info.now_frames = 1234;
    EXPECT_EQ(stamp_frame(jack_sim::client(), info, timespec{0, 0}, 280000), 1234u);
}

// JACK's estimate 100 ms (4800 frames) behind a cycle that the process thread
// saw begin: a stamp 2 ms after that cycle's callback is its frame by the
// cycle, one millisecond of margin less, not JACK's frame 100 ms before it.
TEST(KernelStamps, stamp_is_never_before_the_frame_that_the_cycle_shows)
{
    jack_sim::reset(48000, 256);
    const int64_t t0 = jack_sim::monotonic_ns() - 100000000;
    const jack_nframes_t estimate0 = 100000, cycle = estimate0 + 4800;
    jack_sim::run_clock(estimate0, t0, 280000);
    const int64_t offset = measure_clock_offset_us(jack_sim::client());
    process_midi_info info{};
    info.sample_rate = 48000;
    info.nframes = 1024;
    info.cycle_anchor = cycle_anchor_pack(cycle, jack_time_t(t0 / 1000 + 280000));
    info.bounds = estimate_unbounded;
    info.now_frames = cycle + 200;
    const timespec stamp = ts_of(mid_frame(t0, 96));
    EXPECT_EQ(stamp_frame(jack_sim::client(), info, stamp, offset), cycle + 48u);
    info.cycle_anchor = 0; // no cycle seen yet: JACK's estimate
    EXPECT_EQ(stamp_frame(jack_sim::client(), info, stamp, offset), estimate0 + 96u);
}

// A stall of 200 ms after the last cycle that the process thread saw: the
// MIDI thread reads a stamp taken after it before the server's driver thread
// has run again, while JACK's estimate still extends the line of the cycles
// before the stall (9600 frames on). The cycles resume a period after the
// last one, so the stamp lies at most a period past the next cycle's start,
// where it waits at most a cycle, and the chunks behind it are not raised to
// the old line's frame. (A period counts as 21333 us, 1023 frames.)
TEST(KernelStamps, stamp_after_a_stall_is_not_placed_by_the_line_before_it)
{
    jack_sim::reset(48000, 1024);
    const int64_t t0 = jack_sim::monotonic_ns() - 300000000;
    const jack_nframes_t cycle = 200000;
    jack_sim::run_clock(cycle, t0, 280000);
    const int64_t offset = measure_clock_offset_us(jack_sim::client());
    process_midi_info info{};
    info.sample_rate = 48000;
    info.nframes = 1024;
    info.bounds = estimate_unbounded;
    info.cycle_anchor = cycle_anchor_pack(cycle, jack_time_t(t0 / 1000 + 280000));
    info.now_frames = midi_frame_now(jack_sim::client(), info.cycle_anchor, info.bounds);
    EXPECT_EQ(info.now_frames, cycle + 2047u);
    EXPECT_EQ(stamp_frame(jack_sim::client(), info, ts_of(mid_frame(t0, 9600)), offset), cycle + 2047u);
    EXPECT_EQ(stamp_frame(jack_sim::client(), info, ts_of(mid_frame(t0, 500)), offset), cycle + 500u)
        << "a stamp within the anchor's period keeps JACK's frame";
}

// The cycle anchor's bound, against JACK's estimate (48 kHz, 1024 frames, a
// period of 21333 us; the bound counts the time since the callback less
// 1 ms, for at most a period, and is taken where the estimate lies more than
// 512 frames behind it).
TEST(CycleAnchor, frame_is_the_later_of_jacks_estimate_and_the_cycles_bound)
{
    struct anchor_case {
        const char* name;
        jack_nframes_t cycle_start;
        jack_time_t seen_us;
        jack_time_t at_us;
        jack_nframes_t estimate;
        jack_nframes_t frame; // expected
    };
    const jack_nframes_t top = 0xFFFFFF00u;
    const jack_time_t s = 5000000;
    const anchor_case cases[] = {
        {"estimate right: unchanged", 96000, s, s + 5000, 96000 + 300, 96000 + 300},
        {"estimate 15 ms behind the cycle: the bound", 96000, s, s + 5000, 96000 - 720 + 240, 96000 + 192},
        {"estimate 4 ms behind, within the slack: unchanged", 96000, s, s + 5000, 96000, 96000},
        {"bound counts one period at most", 96000, s, s + 500000, 50000, 96000 + 975},
        {"a time before the callback, within a period", 96000, s, s - 10000, 90000, 96000 - 528},
        {"a time more than a period before: no bound", 96000, s, s - 30000, 90000, 90000},
        {"microsecond clock's low bits wrap", 96000, 0xFFFFF000u, 0xFFFFF000u + 5000, 95000, 96000 + 192},
        {"frame counter wraps past the bound", top, s, s + 11000, top - 1000, jack_nframes_t(top + 480)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t anchor = cycle_anchor_pack(c.cycle_start, c.seen_us);
        EXPECT_EQ(static_cast<uint32_t>(frame_at_least(anchor, c.at_us, 48000, 1024, c.estimate)), c.frame);
    }
    EXPECT_EQ(frame_at_least(0, s, 48000, 1024, 1234), 1234u) << "no cycle seen yet";
    EXPECT_NE(cycle_anchor_pack(0, jack_time_t(1) << 32), 0u) << "frame 0 at a time whose low bits are 0";
}

// The bounds of frame_within_cycles: the anchor's line, the time since the
// callback counted for at most a period, within the bounds of a recovery
// from a stall (here a usual lead of 10 frames, 58 and -38 with the
// millisecond), or at most a period past the line while the estimate is
// trusted, where the bound from below stays as before.
TEST(CycleAnchor, frame_is_never_past_what_the_cycles_bound)
{
    struct anchor_case {
        const char* name;
        bool recovering;
        jack_time_t at_us;
        jack_nframes_t estimate;
        jack_nframes_t frame; // expected
    };
    const jack_time_t s = 5000000;
    const jack_nframes_t c = 96000;
    const anchor_case cases[] = {
        {"trusted estimate a callback's delay on: unchanged", false, s + 5000, c + 300, c + 300},
        {"trusted, a period on: unchanged", false, s + 5000, c + 240 + 1024, c + 240 + 1024},
        {"trusted, more than a period on: a period", false, s + 5000, c + 4000, c + 240 + 1024},
        {"past the anchor's period: a period past the next cycle", false, s + 200000, c + 9600, c + 2047},
        {"trusted, 4 ms behind: unchanged", false, s + 5000, c + 48, c + 48},
        {"recovering, estimate ahead: the usual lead and a millisecond", true, s + 5000, c + 7440, c + 240 + 58},
        {"recovering, within: unchanged", true, s + 5000, c + 260, c + 260},
        {"recovering, 4 ms behind: the usual lead less a millisecond", true, s + 5000, c + 48, c + 240 - 38},
        {"recovering, a time before the callback", true, s - 10000, c + 6000, c - 480 + 58},
        {"a time more than a period before: no bound", true, s - 30000, c + 6000, c + 6000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const uint64_t anchor = cycle_anchor_pack(c, s);
        const estimate_bounds b = k.recovering ? estimate_bounds{-38, 58} : estimate_unbounded;
        EXPECT_EQ(static_cast<uint32_t>(frame_within_cycles(anchor, b, k.at_us, 48000, 1024, k.estimate)), k.frame);
    }
    EXPECT_EQ(frame_within_cycles(0, estimate_bounds{-38, 58}, s, 48000, 1024, 1234), 1234u) << "no cycle seen yet";
}

// ---------------------------------------------------------------------------
// The hooks, one pass at a time.

constexpr jack_nframes_t nframes = 256;

struct DeviceHooks : bytelane_test::threadless_test {
    process_midi_info info{};
    pollfd polled[4] = {}; // the port's entries in the poll just made
    pollfd next[4] = {};   // where the hook leaves them for the next poll

    // setup runs on the fresh simulations, before the ports are opened.
    void open(int inputs, int outputs, const std::function<void()>& setup = {})
    {
        open_ports([&] {
            if (setup)
                setup();
            alsa_raw_sim::add_card(0);
            alsa_raw_sim::add_device(0, 0, "Port", inputs, outputs);
        });
        cycle(0);
    }

    raw_port* port(int is_output, int subdevice = 0)
    {
        for (raw_port* p = self->port_list; p; p = p->next)
            if (p->id.is_output == is_output && p->id.subdevice == subdevice)
                return p;
        return nullptr;
    }
    output_port* out(int subdevice = 0) { return reinterpret_cast<output_port*>(port(1, subdevice)); }
    input_port* in(int subdevice = 0) { return reinterpret_cast<input_port*>(port(0, subdevice)); }

    void cycle(jack_nframes_t cycle_start)
    {
        jack_sim::set_cycle(cycle_start, nframes, cycle_start);
        jack_process(&self->streams[0], nframes);
        jack_process(&self->streams[1], nframes);
    }

    // One pass of the port's MIDI thread at frame time now.
    int pass(raw_port* p, uint64_t now)
    {
        const raw_stream& s = self->streams[p->id.is_output];
        info.owner = self;
        info.poll_events = s.poll_events;
        info.port = p;
        info.read_pfds = polled;
        info.write_pfds = next;
        info.pfd_room = 63;
        info.now_frames = now;
        return s.midi_hook(&info);
    }

    // Polls what the last pass left for the next poll, without waiting.
    int poll_port(raw_port* p)
    {
        for (int i = 0; i < p->pfd_count; ++i)
            polled[i] = next[i];
        return poll(polled, static_cast<nfds_t>(p->pfd_count), 0);
    }

    bool pollout_requested(raw_port* p) const { return p->pfd_count == 1 && (next[0].events & POLLOUT); }

    // The next scan reports the bytes that the kernel dropped for the port,
    // in one line; the scan after it, nothing.
    void expect_loss_reported_once(raw_port* p, unsigned bytes_lost)
    {
        stderr_capture err;
        scan_cycle(self);
        scan_cycle(self);
        EXPECT_EQ(err.take(), std::string("midi_in: port ") + p->name + ": " + std::to_string(bytes_lost) +
                                  " byte(s) of input lost, the device's buffer was full\n");
    }

    // Queues the events at offset 0 of the cycle that starts at
    // due - 2 * nframes, so that they are due at frame `due`.
    void queue_playback(raw_port* p, uint64_t due, const std::vector<bytes>& events)
    {
        jack_sim::clear(p->jack_port);
        const jack_nframes_t start = static_cast<jack_nframes_t>(due - nframes);
        jack_sim::set_cycle(start, nframes, start);
        for (const auto& e : events)
            jack_sim::put_event(p->jack_port, 0, e);
        jack_process(&self->streams[1], nframes);
        jack_sim::clear(p->jack_port);
    }

    // A fresh playback port made writable: descriptors fetched, a poll that
    // reports POLLOUT, as every new port begins.
    void make_ready(output_port* p, uint64_t now)
    {
        ASSERT_EQ(pass(&p->head, now), 1);
        ASSERT_EQ(p->head.pfd_count, 1);
        next[0].events |= POLLOUT;
        ASSERT_EQ(poll_port(&p->head), 1);
        ASSERT_EQ(pass(&p->head, now), 1);
        ASSERT_EQ(p->head.ready, 1);
    }

    static substream_id out_id(int subdevice = 0) { return {0, 0, 1, subdevice}; }
    static substream_id in_id(int subdevice = 0) { return {0, 0, 0, subdevice}; }
};

TEST_F(DeviceHooks, new_playback_port_fetches_descriptors_and_writes_after_pollout)
{
    open(0, 1);
    output_port* p = out();
    queue_playback(&p->head, 1000, {{0x90, 0x3C, 0x64}});
    EXPECT_EQ(pass(&p->head, 1000), 1);
    EXPECT_EQ(p->head.pfd_count, 1);
    EXPECT_TRUE(pollout_requested(&p->head));
    EXPECT_EQ(p->due_bytes, 3);
    EXPECT_TRUE(alsa_raw_sim::writes(out_id()).empty()) << "nothing is written before a poll says it may be";
    ASSERT_EQ(poll_port(&p->head), 1);
    EXPECT_EQ(pass(&p->head, 1001), 1);
    EXPECT_EQ(alsa_raw_sim::writes(out_id()), (std::vector<bytes>{{0x90, 0x3C, 0x64}}));
    EXPECT_FALSE(pollout_requested(&p->head)) << "nothing left to write";
}

TEST_F(DeviceHooks, playback_chunk_goes_out_in_the_first_pass_at_its_time)
{
    open(0, 1);
    output_port* p = out();
    make_ready(p, 500);
    queue_playback(&p->head, 1000, {{0x90, 0x3C, 0x64}});

    info.has_next_due = false;
    EXPECT_EQ(pass(&p->head, 999), 1);
    EXPECT_TRUE(alsa_raw_sim::writes(out_id()).empty());
    EXPECT_TRUE(info.has_next_due);
    EXPECT_EQ(info.next_due, 1000u);
    EXPECT_FALSE(pollout_requested(&p->head));

    // An earlier due time of another port stands; a later one is lowered.
    info.has_next_due = true;
    info.next_due = 990;
    pass(&p->head, 999);
    EXPECT_EQ(info.next_due, 990u);
    info.next_due = 1200;
    pass(&p->head, 999);
    EXPECT_EQ(info.next_due, 1000u);

    info.has_next_due = false;
    EXPECT_EQ(pass(&p->head, 1000), 1);
    EXPECT_EQ(alsa_raw_sim::writes(out_id()), (std::vector<bytes>{{0x90, 0x3C, 0x64}}));
    EXPECT_FALSE(info.has_next_due);
}

TEST_F(DeviceHooks, chunks_due_together_go_out_in_one_write)
{
    open(0, 1);
    output_port* p = out();
    make_ready(p, 500);
    queue_playback(&p->head, 1000, {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}});
    queue_playback(&p->head, 1001, {{0xC0, 0x05}});
    queue_playback(&p->head, 1300, {{0xF8}});
    EXPECT_EQ(pass(&p->head, 1010), 1);
    EXPECT_EQ(alsa_raw_sim::writes(out_id()), (std::vector<bytes>{{0x90, 0x3C, 0x64, 0x3E, 0x64, 0xC0, 0x05}}));
    EXPECT_EQ(p->pending.time, 1300u);
    // Also a port that wrote offers its next chunk, so that the thread
    // wakes for it instead of waiting for the next cycle.
    EXPECT_TRUE(info.has_next_due);
    EXPECT_EQ(info.next_due, 1300u);
}

TEST_F(DeviceHooks, device_taking_part_of_a_write_or_none_gets_the_rest_after_pollout)
{
    open(0, 1);
    output_port* p = out();
    make_ready(p, 500);
    alsa_raw_sim::set_output_room(out_id(), 2);
    queue_playback(&p->head, 1000, {{0x90, 0x3C, 0x64}, {0xC0, 0x05}});
    stderr_capture err;

    EXPECT_EQ(pass(&p->head, 1000), 1);
    EXPECT_EQ(p->due_bytes, 3);
    EXPECT_TRUE(pollout_requested(&p->head));
    // The device is full now: -EAGAIN is no failure, it only clears ready.
    EXPECT_EQ(pass(&p->head, 1001), 1);
    EXPECT_EQ(p->head.ready, 0);
    EXPECT_EQ(p->due_bytes, 3);
    EXPECT_TRUE(pollout_requested(&p->head));
    EXPECT_EQ(poll_port(&p->head), 0) << "a full device does not report POLLOUT";
    EXPECT_EQ(pass(&p->head, 1002), 1);
    EXPECT_EQ(alsa_raw_sim::writes(out_id()).size(), 1u) << "no write is tried while not ready";

    alsa_raw_sim::set_output_room(out_id(), 100);
    ASSERT_EQ(poll_port(&p->head), 1);
    EXPECT_EQ(pass(&p->head, 1003), 1);
    EXPECT_EQ(alsa_raw_sim::writes(out_id()), (std::vector<bytes>{{0x90, 0x3C}, {0x64, 0xC0, 0x05}}));
    EXPECT_EQ(p->due_bytes, 0);
    EXPECT_FALSE(pollout_requested(&p->head));
    EXPECT_EQ(err.take(), "");
}

TEST_F(DeviceHooks, due_bytes_wrapping_the_ring_end_go_out_in_two_writes_in_order)
{
    open(0, 1);
    output_port* p = out();
    make_ready(p, 500);
    // The process thread's write position (and the thread's read position)
    // 2 bytes before the end of byte_ring.
    const size_t to_end = p->head.byte_ring->size - 2;
    const std::vector<char> filler(to_end);
    jack_ringbuffer_write(p->head.byte_ring, filler.data(), to_end);
    jack_ringbuffer_read_advance(p->head.byte_ring, to_end);
    queue_playback(&p->head, 1000, {{0x90, 0x3C, 0x64}});
    pass(&p->head, 1000);
    EXPECT_TRUE(pollout_requested(&p->head));
    pass(&p->head, 1001);
    EXPECT_EQ(alsa_raw_sim::writes(out_id()), (std::vector<bytes>{{0x90, 0x3C}, {0x64}}));
}

// A device that takes nothing while more chunks fall due than the port
// keeps runs for: every chunk is still taken out of header_ring (so its
// rings keep their room, and nothing is dropped while byte_ring holds the
// backlog). Once it has been stalled and takes bytes again, the whole
// backlog, more than a second old, is dropped and counted chunk by chunk,
// a note-off in it goes out, and a fresh note after it.
TEST_F(DeviceHooks, backlog_beyond_the_runs_kept_is_collected_and_dropped_by_age_after_a_stall)
{
    open(0, 1);
    output_port* p = out();
    make_ready(p, 500);
    alsa_raw_sim::set_output_room(out_id(), 0);
    alsa_raw_sim::set_output_stuck(out_id(), true);
    const int rounds = 10, per_round = 1000;
    uint64_t due = 1000;
    for (int r = 0; r < rounds; ++r, due += nframes) {
        std::vector<bytes> events;
        for (int i = 0; i < per_round; ++i) {
            const int n = r * per_round + i;
            events.push_back({0x90, static_cast<unsigned char>(n % 128), static_cast<unsigned char>(1 + n % 100)});
        }
        if (r == 5)
            events[500] = {0x80, 0x3C, 0x40};
        queue_playback(&p->head, due, events);
        pass(&p->head, due);
        ASSERT_EQ(jack_ringbuffer_read_space(p->head.header_ring), 0u) << "round " << r;
    }
    EXPECT_EQ(p->queue_drops, 0u);
    EXPECT_LT(p->due_count, due_chunk_slots);
    EXPECT_TRUE(alsa_raw_sim::writes(out_id()).empty());

    // Found stalled, a second of frames later.
    info.sample_rate = 48000;
    p->blocked_since_ns = 1;
    const uint64_t later = due + 48000 + 1;
    pass(&p->head, later);
    ASSERT_EQ(stalled_load(p), 1);
    queue_playback(&p->head, later, {{0x90, 0x3E, 0x64}});
    alsa_raw_sim::set_output_stuck(out_id(), false);
    for (uint64_t now = later; now < later + 20; ++now) {
        poll_port(&p->head);
        pass(&p->head, now);
    }
    bytes sent;
    for (const bytes& w : alsa_raw_sim::writes(out_id()))
        sent.insert(sent.end(), w.begin(), w.end());
    // The note-off stands in a run of joined chunks, which goes out whole;
    // of all else only the fresh note, with the status that the dropped
    // notes carried.
    ASSERT_GE(sent.size(), 6u) << testing::PrintToString(sent);
    EXPECT_EQ(bytes(sent.end() - 3, sent.end()), (bytes{0x90, 0x3E, 0x64})) << testing::PrintToString(sent);
    const bytes note_off{0x80, 0x3C, 0x40};
    EXPECT_NE(std::search(sent.begin(), sent.end(), note_off.begin(), note_off.end()), sent.end())
        << "the note-off went out";
    EXPECT_LT(sent.size(), 200u) << "little of the backlog went out";
    EXPECT_GT(p->queue_drops + 100, static_cast<unsigned>(rounds * per_round));
    EXPECT_EQ(p->due_bytes, 0);
}

TEST_F(DeviceHooks, chunk_queued_in_the_last_period_before_the_frame_counter_wraps_still_goes_out)
{
    open(0, 1);
    output_port* p = out();
    make_ready(p, 0xFFFFFE00u);
    const uint64_t due = UINT64_C(0xFFFFFF00) + nframes + 16; // past 2^32, not folded
    queue_playback(&p->head, due, {{0x90, 0x3C, 0x64}});
    ASSERT_EQ(p->pending.time, 0u);
    info.has_next_due = false;
    pass(&p->head, 0xFFFFFFF0u);
    EXPECT_TRUE(alsa_raw_sim::writes(out_id()).empty());
    ASSERT_TRUE(info.has_next_due);
    EXPECT_EQ(midi_wait_ns(true, info.next_due, 0xFFFFFFF0u, 48000), 32 * UINT64_C(1000000000) / 48000);
    // The clock has wrapped: jack_frame_time() gives a small number again.
    pass(&p->head, 15);
    EXPECT_TRUE(alsa_raw_sim::writes(out_id()).empty());
    pass(&p->head, 16);
    EXPECT_EQ(alsa_raw_sim::writes(out_id()), (std::vector<bytes>{{0x90, 0x3C, 0x64}}));
}

// Chunks left pending across a stop of the backend (a freewheel export, say)
// go out when it starts again, however far the frame counter ran meanwhile.
TEST_F(DeviceHooks, chunk_left_pending_across_a_long_stop_goes_out_at_once)
{
    const uint64_t due = 1000;
    struct stale_case {
        const char* name;
        uint64_t now;
    };
    const stale_case cases[] = {
        {"an hour later", due + UINT64_C(3600) * 48000},
        {"over half the counter later", due + (UINT64_C(1) << 31) + 100},
        {"a minute short of a whole turn", due + (UINT64_C(1) << 32) - UINT64_C(60) * 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(0, 1);
        output_port* p = out();
        make_ready(p, 500);
        queue_playback(&p->head, due, {{0x90, 0x3C, 0x64}});
        pass(&p->head, due - 10);
        ASSERT_EQ(p->pending.time, due);
        EXPECT_EQ(pass(&p->head, static_cast<uint32_t>(c.now)), 1);
        EXPECT_EQ(alsa_raw_sim::writes(out_id()), (std::vector<bytes>{{0x90, 0x3C, 0x64}}));
        destroy();
    }
}

TEST_F(DeviceHooks, capture_read_is_recorded_with_the_frame_time_before_it)
{
    open(1, 0);
    input_port* p = in();
    alsa_raw_sim::queue_input(in_id(), {0x90, 0x3C, 0x64, 0x3E, 0x64});
    EXPECT_EQ(pass(&p->head, 1990), 1);
    EXPECT_EQ(p->head.pfd_count, 1) << "a new port only fetches its descriptors";
    EXPECT_EQ(alsa_raw_sim::input_pending(in_id()), 5u);
    ASSERT_EQ(poll_port(&p->head), 1);
    EXPECT_EQ(pass(&p->head, 2000), 1);
    EXPECT_EQ(p->head.ready, 0);
    event_header h;
    ASSERT_EQ(jack_ringbuffer_read(p->head.header_ring, reinterpret_cast<char*>(&h), sizeof h), sizeof h);
    EXPECT_EQ(h.time, 2000u);
    EXPECT_EQ(h.size, 5u);
    EXPECT_EQ(h.overruns, 0u);
    EXPECT_EQ(jack_ringbuffer_read_space(p->head.byte_ring), 5u);
    // Nothing more to read: the poll stays quiet and a pass records nothing.
    EXPECT_EQ(poll_port(&p->head), 0);
    EXPECT_EQ(pass(&p->head, 2010), 1);
    EXPECT_EQ(jack_ringbuffer_read_space(p->head.header_ring), 0u);
}

// Where the kernel stamps input, each run of bytes is recorded at the frame
// the kernel received it, also runs that the library held back from an
// earlier read; where it refuses the mode, at the frame time before the read.
TEST_F(DeviceHooks, capture_chunks_carry_the_kernels_receive_frames_where_it_stamps)
{
    struct mode_case {
        const char* name;
        bool supported;
        int params_refused; // snd_rawmidi_params calls that fail
        bool stamping;
        size_t buffer;
    };
    const mode_case cases[] = {
        // The scan first gives the buffer room for the longest message.
        {"stamps in a larger buffer", true, 0, true, size_t(capture_message_bytes) * 11},
        {"longest message's buffer refused, stamps in a larger one", true, 1, true, 4096 * 11},
        {"larger buffer refused: stamps in the old one", true, 2, true, 4096},
        {"parameters refused", true, 3, false, 4096},
        {"kernel without stamps", false, 0, false, size_t(capture_message_bytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t t0 = jack_sim::monotonic_ns() - 100000000;
        const jack_nframes_t f0 = 10000;
        open(1, 0, [&] {
            alsa_raw_sim::set_stamps_supported(c.supported);
            if (c.params_refused)
                alsa_raw_sim::inject(alsa_raw_sim::rawmidi_params, {-1, -1, -1, -1}, -EINVAL, c.params_refused);
            jack_sim::run_clock(f0, t0, 280000);
        });
        input_port* p = in();
        EXPECT_EQ(alsa_raw_sim::stamping(in_id()), c.stamping);
        EXPECT_EQ(alsa_raw_sim::buffer_size(in_id()), c.buffer);
        EXPECT_EQ(p->kernel_stamps, c.stamping ? 1 : 0);

        alsa_raw_sim::queue_input(in_id(), {0x90, 0x3C, 0x64}, mid_frame(t0, 400));
        alsa_raw_sim::queue_input(in_id(), {0x80, 0x3C, 0x00}, mid_frame(t0, 900));
        pass(&p->head, f0 + 1000);
        ASSERT_EQ(poll_port(&p->head), 1);
        EXPECT_EQ(pass(&p->head, f0 + 1000), 1);
        std::vector<event_header> chunks;
        event_header h;
        while (jack_ringbuffer_read(p->head.header_ring, reinterpret_cast<char*>(&h), sizeof h) == sizeof h)
            chunks.push_back(h);
        if (c.stamping) {
            // Both runs in one pass: the library keeps the second where no
            // poll sees it.
            ASSERT_EQ(chunks.size(), 2u);
            EXPECT_EQ(chunks[0].time, f0 + 400);
            EXPECT_EQ(chunks[1].time, f0 + 900);
            EXPECT_EQ(chunks[0].size + chunks[1].size, 6u);
        } else {
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(chunks[0].time, f0 + 1000);
            EXPECT_EQ(chunks[0].size, 6u);
        }
        destroy();
    }
}

// A stamp from before the cycle lands one period after it, not on the
// cycle's last frame; and chunk times never go down, even when the clock
// offset measured in a later pass puts a run before the last one.
TEST_F(DeviceHooks, stamped_capture_lands_a_period_late_and_in_order)
{
    const int64_t t0 = jack_sim::monotonic_ns() - 100000000;
    const jack_nframes_t f0 = 0xFFFFFE00u; // the frame counter wraps below
    open(1, 0, [&] {
        alsa_raw_sim::set_stamps_supported(true);
        jack_sim::run_clock(f0, t0, -255000);
    });
    input_port* p = in();
    jack_port_t* jp = p->head.jack_port;
    pass(&p->head, f0);
    alsa_raw_sim::queue_input(in_id(), {0x90, 0x3C, 0x64}, mid_frame(t0, 480));
    ASSERT_EQ(poll_port(&p->head), 1);
    pass(&p->head, static_cast<jack_nframes_t>(f0 + 700));
    alsa_raw_sim::queue_input(in_id(), {0x90, 0x3E, 0x64}, mid_frame(t0, 470));
    ASSERT_EQ(poll_port(&p->head), 1);
    pass(&p->head, static_cast<jack_nframes_t>(f0 + 710));
    // The cycle starts at f0 + 600, past the wrap: the first note was
    // received 120 frames before it, so it lands at 256 - 120.
    cycle(static_cast<jack_nframes_t>(f0 + 600));
    const std::vector<jack_sim::event> expected = {{136, {0x90, 0x3C, 0x64}}, {136, {0x90, 0x3E, 0x64}}};
    EXPECT_EQ(jack_sim::events(jp), expected);
}

// Full rings: the device is not read, and its bytes wait in the kernel's
// buffer; nothing is lost, so the message that the full rings cut in two
// comes out whole once there is room.
TEST_F(DeviceHooks, passes_without_room_leave_the_bytes_in_the_kernel_and_the_message_whole)
{
    open(1, 0);
    input_port* p = in();
    jack_port_t* jp = p->head.jack_port;
    alsa_raw_sim::queue_input(in_id(), {0x90, 0x3C});
    pass(&p->head, 100);
    poll_port(&p->head);
    pass(&p->head, 110);
    cycle(256); // the unpacker now holds 0x90 0x3C

    // header_ring full: the ready device is not read three times.
    const std::vector<char> filler(jack_ringbuffer_write_space(p->head.header_ring));
    jack_ringbuffer_write(p->head.header_ring, filler.data(), filler.size());
    alsa_raw_sim::queue_input(in_id(), {0x64, 0x90, 0x40, 0x64});
    ASSERT_EQ(poll_port(&p->head), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pass(&p->head, 300 + i), 1);
        EXPECT_EQ(p->head.pfd_count, 0) << "the port leaves the poll set while it has no room";
        EXPECT_EQ(p->head.ready, 1);
    }
    EXPECT_EQ(alsa_raw_sim::input_pending(in_id()), 4u);

    jack_ringbuffer_read_advance(p->head.header_ring, filler.size());
    EXPECT_EQ(pass(&p->head, 400), 1);
    EXPECT_EQ(p->head.pfd_count, 1) << "descriptors fetched afresh after the read";
    event_header h;
    ASSERT_EQ(jack_ringbuffer_peek(p->head.header_ring, reinterpret_cast<char*>(&h), sizeof h), sizeof h);
    EXPECT_EQ(h.overruns, 0u);
    EXPECT_EQ(h.size, 4u);
    cycle(512);
    const std::vector<jack_sim::event> expected = {{144, {0x90, 0x3C, 0x64}}, {144, {0x90, 0x40, 0x64}}};
    EXPECT_EQ(jack_sim::events(jp), expected);
}

// Bytes that the kernel lost because its input buffer was full: the reads
// stop at the gap and the chunk after it resets the unpacker, so a dump with
// a hole in it never comes out, and what follows the gap is framed afresh.
TEST_F(DeviceHooks, input_lost_in_the_kernel_is_never_joined_across)
{
    open(1, 0);
    input_port* p = in();
    jack_port_t* jp = p->head.jack_port;
    bytes head(101, 0x11);
    head[0] = 0xF0;
    alsa_raw_sim::queue_input(in_id(), head);
    alsa_raw_sim::overflow_input(in_id(), 500);
    pass(&p->head, 100);
    poll_port(&p->head);
    EXPECT_EQ(pass(&p->head, 200), 1);
    // What arrives once the buffer has room again comes after the gap.
    bytes tail(100, 0x22);
    tail.insert(tail.end(), {0xF7, 0x90, 0x3C, 0x64});
    alsa_raw_sim::queue_input(in_id(), tail);
    poll_port(&p->head);
    EXPECT_EQ(pass(&p->head, 210), 1);
    std::vector<uint32_t> sizes, overruns;
    event_header h;
    jack_ringbuffer_data_t vec[2];
    jack_ringbuffer_get_read_vector(p->head.header_ring, vec);
    for (size_t at = 0; at + sizeof h <= vec[0].len; at += sizeof h) {
        std::memcpy(&h, vec[0].buf + at, sizeof h);
        sizes.push_back(h.size);
        overruns.push_back(h.overruns);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{101, 104}));
    EXPECT_EQ(overruns, (std::vector<uint32_t>{0, 1}));
    cycle(256);
    EXPECT_EQ(jack_sim::events(jp), (std::vector<jack_sim::event>{{210, {0x90, 0x3C, 0x64}}}));
    expect_loss_reported_once(&p->head, 500);
}

// The same with kernel stamps, where the kernel's buffer holds frames and
// the gap is found by time: what the buffer held when the loss was seen
// comes before it, and the first run received after it resets the unpacker.
TEST_F(DeviceHooks, stamped_input_lost_in_the_kernel_is_never_joined_across)
{
    const int64_t t0 = jack_sim::monotonic_ns() - 100000000;
    open(1, 0, [&] {
        alsa_raw_sim::set_stamps_supported(true);
        jack_sim::run_clock(0, t0, 0);
    });
    input_port* p = in();
    ASSERT_EQ(p->kernel_stamps, 1);
    bytes head(101, 0x11);
    head[0] = 0xF0;
    alsa_raw_sim::queue_input(in_id(), head, jack_sim::monotonic_ns() - 1000000);
    alsa_raw_sim::overflow_input(in_id(), 500);
    pass(&p->head, 100);
    poll_port(&p->head);
    EXPECT_EQ(pass(&p->head, 200), 1);
    EXPECT_NE(p->stamped_gap_ns, 0u);
    bytes tail(100, 0x22);
    tail.insert(tail.end(), {0xF7, 0x90, 0x3C, 0x64});
    alsa_raw_sim::queue_input(in_id(), tail, jack_sim::monotonic_ns());
    poll_port(&p->head);
    EXPECT_EQ(pass(&p->head, 210), 1);
    EXPECT_EQ(p->stamped_gap_ns, 0u);
    std::vector<uint32_t> sizes, overruns;
    event_header h;
    while (jack_ringbuffer_read(p->head.header_ring, reinterpret_cast<char*>(&h), sizeof h) == sizeof h) {
        sizes.push_back(h.size);
        overruns.push_back(h.overruns);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{101, 104}));
    EXPECT_EQ(overruns, (std::vector<uint32_t>{0, 1}));
    expect_loss_reported_once(&p->head, 500);
}

// Every way a port is given up, with its message or none.
TEST_F(DeviceHooks, failing_device_gives_the_port_up)
{
    struct failure_case {
        const char* name;
        int is_output;
        std::function<void()> fault;
        std::string message;
    };
    const failure_case cases[] = {
        {"read error", 0, [] { alsa_raw_sim::inject(alsa_raw_sim::rawmidi_read, in_id(), -EIO); },
         "midi_in: reading from port in-hw-0-0-0-Port-0 failed: Input/output error\n"},
        {"write error", 1, [] { alsa_raw_sim::inject(alsa_raw_sim::rawmidi_write, out_id(), -EIO); },
         "midi_out: writing to port out-hw-0-0-0-Port-0 failed: Input/output error\n"},
        {"capture POLLERR", 0, [] { alsa_raw_sim::set_poll_error(in_id(), true); }, ""},
        {"playback POLLERR", 1, [] { alsa_raw_sim::set_poll_error(out_id(), true); }, ""},
        {"unplugged capture", 0, [] { alsa_raw_sim::remove_card(0); }, ""},
        {"unplugged playback", 1, [] { alsa_raw_sim::remove_card(0); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(1, 1);
        raw_port* p = port(c.is_output);
        if (c.is_output) {
            make_ready(out(), 500);
            queue_playback(p, 1000, {{0x90, 0x3C, 0x64}});
        } else {
            alsa_raw_sim::queue_input(in_id(), {0xF8});
            pass(p, 500);
            poll_port(p);
        }
        c.fault();
        poll_port(p);
        stderr_capture err;
        EXPECT_EQ(pass(p, 1000), 0);
        EXPECT_EQ(err.take(), c.message);
        destroy();
    }
}

} // namespace
