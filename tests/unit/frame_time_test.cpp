// Module tests of support/frame_time.h: how far JACK's estimate of the frame
// clock may lie from the cycles after a stall of the server
// (estimate_lead_bounds), cycle by cycle with chosen callback times.
#include "frame_time.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t rate = 48000;
constexpr uint32_t period = 1024; // 21333 us
constexpr int32_t none = INT32_MIN; // expected: no bounds

struct cycle_step {
    const char* what;
    int64_t after_us; // the callback's time after the one before
    int32_t lead;     // the estimate's frames since the cycle's start at the callback
    int32_t usual;    // expected: bounds of the usual lead - 48 and + 48 + 36 frames, or none
    int times = 1;    // cycles in a row like this one
};

void run_steps(const cycle_step* steps, size_t n)
{
    estimate_lead lead{};
    uint32_t cycle_start = 0xFFFFF000u; // the frame counter wraps on the way
    uint64_t seen_us = 0xFFFF0000u;     // so does the microsecond clock's low half
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < steps[i].times; ++k) {
        const cycle_step& s = steps[i];
        SCOPED_TRACE(s.what);
        cycle_start += period;
        seen_us += static_cast<uint64_t>(s.after_us);
        const estimate_bounds b = estimate_lead_bounds(&lead, cycle_start, seen_us, s.lead, rate, period);
        if (s.usual == none) {
            EXPECT_EQ(b.least, estimate_unbounded.least);
            EXPECT_EQ(b.most, estimate_unbounded.most);
        } else {
            EXPECT_EQ(b.least, s.usual - 48);
            EXPECT_EQ(b.most, s.usual + 48 + 36);
        }
        const estimate_bounds again = estimate_lead_bounds(&lead, cycle_start, seen_us + 300, s.lead + 14, rate, period);
        EXPECT_EQ(again.least, b.least) << "a second call in the same cycle";
        EXPECT_EQ(again.most, b.most) << "a second call in the same cycle";
        }
}

// Steady cycles whose callbacks run 10 to 30 frames into their cycles (the
// usual lead is the least, rising slowly); then a stall of 200 ms after
// which JACK's filter still extends the line from before it, 9600 frames
// ahead, and swings back past the cycles before it settles. The bounds hold
// until the estimate has stayed within them for half a second: a
// millisecond below the usual lead, and above it a millisecond and twice
// the mean of the steady leads' distance above it (18 frames, from the one
// late callback).
TEST(EstimateLead, after_a_stall_the_estimate_counts_for_the_usual_lead_until_it_has_settled)
{
    const cycle_step steps[] = {
        {"first cycle", 0, 20, none},
        {"steady", 21333, 30, none},
        {"steady, earlier in its cycle", 21333, 10, none},
        {"late callback of a running server: trusted", 21333 + 8000, 600, none},
        {"steady again: the usual lead", 21333 - 8000, 12, none},
        {"first cycle after the stall", 200000, 9600, 12},
        {"the estimate comes back", 21333, 7000, 12},
        {"within a millisecond", 21333, 40, 12},
        {"swung past the cycles", 21333, -700, 12},
        {"within again", 21333, 20, 12},
        {"settling, 0.4 s", 21333, 30, 12, 19},
        {"a pause while settling starts the recovery afresh", 230000, 25, 12},
        {"settling, 0.49 s", 21333, 25, 12, 24},
        {"half a second within: trusted again", 21333, 25, none},
        {"a late callback after it, no pause", 21333, 900, none},
    };
    run_steps(steps, std::size(steps));
}

// A callback that has really moved later in its cycle after a stall (the
// graph before it grew) is trusted again after estimate_recovery_limit_us.
TEST(EstimateLead, a_lead_that_stays_apart_is_trusted_after_the_limit)
{
    estimate_lead lead{};
    uint32_t cycle_start = 0;
    uint64_t seen_us = 1000000;
    EXPECT_EQ(estimate_lead_bounds(&lead, cycle_start += period, seen_us, 20, rate, period).most,
              estimate_unbounded.most);
    EXPECT_EQ(estimate_lead_bounds(&lead, cycle_start += period, seen_us += 200000, 800, rate, period).most, 20 + 48);
    for (int64_t t = 0; t + 21333 <= estimate_recovery_limit_us; t += 21333)
        ASSERT_EQ(estimate_lead_bounds(&lead, cycle_start += period, seen_us += 21333, 800, rate, period).most,
                  20 + 48);
    EXPECT_EQ(estimate_lead_bounds(&lead, cycle_start += period, seen_us += 21333, 800, rate, period).most,
              estimate_unbounded.most);
}

} // namespace
