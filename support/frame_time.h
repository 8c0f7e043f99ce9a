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

// How far JACK's estimate of the frame clock may run ahead of the cycles.
// JACK's filter counts every cycle as one period after the one before: after
// a stall of the server the cycles resume at once, while the estimate keeps
// the line from before the stall and lies up to the stall ahead of them,
// coming back over a second or so (always on the dummy driver; on the ALSA
// driver where the stall gave no xrun). Every message would be placed that
// much late. A process callback runs as late in its cycle as it normally
// does, which the estimate shows in steady cycles: the least of its leads
// there (the frames since the cycle's start by the estimate, as the
// callback begins), rising slowly. A callback that follows the last one by
// more than two periods with a lead beyond that by more than
// estimate_slack_frames comes after a stall: from then on the estimate
// counts for at most the usual lead and a millisecond, until its lead is
// back within that (or after estimate_ahead_limit_us, for a callback that
// has really moved within its cycle). A late callback of a running server
// comes no later than two periods after the one before and changes nothing.
// Process thread only, once a cycle.
struct estimate_lead {
    uint32_t last_cycle_start;
    uint32_t last_seen_us; // JACK's microsecond clock at that callback, low 32 bits
    uint32_t ahead_since_us;
    int32_t usual;
    int32_t cap;
    uint8_t known;
    uint8_t ahead;
};

// The cap of a cycle in which the estimate is trusted.
constexpr int32_t estimate_uncapped = INT32_MAX;
constexpr int64_t estimate_margin_us = 1000;
constexpr int64_t estimate_ahead_limit_us = 3000000;

// The most frames past the cycle's start that the estimate may give at the
// callback, for the cycle that starts at cycle_start, whose callback began
// at JACK time seen_us with the estimate lead frames past its start; or
// estimate_uncapped. A second call in the same cycle returns the first
// call's cap.
inline int32_t estimate_lead_cap(estimate_lead* lead, uint32_t cycle_start, uint64_t seen_us, int32_t frames,
                                 uint32_t sample_rate, uint32_t nframes) PF_ANY_THREAD
{
    if (lead->known && cycle_start == lead->last_cycle_start)
        return lead->cap;
    const uint32_t now_us = static_cast<uint32_t>(seen_us);
    const int64_t gap_us = static_cast<int32_t>(now_us - lead->last_seen_us);
    const int64_t period_us = static_cast<int64_t>(nframes) * us_per_second / (sample_rate ? sample_rate : 1);
    const int32_t margin = static_cast<int32_t>(estimate_margin_us * sample_rate / us_per_second);
    const int32_t seen = frames > 0 ? frames : 0;
    if (!lead->known) {
        lead->usual = seen;
        lead->ahead = 0;
    } else if (lead->ahead) {
        if (seen <= lead->usual + margin ||
            static_cast<int32_t>(now_us - lead->ahead_since_us) > estimate_ahead_limit_us)
            lead->ahead = 0;
    } else if (gap_us > 2 * period_us && seen > lead->usual + estimate_slack_frames(sample_rate, nframes)) {
        lead->ahead = 1;
        lead->ahead_since_us = now_us;
    }
    if (!lead->ahead)
        lead->usual = seen < lead->usual ? seen : lead->usual + (seen - lead->usual) / 64;
    lead->known = 1;
    lead->last_cycle_start = cycle_start;
    lead->last_seen_us = now_us;
    lead->cap = lead->ahead ? lead->usual + margin : estimate_uncapped;
    return lead->cap;
}

// How long frames frames last at sample_rate, in nanoseconds, rounded down.
// Callers pass at most 2^32 frames, so the product stays inside 64 bits.
inline uint64_t frames_to_ns(uint64_t frames, uint32_t sample_rate) PF_ANY_THREAD
{
    return frames * ns_per_second / sample_rate;
}
