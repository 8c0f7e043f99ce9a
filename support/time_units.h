// Nanoseconds in a second, and the monotonic clock's time records in
// nanoseconds, for every thread of the program and both backends.
#pragma once

#include "thread_roles.h"

#include <cstdint>
#include <ctime>

inline constexpr int64_t ns_per_second = 1000000000;
inline constexpr int64_t us_per_second = 1000000;

// A time of the monotonic clock (a reading, a kernel stamp, a deadline) in
// nanoseconds.
inline int64_t timespec_ns(const timespec& t) PF_ANY_THREAD
{
    return static_cast<int64_t>(t.tv_sec) * ns_per_second + t.tv_nsec;
}
