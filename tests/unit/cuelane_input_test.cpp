// Sequencer to JACK: each captured event's frame one period after its
// arrival, held messages in early_ring and their frames in the next cycle,
// the frame counter's wrap, a full early_ring, the note-on rewrite, events
// of unknown sources and an input overflow. Runs on the test's main thread
// as the process thread.
#include "cuelane_fixture.h"

#include <cerrno>

using namespace cuelane_test;

namespace {

using bytes = std::vector<unsigned char>;
using events = std::vector<jack_sim::event>;

struct input : backend_test {
    jack_port_t* out = nullptr;

    void SetUp() override { set_up(4096); }

    void set_up(size_t buffer_capacity)
    {
        backend_test::SetUp();
        jack_sim::set_buffer_capacity(buffer_capacity);
        alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
        start_backend();
        out = jack_sim::find("in-20-0-Keys");
        ASSERT_TRUE(out);
    }

    // The shared snapshot: rate 48000, 256 frames, cycle_start 1000,
    // frame_now 1010, queue time 2000000000 ns.
    events first_cycle(const std::vector<std::pair<int64_t, bytes>>& arrivals,
                       jack_nframes_t cycle_start = 1000, jack_nframes_t frame_now = 1010)
    {
        for (const auto& [stamp, b] : arrivals)
            alsa_seq_sim::deliver(addr(20, 0), b, stamp);
        alsa_seq_sim::set_queue_time(2000000000);
        cycle(cycle_start, 256, frame_now);
        return jack_sim::events(out);
    }

    events next_cycle(jack_nframes_t cycle_start = 1256)
    {
        cycle(cycle_start, 256, cycle_start);
        return jack_sim::events(out);
    }
};

TEST_F(input, each_event_lands_one_period_after_its_arrival)
{
    struct {
        const char* what;
        int64_t stamp;
        events now, next;
    } cases[] = {
        // 240 frames old: 10 + 256 - 240 = 26.
        {"arrived before the cycle began", 1995000000, {{26, {0x90, 60, 100}}}, {}},
        // 480 frames old: -214, so at the first frame.
        {"arrived more than a cycle before", 1990000000, {{0, {0x90, 60, 100}}}, {}},
        // Age -4 (-4.8 truncated): offset 270, held with due frame 1270.
        {"stamped after the snapshot", 2000100000, {}, {{14, {0x90, 60, 100}}}},
        // Age 0: offset 266, due frame 1266.
        {"stamped at the snapshot", 2000000000, {}, {{10, {0x90, 60, 100}}}},
        // Due frame 1746 lies beyond the next cycle: its last frame.
        {"due after the next cycle", 2010000000, {}, {{255, {0x90, 60, 100}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(first_cycle({{c.stamp, {0x90, 60, 100}}}), c.now);
        EXPECT_EQ(next_cycle(), c.next);
        EXPECT_EQ(next_cycle(1512), events{});
    }
}

TEST_F(input, the_frame_counter_wrap_between_cycle_start_and_the_snapshot_keeps_the_offset)
{
    // frame_now - cycle_start is 10 modulo 2^32.
    EXPECT_EQ(first_cycle({{1995000000, {0xB0, 1, 2}}}, 4294967290u, 4),
              (events{{26, {0xB0, 1, 2}}}));
}

TEST_F(input, a_snapshot_a_little_before_the_cycle_start_keeps_the_offset)
{
    // JACK's frame estimate 10 frames before the cycle's start: -10 + 256 - 240.
    EXPECT_EQ(first_cycle({{1995000000, {0xB0, 1, 2}}}, 1000, 990), (events{{6, {0xB0, 1, 2}}}));
}

TEST_F(input, a_held_message_whose_cycle_was_missed_goes_out_at_the_first_frame)
{
    EXPECT_EQ(first_cycle({{2000000000, {0x90, 60, 100}}}), events{});
    EXPECT_EQ(next_cycle(2000), (events{{0, {0x90, 60, 100}}}));
}

TEST_F(input, messages_placed_by_two_snapshots_that_disagree_keep_their_order)
{
    // Held from the first cycle: due frame 1270, frame 14 of the next.
    EXPECT_EQ(first_cycle({{2000100000, {0x90, 60, 100}}}), events{});
    // It arrived first, but the next cycle's snapshot (about ten frames
    // ahead of the first's) puts it at frame 10 - before the held one.
    alsa_seq_sim::deliver(addr(20, 0), {0x90, 61, 100}, 2000200000);
    alsa_seq_sim::set_queue_time(2005533333);
    cycle(1256, 256, 1266);
    EXPECT_EQ(jack_sim::events(out), (events{{14, {0x90, 60, 100}}, {14, {0x90, 61, 100}}}));
}

TEST_F(input, held_messages_whose_stamps_go_down_keep_their_arrival_order)
{
    // Both arrive after the snapshot and are held, the first due at frame
    // 1270 and the second, stamped earlier, at 1266: in the next cycle the
    // second goes out at the first one's frame, after it. The simulated
    // buffer, like JACK's, refuses an event earlier than the last one.
    EXPECT_EQ(first_cycle({{2000100000, {0x90, 60, 100}}, {2000000000, {0x90, 61, 100}}}), events{});
    EXPECT_EQ(next_cycle(), (events{{14, {0x90, 60, 100}}, {14, {0x90, 61, 100}}}));
}

TEST_F(input, a_full_early_ring_sends_its_oldest_messages_at_the_last_frame_and_keeps_the_order)
{
    // Room in the JACK buffer for all that the ring held.
    TearDown();
    b = nullptr;
    set_up(65536);
    // Fifteen held SysEx messages of 1012 bytes and one of 1000 take
    // 16372 of the ring's 16383 bytes; a 3-byte message needs 15. The
    // oldest held one goes out at the last frame at once to make room, the
    // note that did not fit is held behind the others.
    std::vector<std::pair<int64_t, bytes>> arrivals;
    for (int i = 0; i < 16; ++i) {
        bytes sysex(i < 15 ? 1012 : 1000, static_cast<unsigned char>(i));
        sysex.front() = 0xF0;
        sysex.back() = 0xF7;
        arrivals.push_back({2000000000, sysex});
    }
    arrivals.push_back({2000000000, {0x90, 60, 100}});
    events now = first_cycle(arrivals);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].time, 255u);
    EXPECT_EQ(now[0].bytes[1], 0);
    events next = next_cycle();
    ASSERT_EQ(next.size(), 16u);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(next[i].time, 10u);
        EXPECT_EQ(next[i].bytes[1], i + 1);
    }
    EXPECT_EQ(next[15], (jack_sim::event{10, {0x90, 60, 100}}));
}

TEST_F(input, a_burst_beyond_what_early_ring_holds_comes_out_complete_and_in_order)
{
    TearDown();
    b = nullptr;
    set_up(65536);
    // 800 numbered SysEx messages of 20 bytes, all after the snapshot: the
    // ring holds 511 of them.
    constexpr int n = 800;
    std::vector<std::pair<int64_t, bytes>> arrivals;
    for (int i = 0; i < n; ++i) {
        bytes sysex(20, 0x55);
        sysex.front() = 0xF0;
        sysex[1] = static_cast<unsigned char>(i >> 7);
        sysex[2] = static_cast<unsigned char>(i & 0x7F);
        sysex.back() = 0xF7;
        arrivals.push_back({2000000000 + i, sysex});
    }
    events all = first_cycle(arrivals);
    events next = next_cycle();
    all.insert(all.end(), next.begin(), next.end());
    ASSERT_EQ(all.size(), size_t(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ((all[i].bytes[1] << 7) | all[i].bytes[2], i);
}

TEST_F(input, only_a_note_on_of_the_first_channel_with_velocity_0_becomes_a_note_off)
{
    struct {
        bytes in, out;
    } cases[] = {
        {{0x90, 0x3C, 0x00}, {0x80, 0x3C, 0x40}},
        {{0x90, 0x3C, 0x01}, {0x90, 0x3C, 0x01}},
        {{0x91, 0x3C, 0x00}, {0x91, 0x3C, 0x00}},
        {{0x9F, 0x3C, 0x00}, {0x9F, 0x3C, 0x00}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_cycle({{1995000000, c.in}}), (events{{26, c.out}}));
}

TEST_F(input, events_of_a_source_without_a_capture_port_are_ignored)
{
    alsa_seq_sim::add_port(25, 0, "Stranger", SND_SEQ_PORT_CAP_READ);
    alsa_seq_sim::connect(addr(25, 0), addr(own(), 0));
    for (int i = 0; i < 3; ++i)
        alsa_seq_sim::deliver(addr(25, 0), {0x90, 60, 100}, 1995000000);
    EXPECT_EQ(first_cycle({{1995000000, {0xF8}}}), (events{{26, {0xF8}}}));
    EXPECT_EQ(alsa_seq_sim::input_pending(own()), 0u);
}

TEST_F(input, reading_goes_on_after_an_input_overflow)
{
    alsa_seq_sim::deliver(addr(20, 0), {0x90, 59, 100}, 1995000000);
    alsa_seq_sim::overflow_input(own());
    // What arrived after the kernel dropped its input still arrives.
    EXPECT_EQ(first_cycle({{1995000000, {0x90, 60, 100}}}), (events{{26, {0x90, 60, 100}}}));
    EXPECT_EQ(b->read(b, 256), -EAGAIN);
}

TEST_F(input, the_capture_buffer_is_cleared_every_cycle_and_a_dead_port_still_gets_its_cycles_events)
{
    EXPECT_EQ(first_cycle({{1995000000, {0xF8}}}), (events{{26, {0xF8}}}));
    EXPECT_EQ(next_cycle(), events{});
    // The exit is read after the event in the same cycle: the event still
    // lands, and the port goes in the next walk.
    alsa_seq_sim::deliver(addr(20, 0), {0xFA}, 2000000000 - 5000000);
    alsa_seq_sim::remove_port(20, 0);
    alsa_seq_sim::set_queue_time(2000000000);
    cycle(1000, 256, 1010);
    EXPECT_EQ(jack_sim::events(out), (events{{26, {0xFA}}}));
    EXPECT_TRUE(cycles_until([] { return !registered("in-20-0-Keys"); }));
}

} // namespace
