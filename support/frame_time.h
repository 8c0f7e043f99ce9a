// Arithmetic on JACK frame times, for every thread of both backends, the JACK
// process thread included.
#pragma once

#include "thread_roles.h"
#include "time_units.h"

#include <cstdint>

// JACK's frame counter is 32 bits wide and wraps about every 25 hours at
// 48 kHz; a frame time carried in 64 bits (a cycle start plus offsets) may
// pass 2^32 while the clock read on another thread has wrapped back to a
// small number. Every comparison of two frame times therefore looks at the
// signed difference of their low 32 bits, which is right across the wrap as
// long as the two lie less than 2^31 frames apart (about 12 hours at
// 48 kHz). Positive: a is later than b.
inline int32_t frame_diff(uint64_t a, uint64_t b) PF_ANY_THREAD
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// How far JACK's estimate of the frame clock may lie behind the start of a
// cycle that has begun before a backend takes the cycle's frame instead:
// half a period and at least 5 ms. An estimate nearer the cycles than that
// may sit a little apart from their starts without being wrong (as a server
// reports them); the lags taken up, after a stall of the server, are tens
// of milliseconds.
inline int32_t estimate_slack_frames(uint32_t sample_rate, uint32_t nframes) PF_ANY_THREAD
{
    const int32_t half = static_cast<int32_t>(nframes / 2), five_ms = static_cast<int32_t>(sample_rate / 200);
    return half > five_ms ? half : five_ms;
}

// How far JACK's estimate of the frame clock may lie from the cycles after a
// stall of the server. JACK's filter counts every cycle as one period after
// the one before: after a stall the cycles resume at once, while the
// estimate keeps the line from before the stall, up to the stall ahead of
// them, and swings back over a second or more (always on the dummy driver;
// on the ALSA driver where the stall gave no xrun), for a while on the other
// side. Every message would be placed off by that much. A process callback
// runs as late in its cycle as it normally does, which the estimate shows in
// steady cycles: the least of its leads there (the frames since the cycle's
// start by the estimate, as the callback begins), rising slowly. A callback
// that follows the last one by more than two periods comes after a stall:
// from then on the estimate counts for no more and no less than the usual
// lead, less a millisecond, or more by a millisecond and twice the mean of
// how far the steady cycles' leads lay above the usual one (a card whose
// driver steps by the timer's ticks, as snd-aloop does, wakes JACK a few
// milliseconds apart from the frames), until it has stayed that near for
// estimate_settled_us (or after estimate_recovery_limit_us, for a callback
// that has really moved within its cycle). A late callback of a running
// server comes no later than two periods after the one before and changes
// nothing. Process thread only, once a cycle.
struct alignas(8) estimate_bounds {
    // The fewest and the most frames past the cycle's start that the
    // estimate may give at the callback.
    int32_t least;
    int32_t most;
};
constexpr estimate_bounds estimate_unbounded{INT32_MIN, INT32_MAX};

struct estimate_lead {
    uint32_t last_cycle_start;
    // JACK's microsecond clock, low 32 bits: the last callback, the start of
    // the recovery and of its settled stretch.
    uint32_t last_seen_us;
    uint32_t recovery_since_us;
    uint32_t settled_since_us;
    int32_t usual;
    int32_t spread; // the mean of the steady leads' distance above usual
    estimate_bounds bounds;
    uint8_t known;
    uint8_t recovering;
    uint8_t settled;
};

constexpr int64_t estimate_margin_us = 1000;
constexpr int64_t estimate_settled_us = 500000;
constexpr int64_t estimate_recovery_limit_us = 4000000;

// The bounds of the estimate for the cycle that starts at cycle_start, whose
// callback began at JACK time seen_us with the estimate `frames` past its
// start; estimate_unbounded while the estimate is trusted. A second call in
// the same cycle returns the first call's bounds.
inline estimate_bounds estimate_lead_bounds(estimate_lead* lead, uint32_t cycle_start, uint64_t seen_us,
                                            int32_t frames, uint32_t sample_rate, uint32_t nframes) PF_ANY_THREAD
{
    if (lead->known && cycle_start == lead->last_cycle_start)
        return lead->bounds;
    const uint32_t now_us = static_cast<uint32_t>(seen_us);
    const int64_t gap_us = static_cast<int32_t>(now_us - lead->last_seen_us);
    const int64_t period_us = static_cast<int64_t>(nframes) * us_per_second / (sample_rate ? sample_rate : 1);
    const int32_t margin = static_cast<int32_t>(estimate_margin_us * sample_rate / us_per_second);
    const int32_t seen = frames > 0 ? frames : 0;
    if (!lead->known) {
        lead->usual = seen;
        lead->spread = 0;
        lead->recovering = 0;
    } else if (gap_us > 2 * period_us) {
        if (!lead->recovering)
            lead->recovery_since_us = now_us;
        lead->recovering = 1;
        lead->settled = 0;
    } else if (lead->recovering) {
        const int32_t off = frames - lead->usual;
        if (off > margin + 2 * lead->spread || off < -margin) {
            lead->settled = 0;
        } else if (!lead->settled) {
            lead->settled = 1;
            lead->settled_since_us = now_us;
        }
        if ((lead->settled && static_cast<int32_t>(now_us - lead->settled_since_us) >= estimate_settled_us) ||
            static_cast<int32_t>(now_us - lead->recovery_since_us) > estimate_recovery_limit_us)
            lead->recovering = 0;
    }
    if (!lead->recovering) {
        lead->usual = seen < lead->usual ? seen : lead->usual + (seen - lead->usual) / 64;
        const int32_t above = seen - lead->usual < static_cast<int32_t>(nframes) ? seen - lead->usual : nframes;
        lead->spread += (above - lead->spread) / 32;
    }
    lead->known = 1;
    lead->last_cycle_start = cycle_start;
    lead->last_seen_us = now_us;
    lead->bounds = lead->recovering ? estimate_bounds{lead->usual - margin, lead->usual + margin + 2 * lead->spread}
                                    : estimate_unbounded;
    return lead->bounds;
}

// How long frames frames last at sample_rate, in nanoseconds, rounded down.
// Callers pass at most 2^32 frames, so the product stays inside 64 bits.
inline uint64_t frames_to_ns(uint64_t frames, uint32_t sample_rate) PF_ANY_THREAD
{
    return frames * ns_per_second / sample_rate;
}
