// Module tests of cuelane/clock_link.h: the queue's time at a snapshot's
// frame by the line of the recent snapshots, a single snapshot or both of
// one cycle off by milliseconds outvoted, a real step followed, and what is
// forgotten at a change of period or a pause.
#include "clock_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t rate = 48000;
constexpr jack_nframes_t period = 1024;

// A snapshot of a read or write call, and the time the link should give.
struct snapshot {
    jack_nframes_t cycle_start;
    jack_nframes_t frame_now;
    int64_t seq_ns;
    int64_t want_ns;
    jack_nframes_t nframes = period;
};

// The queue's time at frame on the line through (0, base_ns).
constexpr int64_t on_line(int64_t frame, int64_t base_ns = 5000000000)
{
    return base_ns + frame * 1000000000 / rate;
}

// The read and then the write snapshot of cycle n (10 and 30 frames into
// it), both on the line and given back unchanged.
void steady_cycle(std::vector<snapshot>& s, jack_nframes_t n, int64_t base_ns = 5000000000)
{
    const jack_nframes_t start = n * period;
    s.push_back({start, start + 10, on_line(start + 10, base_ns), on_line(start + 10, base_ns)});
    s.push_back({start, start + 30, on_line(start + 30, base_ns), on_line(start + 30, base_ns)});
}

struct link_case {
    const char* what;
    std::vector<snapshot> snapshots;
};

// A case whose link has seen three steady cycles, 1 to 3.
link_case settled(const char* what)
{
    link_case c{what, {}};
    for (jack_nframes_t n = 1; n <= 3; ++n)
        steady_cycle(c.snapshots, n);
    return c;
}

std::vector<link_case> cases()
{
    std::vector<link_case> all;
    {
        link_case c = settled("a queue time that lags a late timer tick by 7.8 ms is outvoted");
        const jack_nframes_t start = 4 * period;
        c.snapshots.push_back({start, start + 550, on_line(start + 550) - 7800000, on_line(start + 550)});
        c.snapshots.push_back({start, start + 560, on_line(start + 560) - 2700000, on_line(start + 560)});
        steady_cycle(c.snapshots, 5);
        all.push_back(c);
    }
    {
        // The pair given back lies on the line at the frame that JACK
        // said, so that both clocks stay linked as before.
        link_case c = settled("both snapshots of a cycle whose frame estimate lies a period back are outvoted");
        const jack_nframes_t start = 4 * period;
        c.snapshots.push_back({start, start - 1054, on_line(start + 5), on_line(start - 1054)});
        c.snapshots.push_back({start, start - 1040, on_line(start + 20), on_line(start - 1040)});
        steady_cycle(c.snapshots, 5);
        all.push_back(c);
    }
    {
        // The server restarted its cycles: time went on 2 ms that the
        // frame counter did not count.
        link_case c = settled("a step that stays is followed from its third snapshot");
        const jack_nframes_t start = 4 * period;
        const int64_t later = 5002000000;
        c.snapshots.push_back({start, start + 10, on_line(start + 10, later), on_line(start + 10)});
        c.snapshots.push_back({start, start + 30, on_line(start + 30, later), on_line(start + 30)});
        steady_cycle(c.snapshots, 5, later);
        all.push_back(c);
    }
    {
        // With 64 frames two periods are 2.7 ms: the bound is 20 ms then.
        link_case c{"at a short period a queue time 7.8 ms behind is still outvoted", {}};
        constexpr jack_nframes_t short_period = 64;
        for (jack_nframes_t n = 1; n <= 4; ++n) {
            const jack_nframes_t start = n * short_period;
            const int64_t lag = n == 4 ? 7800000 : 0;
            c.snapshots.push_back({start, start + 5, on_line(start + 5) - lag, on_line(start + 5), short_period});
            c.snapshots.push_back({start, start + 9, on_line(start + 9), on_line(start + 9), short_period});
        }
        all.push_back(c);
    }
    {
        // Not a reading error: the queue's time is followed at once.
        link_case c = settled("a snapshot more than two periods (and 20 ms) off the line starts it afresh");
        const jack_nframes_t start = 4 * period;
        const int64_t back = 4999950000 - 2 * int64_t{period} * 1000000000 / rate;
        c.snapshots.push_back({start, start + 10, on_line(start + 10, back), on_line(start + 10, back)});
        steady_cycle(c.snapshots, 5, back);
        all.push_back(c);
    }
    {
        link_case c = settled("a change of period forgets the old line");
        // The next cycle has 2048 frames and comes 30 ms later than its
        // frames say; its snapshot stands alone.
        const jack_nframes_t start = 4 * period;
        c.snapshots.push_back(
            {start, start + 10, on_line(start + 10) + 30000000, on_line(start + 10) + 30000000, 2 * period});
        all.push_back(c);
    }
    {
        link_case c = settled("a pause of more than four periods forgets the old line");
        const jack_nframes_t start = 8 * period;
        c.snapshots.push_back({start, start + 10, on_line(start + 10) + 30000000, on_line(start + 10) + 30000000});
        all.push_back(c);
    }
    {
        // Before the queue starts its time is 0; a failed status query
        // reads 0 as well.
        link_case c{"a queue time of 0 is no observation", {}};
        c.snapshots.push_back({0, 10, 0, 0});
        steady_cycle(c.snapshots, 1);
        c.snapshots.push_back({2 * period, 2 * period + 10, 0, on_line(2 * period + 10)});
        steady_cycle(c.snapshots, 2);
        all.push_back(c);
    }
    {
        link_case c{"with two snapshots the newer one counts", {}};
        c.snapshots.push_back({period, period + 10, on_line(period + 10), on_line(period + 10)});
        c.snapshots.push_back({period, period + 30, on_line(period + 30) + 1000000, on_line(period + 30) + 1000000});
        all.push_back(c);
    }
    {
        // Frames near 2^32 and then past the wrap, on one line.
        link_case c{"the line holds across the wrap of the frame counter", {}};
        const jack_nframes_t start = 0u - 2 * period;
        const int64_t base = 9000000000;
        for (jack_nframes_t n = 0; n < 4; ++n) {
            const jack_nframes_t s = start + n * period;
            const int64_t t = base + int64_t{n} * period * 1000000000 / rate;
            c.snapshots.push_back({s, s + 10, t + 10 * 1000000000LL / rate, t + 10 * 1000000000LL / rate});
        }
        // Past the wrap, a lagging read is outvoted by pairs from before it.
        const jack_nframes_t s = start + 4 * period;
        const int64_t t = base + int64_t{4} * period * 1000000000 / rate;
        c.snapshots.push_back({s, s + 10, t - 5000000, t + 10 * 1000000000LL / rate});
        all.push_back(c);
    }
    return all;
}

TEST(clock_link, gives_the_queue_time_at_the_snapshots_frame_by_the_recent_line)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        clock_link link{};
        for (size_t i = 0; i < c.snapshots.size(); ++i) {
            const snapshot& s = c.snapshots[i];
            SCOPED_TRACE(i);
            // Rounding of the frames to nanoseconds: within a nanosecond.
            EXPECT_NEAR(clock_link_time(&link, s.cycle_start, s.nframes, rate, s.frame_now, s.seq_ns), s.want_ns, 1);
        }
    }
}

} // namespace
