// The deliberate system calls of the sequencer backend's process cycle, all
// in one place. Runs on the JACK process thread.
//
// Those that enter the kernel, which RealtimeSanitizer would report, cannot
// wait:
// - the sequencer handle is switched to non-blocking mode when the backend
//   attaches, so reading input returns -EAGAIN when nothing is waiting, and
//   draining output returns -EAGAIN instead of waiting for room in the
//   kernel's pool (what did not go stays in the library's buffer);
// - the queue status and client pool queries are ioctls that copy a few
//   words out of the kernel and never sleep, and the removal of a port's
//   events only unlinks the client's own cells (remove_output_to);
// - sem_post only wakes the port thread and never waits;
// - CLOCK_MONOTONIC is read through the C library's vDSO, without entering
//   the kernel.
// The others stay in the library: its copies into its own input and output
// buffers make no system call and allocate nothing, since the buffers are
// allocated when the client is opened.
#pragma once

#include <alsa/asoundlib.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "thread_roles.h"
#include "rt_syscall.h"

// The ALSA MIDI event coder converts between bytes and sequencer events in
// memory it allocated when it was created, so its calls are re-declared
// nonblocking for clang's -Wfunction-effects, as support/rt_library.h does
// for JACK's.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
extern "C" {
void snd_midi_event_reset_encode(snd_midi_event_t*) [[clang::nonblocking]];
void snd_midi_event_reset_decode(snd_midi_event_t*) [[clang::nonblocking]];
long snd_midi_event_encode(snd_midi_event_t*, const unsigned char*, long, snd_seq_event_t*) [[clang::nonblocking]];
long snd_midi_event_decode(snd_midi_event_t*, unsigned char*, long, const snd_seq_event_t*) [[clang::nonblocking]];
}
#endif
#endif

namespace cuelane_internal::seq_rt {

PF_RT_SYSCALLS_BEGIN

inline int event_input(snd_seq_t* seq, snd_seq_event_t** ev) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    return snd_seq_event_input(seq, ev);
}

// The events that the library's input buffer still holds, read before the
// kernel is asked again; reads a word of the handle, no system call.
inline int input_buffered(snd_seq_t* seq) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    return snd_seq_event_input_pending(seq, 0);
}

// The cells of the client's input pool that events waiting in the kernel
// take now; -1 when the query fails. Like the queue status query, an ioctl
// that copies a few words out of the kernel and never sleeps.
inline int input_cells(snd_seq_t* seq) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    snd_seq_client_pool_t* pool;
    snd_seq_client_pool_alloca(&pool);
    if (snd_seq_get_client_pool(seq, pool) < 0)
        return -1;
    return static_cast<int>(snd_seq_client_pool_get_input_pool(pool)) -
           static_cast<int>(snd_seq_client_pool_get_input_free(pool));
}

// Copies into the library's output buffer; no system call.
inline int event_output_buffer(snd_seq_t* seq, snd_seq_event_t* ev) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    return snd_seq_event_output_buffer(seq, ev);
}

// Takes the events toward dest off the queue and out of the library's
// output buffer. The ioctl, like the queue status query, only unlinks and
// frees the client's own cells under the kernel's spinlocks; it never waits
// for room or for a device.
inline void remove_output_to(snd_seq_t* seq, int queue, snd_seq_addr_t dest) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    snd_seq_remove_events_t* remove;
    snd_seq_remove_events_alloca(&remove);
    snd_seq_remove_events_set_condition(remove, SND_SEQ_REMOVE_OUTPUT | SND_SEQ_REMOVE_DEST);
    snd_seq_remove_events_set_queue(remove, queue);
    snd_seq_remove_events_set_dest(remove, &dest);
    snd_seq_remove_events(seq, remove);
}

inline int drain_output(snd_seq_t* seq) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    return snd_seq_drain_output(seq);
}

// The queue's real time; 0 when the query fails, since the status record
// starts zero-filled.
inline snd_seq_real_time_t queue_real_time(snd_seq_t* seq, int queue) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    snd_seq_get_queue_status(seq, queue, status);
    return *snd_seq_queue_status_get_real_time(status);
}

// CLOCK_MONOTONIC in nanoseconds, to place the port thread's looks at a
// device's buffer on the queue's clock.
inline int64_t monotonic_now_ns() PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline void wake(sem_t* sem) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    sem_post(sem);
}

PF_RT_SYSCALLS_END

} // namespace cuelane_internal::seq_rt
