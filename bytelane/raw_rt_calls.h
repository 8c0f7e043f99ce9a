// The one system call that the raw backend makes on the JACK process thread:
// the one-byte write that wakes a stream's MIDI thread at the end of a cycle.
#pragma once

#include "thread_roles.h"
#include "rt_syscall.h"

#include <unistd.h>

namespace bytelane_internal {

PF_RT_SYSCALLS_BEGIN

// This write cannot wait: stream_init makes the write end of every MIDI
// thread's wake pipe non-blocking, so when the pipe is full (its reader has
// ended, or is far behind) the call fails at once with EAGAIN instead of
// waiting, and that failure is ignored on purpose: a full pipe already wakes
// any reader there is. One byte is less than PIPE_BUF, so it goes in whole
// or not at all, and the pipe's own lock in the kernel is held only for the
// copy of a byte by either side.
inline void wake_midi_thread(int write_fd, unsigned char byte) PF_PROCESS_THREAD
{
    PF_RT_SYSCALL;
    (void)!write(write_fd, &byte, 1);
}

PF_RT_SYSCALLS_END

} // namespace bytelane_internal
