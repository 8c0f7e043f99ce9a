// The monotonic clock in nanoseconds, for the backends' own threads and the
// JACK request helpers (never the JACK process thread, which reads JACK's
// frame clock).
#pragma once

#include "time_units.h"

#include <cstdint>
#include <ctime>

inline int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timespec_ns(now);
}
