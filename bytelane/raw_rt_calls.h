// The one system call that the raw backend makes on the JACK process thread:
// the one-byte write that wakes a stream's MIDI thread at the end of a cycle.
#pragma once

#include "midi_backend.h"

#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define PF_RAW_RTSAN 1
#endif
#endif

namespace bytelane_internal {

// write() is a system call, so RealtimeSanitizer and the compile-time effect
// check treat it as one that may block. This one cannot: stream_init makes
// the write end of every MIDI thread's wake pipe non-blocking, so when the
// pipe is full (its reader has ended, or is far behind) the call fails at
// once with EAGAIN instead of waiting, and that failure is ignored on
// purpose: a full pipe already wakes any reader there is. One byte is less
// than PIPE_BUF, so it goes in whole or not at all, and the pipe's own lock
// in the kernel is held only for the copy of a byte by either side.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"
#endif
inline void wake_midi_thread(int write_fd, unsigned char byte) PF_PROCESS_THREAD
{
#ifdef PF_RAW_RTSAN
    __rtsan::ScopedDisabler deliberate;
#endif
    (void)!write(write_fd, &byte, 1);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

} // namespace bytelane_internal
