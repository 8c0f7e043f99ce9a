// The one way real-time code makes a system call on purpose: each backend's
// helper of deliberate calls (bytelane/raw_rt_calls.h, cuelane/seq_rt_calls.h)
// wraps every call in these, and says beside it why the call cannot wait.
//
// A system call may block as far as RealtimeSanitizer and the compile-time
// effect check know, so both would reject the call. The functions that make
// one stand between PF_RT_SYSCALLS_BEGIN and PF_RT_SYSCALLS_END, which turn
// the effect check off for them alone, and open with PF_RT_SYSCALL, which
// turns the sanitizer off for the rest of the function's scope.
#pragma once

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define PF_RT_SYSCALL __rtsan::ScopedDisabler pf_rt_syscall_allowed
#endif
#endif
#ifndef PF_RT_SYSCALL
#define PF_RT_SYSCALL (void)0
#endif

#if defined(__clang__)
#define PF_RT_SYSCALLS_BEGIN \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wfunction-effects\"")
#define PF_RT_SYSCALLS_END _Pragma("clang diagnostic pop")
#else
#define PF_RT_SYSCALLS_BEGIN
#define PF_RT_SYSCALLS_END
#endif
