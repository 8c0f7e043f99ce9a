// Module tests of cuelane/seq_process.cpp: the JACK period changing between
// two cycles, both directions: what arrived or was written at the old size
// goes out once and in order, and what comes after the change is placed one
// period late at the new size. Rate 48000, so 1024 frames are 21333333 ns;
// frame 0 is queue time 1 s.
#include "cuelane_fixture.h"

using namespace cuelane_test;

namespace {

using events = std::vector<jack_sim::event>;

constexpr int64_t base_ns = 1000000000;

int64_t ns_at(jack_nframes_t frame)
{
    return base_ns + static_cast<int64_t>(frame) * 1000000000 / 48000;
}

struct period_change : backend_test {
    jack_port_t* capture = nullptr;
    jack_port_t* playback = nullptr;

    void SetUp() override
    {
        fresh([] { alsa_seq_sim::add_port(20, 0, "Keys", read_write_caps); });
        attach_and_start();
        capture = jack_sim::find("in-20-0-Keys");
        playback = jack_sim::find("out-20-0-Keys");
        ASSERT_TRUE(capture && playback);
        alsa_seq_sim::clear_sent();
    }

    // One cycle with its snapshot at the cycle's start.
    void run(jack_nframes_t start, jack_nframes_t nframes)
    {
        alsa_seq_sim::set_queue_time(ns_at(start));
        cycle(start, nframes, start);
    }

    void arrive(jack_nframes_t frame, unsigned char key)
    {
        alsa_seq_sim::deliver(addr(20, 0), {0x90, key, 100}, ns_at(frame));
    }

    // The JACK events a cycle of nframes at start writes into playback's
    // buffer, and the frames (from queue times) at which they were sent.
    std::vector<int64_t> play(jack_nframes_t start, jack_nframes_t nframes, const events& in)
    {
        alsa_seq_sim::clear_sent();
        jack_sim::set_cycle(start, nframes, start);
        jack_sim::clear(playback);
        for (const auto& e : in)
            EXPECT_EQ(jack_sim::put_event(playback, e.time, e.bytes), 0);
        run(start, nframes);
        std::vector<int64_t> frames;
        for (const auto& s : alsa_seq_sim::sent(own()))
            frames.push_back(((s.time_ns - base_ns) * 48000 + 500000000) / 1000000000);
        return frames;
    }
};

TEST_F(period_change, capture_after_a_shrink_sends_the_old_cycles_arrivals_first_and_in_order)
{
    run(0, 1024);
    // Arrived during the last 1024-frame cycle, read in the first one of 256
    // frames: one new period after arrival has passed for the first two,
    // which go out at once, at frame 0; the third lands at 900 + 256 (one
    // frame later: the time stamps' nanoseconds are truncated).
    arrive(100, 60);
    arrive(500, 61);
    arrive(900, 62);
    run(1024, 256);
    EXPECT_EQ(jack_sim::events(capture),
              (events{{0, {0x90, 60, 100}}, {0, {0x90, 61, 100}}, {133, {0x90, 62, 100}}}));
    // From now on one period of 256 frames.
    arrive(1100, 63);
    run(1280, 256);
    EXPECT_EQ(jack_sim::events(capture), (events{{76, {0x90, 63, 100}}}));
}

TEST_F(period_change, capture_after_a_growth_lands_one_new_period_after_arrival)
{
    run(0, 256);
    arrive(50, 60);
    arrive(200, 61);
    run(256, 1024);
    EXPECT_EQ(jack_sim::events(capture), (events{{818, {0x90, 60, 100}}, {968, {0x90, 61, 100}}}));
    // 300 + 1024, a frame later as above.
    arrive(300, 62);
    run(1280, 1024);
    EXPECT_EQ(jack_sim::events(capture), (events{{45, {0x90, 62, 100}}}));
}

TEST_F(period_change, a_message_held_at_the_old_size_lands_at_its_frame_in_the_new_cycle_it_falls_in)
{
    // Stamped after the snapshot of a 1024-frame cycle: held for the next
    // cycle with due frames 1054, 1280 and 1600. That cycle has only 256
    // frames: the first lands at its frame, the second, due exactly at the
    // end of it, at the first frame of the cycle after, and the third waits
    // for the cycle that frame 1600 falls in.
    alsa_seq_sim::set_queue_time(ns_at(10));
    arrive(30, 60);
    arrive(256, 62);
    arrive(576, 61);
    cycle(0, 1024, 10);
    EXPECT_EQ(jack_sim::events(capture), events{});
    run(1024, 256);
    EXPECT_EQ(jack_sim::events(capture), (events{{30, {0x90, 60, 100}}}));
    run(1280, 256);
    EXPECT_EQ(jack_sim::events(capture), (events{{0, {0x90, 62, 100}}}));
    run(1536, 256);
    EXPECT_EQ(jack_sim::events(capture), (events{{64, {0x90, 61, 100}}}));
}

TEST_F(period_change, playback_keeps_the_order_across_a_shrink_and_a_growth)
{
    struct {
        const char* what;
        jack_nframes_t old_n, new_n, after_start;
        std::vector<int64_t> old_sent, new_sent, after;
    } cases[] = {
        // The old cycle's event is due at 2024; the new cycle's at 1280 and
        // 1480 would overtake it: they go out with it, after it. An event
        // due after it (at 2036) is one new period late again.
        {"1024 to 256", 1024, 256, 1536, {2024}, {2024, 2024}, {2036}},
        // Due at 456, then at 1280 and 1480, then at 2548: one period late
        // at each size.
        {"256 to 1024", 256, 1024, 1280, {456}, {1280, 1480}, {2548}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        EXPECT_EQ(play(0, c.old_n, {{c.old_n == 1024 ? 1000u : 200u, {0x90, 60, 100}}}), c.old_sent);
        EXPECT_EQ(play(c.old_n, c.new_n, {{0, {0x90, 61, 100}}, {200, {0x90, 62, 100}}}), c.new_sent);
        EXPECT_EQ(play(c.after_start, c.new_n, {{244, {0x90, 63, 100}}}), c.after);
    }
}

} // namespace
