// Transfers through JACK's lock-free single-writer single-reader ring, for
// every thread of both backends, the JACK process thread included.
//
// The JACK library of Debian 12 moves a ring's indices without memory fences,
// so on weakly ordered processors (ARM) a reader could see the write index
// move before the bytes it covers, and a writer could reuse space before the
// reader has finished copying out of it. These helpers copy through the
// ring's vectors and put an acquire fence after reading the other side's
// index and a release fence before moving their own. The same two places
// tell ThreadSanitizer about the hand-over, since the library itself is not
// instrumented.
#pragma once

#include "rt_library.h"
#include "thread_roles.h"

#include <jack/ringbuffer.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PF_RING_TSAN 1
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif
#endif

namespace ring_io {

inline void other_side_seen(jack_ringbuffer_t* rb, bool reader) PF_ANY_THREAD
{
    std::atomic_thread_fence(std::memory_order_acquire);
#ifdef PF_RING_TSAN
    __tsan_acquire(reader ? (void*)&rb->write_ptr : (void*)&rb->read_ptr);
#else
    (void)rb;
    (void)reader;
#endif
}

inline void own_side_done(jack_ringbuffer_t* rb, bool reader) PF_ANY_THREAD
{
#ifdef PF_RING_TSAN
    __tsan_release(reader ? (void*)&rb->read_ptr : (void*)&rb->write_ptr);
#else
    (void)rb;
    (void)reader;
#endif
    std::atomic_thread_fence(std::memory_order_release);
}

// Copies len bytes into the free space that vec describes, starting at
// offset at; the caller has made sure that they fit.
inline void copy_in(const jack_ringbuffer_data_t vec[2], size_t at, const void* src, size_t len) PF_ANY_THREAD
{
    const auto* from = static_cast<const char*>(src);
    if (at < vec[0].len) {
        const size_t first = len < vec[0].len - at ? len : vec[0].len - at;
        std::memcpy(vec[0].buf + at, from, first);
        from += first;
        len -= first;
        at = vec[0].len;
    }
    if (len)
        std::memcpy(vec[1].buf + (at - vec[0].len), from, len);
}

} // namespace ring_io

// Bytes that can be read now; what they cover is visible to the caller.
inline size_t ring_read_space(jack_ringbuffer_t* rb) PF_ANY_THREAD
{
    size_t n = jack_ringbuffer_read_space(rb);
    ring_io::other_side_seen(rb, true);
    return n;
}

// Bytes that can be written now, without overwriting what the reader holds.
inline size_t ring_write_space(jack_ringbuffer_t* rb) PF_ANY_THREAD
{
    size_t n = jack_ringbuffer_write_space(rb);
    ring_io::other_side_seen(rb, false);
    return n;
}

// Writes one record whole, or nothing when the ring lacks room for all of
// it, so that a reader never finds part of a record; true when it went in.
// A record may come in two parts (a header and the bytes it describes),
// which go in one after the other and reach the reader together.
inline bool ring_write_record(jack_ringbuffer_t* rb, const void* head, size_t head_len,
                              const void* tail = nullptr, size_t tail_len = 0) PF_ANY_THREAD
{
    jack_ringbuffer_data_t vec[2];
    jack_ringbuffer_get_write_vector(rb, vec);
    ring_io::other_side_seen(rb, false);
    if (vec[0].len + vec[1].len < head_len + tail_len)
        return false;
    ring_io::copy_in(vec, 0, head, head_len);
    if (tail_len)
        ring_io::copy_in(vec, head_len, tail, tail_len);
    ring_io::own_side_done(rb, false);
    jack_ringbuffer_write_advance(rb, head_len + tail_len);
    return true;
}

// Copies up to len bytes out without consuming them; returns how many.
inline size_t ring_peek(jack_ringbuffer_t* rb, void* dst, size_t len) PF_ANY_THREAD
{
    jack_ringbuffer_data_t vec[2];
    jack_ringbuffer_get_read_vector(rb, vec);
    ring_io::other_side_seen(rb, true);
    auto* to = static_cast<char*>(dst);
    size_t first = len < vec[0].len ? len : vec[0].len;
    std::memcpy(to, vec[0].buf, first);
    size_t second = len - first < vec[1].len ? len - first : vec[1].len;
    if (second)
        std::memcpy(to + first, vec[1].buf, second);
    return first + second;
}

// Gives up to len bytes back to the writer; returns how many.
inline size_t ring_skip(jack_ringbuffer_t* rb, size_t len) PF_ANY_THREAD
{
    size_t avail = jack_ringbuffer_read_space(rb);
    size_t n = len < avail ? len : avail;
    ring_io::own_side_done(rb, true);
    jack_ringbuffer_read_advance(rb, n);
    return n;
}

// Copies up to len bytes out and consumes them; returns how many.
inline size_t ring_read(jack_ringbuffer_t* rb, void* dst, size_t len) PF_ANY_THREAD
{
    size_t n = ring_peek(rb, dst, len);
    ring_io::own_side_done(rb, true);
    jack_ringbuffer_read_advance(rb, n);
    return n;
}

// The readable bytes as at most two contiguous parts, for readers that copy
// straight out of the ring (to a device, into a JACK buffer); finish with
// ring_skip.
inline void ring_read_vector(jack_ringbuffer_t* rb, jack_ringbuffer_data_t vec[2]) PF_ANY_THREAD
{
    jack_ringbuffer_get_read_vector(rb, vec);
    ring_io::other_side_seen(rb, true);
}

// The free space as at most two contiguous parts, for writers that fill the
// ring straight from a device; finish with ring_commit.
inline void ring_write_vector(jack_ringbuffer_t* rb, jack_ringbuffer_data_t vec[2]) PF_ANY_THREAD
{
    jack_ringbuffer_get_write_vector(rb, vec);
    ring_io::other_side_seen(rb, false);
}

// Publishes len bytes written through ring_write_vector.
inline void ring_commit(jack_ringbuffer_t* rb, size_t len) PF_ANY_THREAD
{
    ring_io::own_side_done(rb, false);
    jack_ringbuffer_write_advance(rb, len);
}
