// Module tests of cuelane/seq_process.cpp, sequencer to JACK: each captured
// event's frame one period after its arrival, held messages in early_ring and
// their frames in the next cycle, the frame counter's wrap, a full
// early_ring, the note-on rewrite, events of unknown sources, an input
// overflow and a SysEx in pieces cut by an overflow, a stop or a start.
// Runs on the test's main thread as the process thread.
#include "cuelane_fixture.h"

#include <cerrno>

using namespace cuelane_test;

namespace {

using bytes = std::vector<unsigned char>;
using events = std::vector<jack_sim::event>;

struct input : backend_test {
    jack_port_t* out = nullptr;

    void SetUp() override { set_up(4096); }

    // A fresh backend over JACK buffers of buffer_capacity bytes.
    void set_up(size_t buffer_capacity)
    {
        fresh([&] {
            jack_sim::set_buffer_capacity(buffer_capacity);
            alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
        });
        attach_and_start();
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
        events now, next, after;
    } cases[] = {
        // 240 frames old: 10 + 256 - 240 = 26.
        {"arrived before the cycle began", 1995000000, {{26, {0x90, 60, 100}}}, {}, {}},
        // 480 frames old: -214, so at the first frame.
        {"arrived more than a cycle before", 1990000000, {{0, {0x90, 60, 100}}}, {}, {}},
        // 10 frames old (208334 ns, 10.00003 frames): it arrived at the
        // cycle's first frame, so offset 256, one past this cycle's last
        // frame, where JACK would drop it: held, due frame 1256.
        {"arrived at the cycle's first frame", 1999791666, {}, {{0, {0x90, 60, 100}}}, {}},
        // 11 frames old (229167 ns): offset 255, this cycle's last frame.
        {"arrived a frame before the cycle's first frame", 1999770833, {{255, {0x90, 60, 100}}}, {}, {}},
        // Age -4 (-4.8 truncated): offset 270, held with due frame 1270.
        {"stamped after the snapshot", 2000100000, {}, {{14, {0x90, 60, 100}}}, {}},
        // Age 0: offset 266, due frame 1266.
        {"stamped at the snapshot", 2000000000, {}, {{10, {0x90, 60, 100}}}, {}},
        // Due frame 1746 lies beyond the next cycle: it waits for the
        // cycle after, which it falls in.
        {"due after the next cycle", 2010000000, {}, {}, {{234, {0x90, 60, 100}}}},
        // Age -47734 (-47734.00003 truncated): offset 48000, a second
        // ahead, so from no arrival: due at the next cycle's last frame,
        // not a second later.
        {"stamped a second after the snapshot", 2994458334, {}, {{255, {0x90, 60, 100}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(first_cycle({{c.stamp, {0x90, 60, 100}}}), c.now);
        EXPECT_EQ(next_cycle(), c.next);
        EXPECT_EQ(next_cycle(1512), c.after);
    }
}

TEST_F(input, the_frame_counter_wrap_between_cycle_start_and_the_snapshot_keeps_the_offset)
{
    // frame_now - cycle_start is 10 modulo 2^32.
    EXPECT_EQ(first_cycle({{1995000000, {0xB0, 1, 2}}}, 4294967290u, 4),
              (events{{26, {0xB0, 1, 2}}}));
}

TEST_F(input, a_stall_between_the_two_clock_readings_moves_no_message)
{
    // The frame clock reads 1010, the thread stalls 200 frames, the queue's
    // clock is read at frame 1210 (queue time 2 s). A note that arrived
    // then is due one period later, at frame 1466: frame 210 of the next
    // cycle, where a snapshot of 1010 and the late queue reading put it at
    // frame 10, 200 frames early. The pair is read again, closely.
    jack_sim::set_frame_readings({1010, 1210, 1210, 1212});
    EXPECT_EQ(first_cycle({{2000000000, {0x90, 60, 100}}}), events{});
    EXPECT_EQ(next_cycle(), (events{{211, {0x90, 60, 100}}}));
}

TEST_F(input, a_frame_clock_that_steps_back_between_two_readings_gives_the_later_one)
{
    // JACK's estimate corrected downwards between the two readings of each
    // pair (10 frames): the later reading, 1000, is the frame of the queue's
    // time, not a midpoint of a difference that wrapped around.
    jack_sim::set_frame_readings({1010, 1000, 1010, 1000, 1010, 1000});
    EXPECT_EQ(first_cycle({{2000000000, {0x90, 60, 100}}}), events{});
    EXPECT_EQ(next_cycle(), (events{{0, {0x90, 60, 100}}}));
}

TEST_F(input, a_snapshot_a_little_before_the_cycle_start_keeps_the_offset)
{
    // JACK's frame estimate 10 frames before the cycle's start: -10 + 256 - 240.
    EXPECT_EQ(first_cycle({{1995000000, {0xB0, 1, 2}}}, 1000, 990), (events{{6, {0xB0, 1, 2}}}));
}

// The frame now is taken up to the cycle's start (less a millisecond) only
// where JACK's estimate lags behind that by more than half a period and at
// least 5 ms. At 1024 frames half a period is 512 frames and 5 ms 240: an
// estimate 400 frames behind is left alone. An event stamped at the
// snapshot lands at -448 + 1024 = 576, not at -48 + 1024 = 976.
TEST_F(input, a_lag_of_jacks_estimate_between_5_ms_and_half_a_period_is_left_alone)
{
    alsa_seq_sim::deliver(addr(20, 0), {0x90, 60, 100}, 2000000000);
    alsa_seq_sim::set_queue_time(2000000000);
    cycle(10000, 1024, 10000 - 48 - 400);
    EXPECT_EQ(jack_sim::events(out), (events{{576, {0x90, 60, 100}}}));
}

TEST_F(input, a_held_message_whose_cycle_was_missed_goes_out_at_the_first_frame)
{
    EXPECT_EQ(first_cycle({{2000000000, {0x90, 60, 100}}}), events{});
    EXPECT_EQ(next_cycle(2000), (events{{0, {0x90, 60, 100}}}));
}

// Held with due frame 1266 when the frame clock steps back: a due frame a
// second or more after the cycle's start comes from no arrival and goes
// out at once, at the last frame; one less than a second ahead waits.
TEST_F(input, a_held_message_a_second_ahead_of_a_cycle_goes_out_at_its_last_frame)
{
    struct {
        const char* what;
        jack_nframes_t next_start;
        events next;
    } cases[] = {
        {"due exactly a second after the cycle's start", 1266u - 48000, {{255, {0x90, 60, 100}}}},
        {"due a frame less than a second after it", 1266u - 47999, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        EXPECT_EQ(first_cycle({{2000000000, {0x90, 60, 100}}}), events{});
        EXPECT_EQ(next_cycle(c.next_start), c.next);
    }
}

TEST_F(input, messages_placed_by_two_snapshots_that_disagree_keep_their_order)
{
    // Held from the first cycle: stamped 30 ms after the snapshot (age
    // -1440), due frame 2706.
    EXPECT_EQ(first_cycle({{2030000000, {0x90, 60, 100}}}), events{});
    // The next cycle comes after a pause, so that its snapshot stands
    // alone, and it lies half a millisecond ahead of the first's: the
    // second message, which arrived after the first, comes out at frame
    // 127 by it (age 139), before the held one at 146.
    alsa_seq_sim::deliver(addr(20, 0), {0x90, 61, 100}, 2030100000);
    alsa_seq_sim::set_queue_time(2033000000);
    cycle(2560, 256, 2570);
    EXPECT_EQ(jack_sim::events(out), (events{{146, {0x90, 60, 100}}, {146, {0x90, 61, 100}}}));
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

TEST_F(input, stamps_that_step_back_across_the_cycle_start_keep_the_arrival_order)
{
    // The kernel's stamps of one port can step back by up to about a
    // millisecond. The first note is stamped after the snapshot and held
    // for the next cycle; the second, stamped 0.2 to 0.9 ms earlier, would
    // belong to this cycle by its stamp, and once it went out ahead of the
    // first. It is held behind the first instead, as is a third that
    // arrives after it.
    for (int64_t back : {200000, 600000, 900000}) {
        SCOPED_TRACE(back);
        const int64_t first = 2000100000;
        EXPECT_EQ(first_cycle({{first, {0x90, 60, 100}},
                               {first - back, {0x80, 60, 64}},
                               {first - back - 100000, {0x90, 62, 100}}}),
                  events{});
        EXPECT_EQ(next_cycle(),
                  (events{{14, {0x90, 60, 100}}, {14, {0x80, 60, 64}}, {14, {0x90, 62, 100}}}));
        EXPECT_EQ(next_cycle(1512), events{});
    }
}

TEST_F(input, a_message_stamped_a_second_or_more_ahead_leaves_with_the_one_held_before_it)
{
    // Stamps this far ahead come from no arrival (the queue's clock stepped
    // back). The note-on, 0.9 s ahead, is due at frame 44466; the note-off
    // behind it, 1.5 s ahead, once waited 0.6 s more (frame 73266), and a
    // chain of such stamps held a port for as many seconds.
    EXPECT_EQ(first_cycle({{2900000000, {0x90, 60, 100}}, {3500000000, {0x80, 60, 64}}}), events{});
    events got;
    jack_nframes_t start = 1256;
    for (; got.empty() && start < 49000; start += 256)
        got = next_cycle(start);
    EXPECT_EQ(start - 256, 44264u);
    EXPECT_EQ(got, (events{{202, {0x90, 60, 100}}, {202, {0x80, 60, 64}}}));
}

TEST_F(input, a_message_held_by_a_late_snapshot_lands_at_its_frame_in_the_cycle_it_falls_in)
{
    // 1024-frame cycles from frame 10240; frame F is queue time 1 s + F
    // frames. The snapshot is read late in the first cycle, and the note
    // is due one period after its arrival, beyond the end of the next
    // cycle: it waits for the cycle its frame falls in, and one that
    // arrives after it waits behind it. A due frame a second ahead comes
    // from no arrival: it goes out in the next cycle.
    auto ns_at = [](int64_t frame) { return 1000000000 + frame * 1000000000 / 48000; };
    const jack_nframes_t start = 10240;
    struct {
        const char* what;
        jack_nframes_t snapshot; // frames into the first cycle
        int64_t arrival;         // frames from the first cycle's start
        jack_nframes_t lands_in; // cycles after the first
        jack_nframes_t frame;
    } cases[] = {
        // Due at 1100 + 1024, in the second cycle after.
        {"800 frames into the cycle, arrived 300 after the snapshot", 800, 1100, 2, 76},
        // Due at 5000 + 1024 (a frame later: the stamps' nanoseconds are
        // truncated), in the fifth cycle after.
        {"9895 frames into the cycle, as under xruns", 9895, 5000, 5, 905},
        {"a second ahead", 800, 800 + 48000, 1, 1023},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_up(4096);
        alsa_seq_sim::deliver(addr(20, 0), {0x90, 60, 100}, ns_at(start + c.arrival));
        alsa_seq_sim::set_queue_time(ns_at(start + c.snapshot));
        cycle(start, 1024, start + c.snapshot);
        EXPECT_EQ(jack_sim::events(out), events{});
        for (jack_nframes_t k = 1; k <= c.lands_in; ++k) {
            const jack_nframes_t cycle_start = start + k * 1024;
            if (k == 1)
                alsa_seq_sim::deliver(addr(20, 0), {0x90, 61, 100}, ns_at(cycle_start - 100));
            alsa_seq_sim::set_queue_time(ns_at(cycle_start));
            cycle(cycle_start, 1024, cycle_start);
            if (k < c.lands_in) {
                EXPECT_EQ(jack_sim::events(out), events{}) << "cycle " << k;
            }
        }
        EXPECT_EQ(jack_sim::events(out), (events{{c.frame, {0x90, 60, 100}}, {c.frame, {0x90, 61, 100}}}));
    }
}

TEST_F(input, a_full_early_ring_sends_its_oldest_messages_at_the_last_frame_and_keeps_the_order)
{
    // Room in the JACK buffer for all that the ring held.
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

// The kernel's input pool of the client (2000 cells, as attach asked for)
// full and one more event refused: the next read throws away all that
// waited. The loss is counted, and reported for the client by the port
// thread like the other losses: at once, and what follows within a second
// in one line after it. Reading goes on; what comes later arrives. (The
// events that the kernel refused are counted from its proc file, which
// this machine lacks: here only those thrown away count.)
TEST_F(input, an_input_overflow_is_counted_and_reported_for_the_client_and_reading_goes_on)
{
    stderr_capture err;
    for (int i = 0; i < 2001; ++i)
        alsa_seq_sim::deliver(addr(20, 0), {0xB0, 1, static_cast<unsigned char>(i & 0x7F)}, 1995000000);
    EXPECT_EQ(first_cycle({}), events{});
    EXPECT_EQ(backend->read(backend, 256), -EAGAIN);
    const std::string tail = " event(s) lost, the sequencer's input queue overflowed: jack_midi\n";
    std::string seen;
    EXPECT_TRUE(wait_until([&] { return (seen += err.take()).find('\n') != std::string::npos; }));
    EXPECT_EQ(seen, "2000" + tail);
    // Three more waiting at the next overflow, then one with nothing
    // waiting.
    for (int i = 0; i < 3; ++i)
        alsa_seq_sim::deliver(addr(20, 0), {0xB0, 2, static_cast<unsigned char>(i)}, 1995000000);
    alsa_seq_sim::overflow_input(own());
    EXPECT_EQ(first_cycle({}), events{});
    alsa_seq_sim::overflow_input(own());
    EXPECT_EQ(first_cycle({}), events{});
    EXPECT_EQ(first_cycle({{1995000000, {0x90, 60, 100}}}), (events{{26, {0x90, 60, 100}}}));
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(err.take(), "3" + tail);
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

snd_seq_event_t sysex_event(const bytes& data)
{
    snd_seq_event_t ev{};
    snd_seq_ev_set_sysex(&ev, data.size(), const_cast<unsigned char*>(data.data()));
    return ev;
}

bytes sysex_of(size_t size)
{
    bytes sysex(size, 0);
    sysex.front() = 0xF0;
    for (size_t i = 1; i + 1 < size; ++i)
        sysex[i] = static_cast<unsigned char>((i * 13) & 0x7F);
    sysex.back() = 0xF7;
    return sysex;
}

struct large_input : input {
    void SetUp() override { set_up(65536); }
};

TEST_F(large_input, a_sysex_of_any_length_the_jack_buffer_carries_arrives_as_one_whole_event)
{
    for (size_t size : {1024u, 4104u, 16384u, 30720u, 55944u}) {
        SCOPED_TRACE(size);
        bytes sysex = sysex_of(size);
        alsa_seq_sim::deliver_event(addr(20, 0), sysex_event(sysex), 1995000000);
        events got = first_cycle({{1995000000, {0x90, 60, 100}}});
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].time, 26u);
        EXPECT_TRUE(got[0].bytes == sysex);
        EXPECT_EQ(got[1], (jack_sim::event{26, {0x90, 60, 100}}));
    }
}

TEST_F(large_input, an_event_larger_than_the_old_read_buffer_does_not_stop_reading)
{
    // 20000 bytes fit the input pool of 2000 events but not the library's
    // default read buffer of 14000 bytes.
    bytes sysex = sysex_of(20000);
    alsa_seq_sim::deliver_event(addr(20, 0), sysex_event(sysex), 1995000000);
    alsa_seq_sim::deliver(addr(20, 0), {0x90, 60, 100}, 1995000000);
    alsa_seq_sim::add_port(21, 0, "Later", read_caps);
    events got = first_cycle({});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes.size(), 20000u);
    EXPECT_EQ(got[1].bytes, (bytes{0x90, 60, 100}));
    EXPECT_TRUE(cycles_until([] { return registered("in-21-0-Later"); }));
}

// A SysEx as the sequencer client of a MIDI device delivers it: pieces of
// at most 256 bytes, the first beginning with 0xF0, the last ending with
// 0xF7.
void deliver_in_pieces(const bytes& sysex, const std::vector<bytes>& between = {})
{
    for (size_t at = 0, k = 0; at < sysex.size(); at += 256, ++k) {
        static std::vector<bytes> pieces;
        pieces.emplace_back(sysex.begin() + long(at), sysex.begin() + long(std::min(at + 256, sysex.size())));
        alsa_seq_sim::deliver_event(addr(20, 0), sysex_event(pieces.back()), 1995000000);
        if (k < between.size() && !between[k].empty())
            alsa_seq_sim::deliver(addr(20, 0), between[k], 1995000000);
    }
}

TEST_F(large_input, a_sysex_in_pieces_arrives_as_one_whole_event_and_real_time_messages_pass_between)
{
    bytes sysex = sysex_of(4104);
    deliver_in_pieces(sysex, {{}, {0xF8}});
    events got = first_cycle({{1995000000, {0x90, 60, 100}}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (jack_sim::event{26, {0xF8}}));
    EXPECT_TRUE(got[1].bytes == sysex);
    EXPECT_EQ(got[2], (jack_sim::event{26, {0x90, 60, 100}}));
}

TEST_F(large_input, a_sysex_in_pieces_that_is_cut_short_or_too_long_is_dropped_whole_with_one_line)
{
    stderr_capture err;
    // Cut short by a note after its second piece; then a piece whose start
    // was never seen; then 40000 bytes, more than the port puts together.
    deliver_in_pieces(sysex_of(1024), {{}, {0x90, 61, 100}});
    const bytes whole = sysex_of(300);
    bytes tail(whole.begin() + 1, whole.end());
    alsa_seq_sim::deliver_event(addr(20, 0), sysex_event(tail), 1995000000);
    deliver_in_pieces(sysex_of(40000));
    events got = first_cycle({{1995000000, {0x90, 60, 100}}});
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(err.take(),
              "message of 512 bytes dropped: in-20-0-Keys\nmessage of 40000 bytes dropped: in-20-0-Keys\n");
    EXPECT_EQ(got, (events{{26, {0x90, 61, 100}}, {26, {0x90, 60, 100}}}));
}

// Two pieces of a SysEx of 1024 bytes arrive, then some of it is lost: the
// kernel threw away the input at an overflow, or the backend stopped (as
// JACK freewheels) and started again, with or without a cycle in between,
// and the third piece with it. The last piece is not joined to the first
// two: the SysEx is dropped with a line, and a whole one after it arrives.
TEST_F(large_input, a_sysex_half_put_together_at_an_overflow_a_stop_or_a_start_is_dropped_with_one_line)
{
    const bytes sysex = sysex_of(1024);
    const std::vector<bytes> pieces{{sysex.begin(), sysex.begin() + 256},
                                    {sysex.begin() + 256, sysex.begin() + 512},
                                    {sysex.begin() + 512, sysex.begin() + 768},
                                    {sysex.begin() + 768, sysex.end()}};
    struct {
        const char* what;
        std::function<void(midi_backend*)> loss;
    } cases[] = {
        {"an overflow",
         [this](midi_backend*) {
             alsa_seq_sim::overflow_input(own());
             cycle(1000, 256, 1010);
         }},
        {"a stop and a start with a cycle between",
         [this](midi_backend* b) {
             ASSERT_EQ(b->stop(b), 0);
             cycle(1000, 256, 1010);
             ASSERT_EQ(b->start(b), 0);
         }},
        {"a stop and a start between two cycles",
         [](midi_backend* b) {
             ASSERT_EQ(b->stop(b), 0);
             ASSERT_EQ(b->start(b), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_up(65536);
        stderr_capture err;
        for (size_t k = 0; k < 2; ++k)
            alsa_seq_sim::deliver_event(addr(20, 0), sysex_event(pieces[k]), 1995000000);
        EXPECT_EQ(first_cycle({}), events{});
        c.loss(backend);
        alsa_seq_sim::deliver_event(addr(20, 0), sysex_event(pieces[3]), 1995000000);
        const bytes whole = sysex_of(300);
        alsa_seq_sim::deliver_event(addr(20, 0), sysex_event(whole), 1995000000);
        EXPECT_EQ(first_cycle({}), (events{{26, whole}}));
        ASSERT_EQ(backend->stop(backend), 0);
        const std::string said = err.take();
        EXPECT_NE(said.find("message of 512 bytes dropped: in-20-0-Keys\n"), std::string::npos) << said;
    }
}

// A SysEx half put together when the backend goes for good (after JACK
// stopped running cycles) or its port goes away is dropped with a line.
TEST_F(large_input, a_sysex_half_put_together_when_its_port_goes_is_dropped_with_one_line)
{
    const bytes sysex = sysex_of(1024);
    for (bool port_goes : {false, true}) {
        SCOPED_TRACE(port_goes ? "the port goes" : "the backend is detached");
        set_up(65536);
        stderr_capture err;
        alsa_seq_sim::deliver_event(addr(20, 0), sysex_event({sysex.begin(), sysex.begin() + 256}), 1995000000);
        EXPECT_EQ(first_cycle({}), events{});
        if (port_goes) {
            alsa_seq_sim::remove_port(20, 0);
            EXPECT_TRUE(cycles_until([] { return !registered("in-20-0-Keys"); }));
        } else {
            ASSERT_EQ(backend->detach(backend), 0);
        }
        EXPECT_NE(err.take().find("message of 256 bytes dropped: in-20-0-Keys\nport deleted: in-20-0-Keys\n"),
                  std::string::npos);
    }
}

TEST_F(large_input, a_sysex_with_a_status_byte_inside_is_dropped_whole_with_one_line)
{
    stderr_capture err;
    // One event with a note inside, one that holds two SysEx messages, and
    // one in pieces whose second piece holds a clock byte; a whole SysEx in
    // pieces after them still arrives.
    alsa_seq_sim::deliver_event(addr(20, 0), sysex_event({0xF0, 0x7E, 0x90, 0x3C, 0x40, 0xF7}), 1995000000);
    alsa_seq_sim::deliver_event(addr(20, 0), sysex_event({0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}), 1995000000);
    bytes spoiled = sysex_of(600);
    spoiled[300] = 0xF8;
    deliver_in_pieces(spoiled);
    const bytes sysex = sysex_of(600);
    deliver_in_pieces(sysex);
    events got = first_cycle({{1995000000, {0x90, 60, 100}}});
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(err.take(),
              "message of 6 bytes dropped: in-20-0-Keys\nmessage of 6 bytes dropped: in-20-0-Keys\n"
              "message of 600 bytes dropped: in-20-0-Keys\n");
    EXPECT_EQ(got, (events{{26, sysex}, {26, {0x90, 60, 100}}}));
}

struct small_jack_buffer : input {
    void SetUp() override { set_up(32768); }
};

TEST_F(small_jack_buffer, a_sysex_larger_than_the_jack_buffer_is_dropped_whole_with_one_line)
{
    stderr_capture err;
    alsa_seq_sim::deliver_event(addr(20, 0), sysex_event(sysex_of(40000)), 1995000000);
    events got = first_cycle({{1995000000, {0x90, 60, 100}}});
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(err.take(), "message of 40000 bytes dropped: in-20-0-Keys\n");
    EXPECT_EQ(got, (events{{26, {0x90, 60, 100}}}));
}

TEST_F(input, every_event_the_coder_turns_into_bytes_arrives_as_whole_messages_one_per_jack_event)
{
    auto ev = [](auto set) {
        snd_seq_event_t e{};
        set(e);
        return e;
    };
    auto control = [](int type, int channel, unsigned param, int value) {
        snd_seq_event_t e{};
        e.type = static_cast<snd_seq_event_type_t>(type);
        e.data.control.channel = static_cast<unsigned char>(channel);
        e.data.control.param = param;
        e.data.control.value = value;
        return e;
    };
    auto simple = [](int type) {
        snd_seq_event_t e{};
        e.type = static_cast<snd_seq_event_type_t>(type);
        return e;
    };
    const bytes empty;
    const bytes identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    struct {
        const char* what;
        snd_seq_event_t in;
        std::vector<bytes> out;
    } cases[] = {
        {"note on", ev([](auto& e) { snd_seq_ev_set_noteon(&e, 2, 60, 100); }), {{0x92, 60, 100}}},
        {"note off", ev([](auto& e) { snd_seq_ev_set_noteoff(&e, 2, 60, 10); }), {{0x82, 60, 10}}},
        {"key pressure", ev([](auto& e) { snd_seq_ev_set_keypress(&e, 3, 60, 5); }), {{0xA3, 60, 5}}},
        {"controller", control(SND_SEQ_EVENT_CONTROLLER, 1, 7, 100), {{0xB1, 7, 100}}},
        {"program change", control(SND_SEQ_EVENT_PGMCHANGE, 4, 0, 33), {{0xC4, 33}}},
        {"channel pressure", control(SND_SEQ_EVENT_CHANPRESS, 5, 0, 44), {{0xD5, 44}}},
        {"pitch bend", control(SND_SEQ_EVENT_PITCHBEND, 6, 0, -8192), {{0xE6, 0, 0}}},
        {"14-bit controller", control(SND_SEQ_EVENT_CONTROL14, 0, 7, 0x1234),
         {{0xB0, 7, 0x24}, {0xB0, 39, 0x34}}},
        {"14-bit controller above 31", control(SND_SEQ_EVENT_CONTROL14, 0, 64, 127), {{0xB0, 64, 127}}},
        {"NRPN", control(SND_SEQ_EVENT_NONREGPARAM, 1, 0x0123, 0x0456),
         {{0xB1, 0x63, 0x02}, {0xB1, 0x62, 0x23}, {0xB1, 0x06, 0x08}, {0xB1, 0x26, 0x56}}},
        {"RPN", control(SND_SEQ_EVENT_REGPARAM, 2, 0, 0x0100),
         {{0xB2, 0x65, 0x00}, {0xB2, 0x64, 0x00}, {0xB2, 0x06, 0x02}, {0xB2, 0x26, 0x00}}},
        {"song position", control(SND_SEQ_EVENT_SONGPOS, 0, 0, 0x0201), {{0xF2, 0x01, 0x04}}},
        {"song select", control(SND_SEQ_EVENT_SONGSEL, 0, 0, 5), {{0xF3, 5}}},
        {"quarter frame", control(SND_SEQ_EVENT_QFRAME, 0, 0, 0x35), {{0xF1, 0x35}}},
        {"tune request", simple(SND_SEQ_EVENT_TUNE_REQUEST), {{0xF6}}},
        {"clock", simple(SND_SEQ_EVENT_CLOCK), {{0xF8}}},
        {"start", simple(SND_SEQ_EVENT_START), {{0xFA}}},
        {"continue", simple(SND_SEQ_EVENT_CONTINUE), {{0xFB}}},
        {"stop", simple(SND_SEQ_EVENT_STOP), {{0xFC}}},
        {"active sensing", simple(SND_SEQ_EVENT_SENSING), {{0xFE}}},
        {"reset", simple(SND_SEQ_EVENT_RESET), {{0xFF}}},
        {"SysEx", sysex_event(identity), {identity}},
        {"empty SysEx", sysex_event(empty), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alsa_seq_sim::deliver_event(addr(20, 0), c.in, 1995000000);
        events want;
        for (const auto& m : c.out)
            want.push_back({26, m});
        EXPECT_EQ(first_cycle({}), want);
    }
}

TEST_F(input, time_stamps_from_anywhere_in_their_range_place_the_event_in_one_of_two_cycles)
{
    constexpr int64_t latest_ns = int64_t{0xFFFFFFFF} * 1000000000 + 999999999;
    // Stamped by the own queue's subscription: far in the past lands at
    // the first frame, far in the future at the next cycle's last frame.
    EXPECT_EQ(first_cycle({{0, {0xF8}}}), (events{{0, {0xF8}}}));
    EXPECT_EQ(next_cycle(), events{});
    EXPECT_EQ(first_cycle({{latest_ns, {0xF8}}}), events{});
    EXPECT_EQ(next_cycle(), (events{{255, {0xF8}}}));
    // Stamped by anything else (another queue, tick time): taken as
    // arriving at the snapshot, so one period later in the next cycle.
    struct {
        const char* what;
        unsigned char queue, flags;
        unsigned int sec, nsec;
    } foreign[] = {
        {"another queue's real time, latest", 7, SND_SEQ_TIME_STAMP_REAL, 0xFFFFFFFF, 999999999},
        {"another queue's real time, zero", 7, SND_SEQ_TIME_STAMP_REAL, 0, 0},
        {"the own queue's tick time", 0, SND_SEQ_TIME_STAMP_TICK, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& f : foreign) {
        SCOPED_TRACE(f.what);
        snd_seq_event_t e{};
        e.type = SND_SEQ_EVENT_CLOCK;
        e.source = addr(20, 0);
        e.queue = f.queue;
        e.flags = f.flags;
        e.time.time.tv_sec = f.sec;
        e.time.time.tv_nsec = f.nsec;
        alsa_seq_sim::send_to(addr(own(), 0), e);
        EXPECT_EQ(first_cycle({}), events{});
        EXPECT_EQ(next_cycle(), (events{{10, {0xF8}}}));
    }
}

} // namespace
