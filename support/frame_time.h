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

// How long frames frames last at sample_rate, in nanoseconds, rounded down.
// Callers pass at most 2^32 frames, so the product stays inside 64 bits.
inline uint64_t frames_to_ns(uint64_t frames, uint32_t sample_rate) PF_ANY_THREAD
{
    return frames * ns_per_second / sample_rate;
}
