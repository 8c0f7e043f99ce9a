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

// How long frames frames last at sample_rate, in nanoseconds, rounded down.
// Callers pass at most 2^32 frames, so the product stays inside 64 bits.
inline uint64_t frames_to_ns(uint64_t frames, uint32_t sample_rate) PF_ANY_THREAD
{
    return frames * ns_per_second / sample_rate;
}
