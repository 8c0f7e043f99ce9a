// The deliberate system calls of the sequencer backend's process cycle, all
// in one place. Runs on the JACK process thread.
//
// Each of these enters the kernel, which RealtimeSanitizer would report, but
// none of them can wait:
// - the sequencer handle is switched to non-blocking mode when the backend
//   attaches, so reading input returns -EAGAIN when nothing is waiting, and
//   draining output returns -EAGAIN instead of waiting for room in the
//   kernel's pool (what did not go stays in the library's buffer);
// - the queue status query is an ioctl that copies a few words out of the
//   kernel and never sleeps;
// - sem_post only wakes the port thread and never waits.
// The library's copies into its own input and output buffers allocate
// nothing: the buffers are allocated when the client is opened.
#pragma once

#include <alsa/asoundlib.h>
#include <semaphore.h>

#include <cstdint>

#include "midi_backend.h"

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define CUELANE_RT_SYSCALL __rtsan::ScopedDisabler rt_syscall_allowed
#endif
#endif
#ifndef CUELANE_RT_SYSCALL
#define CUELANE_RT_SYSCALL (void)0
#endif

namespace cuelane_internal::seq_rt {

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"
#endif

inline int event_input(snd_seq_t* seq, snd_seq_event_t** ev) PF_PROCESS_THREAD
{
    CUELANE_RT_SYSCALL;
    return snd_seq_event_input(seq, ev);
}

// Copies into the library's output buffer; no system call.
inline int event_output_buffer(snd_seq_t* seq, snd_seq_event_t* ev) PF_PROCESS_THREAD
{
    CUELANE_RT_SYSCALL;
    return snd_seq_event_output_buffer(seq, ev);
}

inline int drain_output(snd_seq_t* seq) PF_PROCESS_THREAD
{
    CUELANE_RT_SYSCALL;
    return snd_seq_drain_output(seq);
}

// The queue's real time in nanoseconds; 0 when the query fails, since the
// status record starts zero-filled.
inline int64_t queue_real_time_ns(snd_seq_t* seq, int queue) PF_PROCESS_THREAD
{
    CUELANE_RT_SYSCALL;
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    snd_seq_get_queue_status(seq, queue, status);
    const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
    return static_cast<int64_t>(static_cast<uint32_t>(t->tv_sec)) * 1000000000 +
           static_cast<uint32_t>(t->tv_nsec);
}

inline void wake(sem_t* sem) PF_PROCESS_THREAD
{
    CUELANE_RT_SYSCALL;
    sem_post(sem);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

} // namespace cuelane_internal::seq_rt
