// Module tests of support/frame_time.h: how far JACK's estimate of the frame
// clock may run ahead of the cycles after a stall of the server
// (estimate_lead_cap), cycle by cycle with chosen callback times.
#include "frame_time.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t rate = 48000;
constexpr uint32_t period = 1024; // 21333 us

struct cycle_step {
    const char* what;
    int64_t after_us;   // the callback's time after the one before
    int32_t lead;       // the estimate's frames since the cycle's start at the callback
    int32_t cap;        // expected
};

// Steady cycles whose callbacks run 20 frames into their cycles; then a stall
// of 200 ms after which JACK's filter still extends the line from before it,
// 9600 frames ahead, coming back over the following cycles.
TEST(EstimateLead, estimate_ahead_after_a_stall_counts_for_the_usual_lead_until_it_is_back)
{
    const cycle_step steps[] = {
        {"first cycle", 0, 20, estimate_uncapped},
        {"steady", 21333, 30, estimate_uncapped},
        {"steady, earlier in its cycle", 21333, 10, estimate_uncapped},
        {"late callback of a running server: trusted", 21333 + 8000, 600, estimate_uncapped},
        {"steady again: the usual lead", 21333 - 8000, 12, estimate_uncapped},
        {"first cycle after the stall", 200000, 9600, 12 + 48},
        {"the estimate comes back", 21333, 7000, 12 + 48},
        {"nearly back", 21333, 70, 12 + 48},
        {"back within a millisecond", 21333, 50, estimate_uncapped},
        {"a pause whose estimate restarted with the cycles (an xrun)", 200000, 15, estimate_uncapped},
        {"a late callback after it, no pause", 21333, 900, estimate_uncapped},
    };
    estimate_lead lead{};
    uint32_t cycle_start = 0xFFFFF000u; // the frame counter wraps on the way
    uint64_t seen_us = 0xFFFF0000u;     // so does the microsecond clock's low half
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        cycle_start += period;
        seen_us += static_cast<uint64_t>(s.after_us);
        EXPECT_EQ(estimate_lead_cap(&lead, cycle_start, seen_us, s.lead, rate, period), s.cap);
        EXPECT_EQ(estimate_lead_cap(&lead, cycle_start, seen_us + 300, s.lead + 14, rate, period), s.cap)
            << "a second call in the same cycle";
    }
}

// A callback that has really moved later in its cycle after a stall (the
// graph before it grew) is trusted again after estimate_ahead_limit_us.
TEST(EstimateLead, a_lead_that_stays_is_trusted_after_the_limit)
{
    estimate_lead lead{};
    uint32_t cycle_start = 0;
    uint64_t seen_us = 1000000;
    EXPECT_EQ(estimate_lead_cap(&lead, cycle_start += period, seen_us, 20, rate, period), estimate_uncapped);
    EXPECT_EQ(estimate_lead_cap(&lead, cycle_start += period, seen_us += 200000, 800, rate, period), 20 + 48);
    for (int64_t t = 0; t + 21333 <= estimate_ahead_limit_us; t += 21333)
        ASSERT_EQ(estimate_lead_cap(&lead, cycle_start += period, seen_us += 21333, 800, rate, period), 20 + 48);
    EXPECT_EQ(estimate_lead_cap(&lead, cycle_start += period, seen_us += 21333, 800, rate, period),
              estimate_uncapped);
}

} // namespace
