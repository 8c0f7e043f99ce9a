// The link between JACK's frame clock and the real time of the backend's
// queue, as the timing snapshots of the read and write calls see it. Process
// thread only.
//
// One snapshot reads both clocks at one moment, and either reading can be
// off by milliseconds while the other is right: the queue's time, as the
// sequencer reports it, stands still until its timer's next tick is served,
// and after a stall of the machine that tick comes late (7.8 ms seen in the
// test guest); and JACK's estimate of the current frame lies a whole period
// before the cycle's start in some cycles that start late. Every message of
// such a cycle would be placed off by the error, hundreds of frames. Both
// clocks run at one rate, give or take some parts per million, so the pairs
// of recent snapshots lie on one line: each of the last span pairs tells
// the queue's time at the new snapshot's frame, and the median of what they
// tell is taken. One or two snapshots in a row that are off (both calls of
// one cycle) are outvoted; a real step of the link (the server restarted
// its cycles after a missed one) is followed from the third snapshot after
// it, a cycle and a half. A snapshot that lies further off the line than
// such errors go (two periods, and at least max_link_error_ns) is no
// reading error: the line starts afresh from it at once, so that no port's
// events are ever held far from the queue's own time.
#pragma once

#include "frame_time.h"
#include "thread_roles.h"
#include "time_units.h"

#include <jack/types.h>

#include <cstdint>

// The least of the bound above, for short periods: a late timer tick can
// hold the queue's time back for several milliseconds whatever the period.
constexpr int64_t max_link_error_ns = 20000000;

// The bound itself, in nanoseconds, for a period of nframes.
inline int64_t clock_link_bound_ns(jack_nframes_t nframes, uint32_t sample_rate) PF_ANY_THREAD
{
    const int64_t two_periods = 2 * static_cast<int64_t>(nframes) * ns_per_second / sample_rate;
    return two_periods > max_link_error_ns ? two_periods : max_link_error_ns;
}

struct clock_link {
    static constexpr int span = 5;
    jack_nframes_t frame[span];
    int64_t seq_ns[span];
    // Pairs held, up to span, and the slot of the oldest (the next to go).
    int count;
    int next;
    // The cycle and period of the last snapshot.
    jack_nframes_t last_cycle_start;
    jack_nframes_t last_nframes;
};

inline void clock_link_forget(clock_link* link) PF_PROCESS_THREAD
{
    link->count = 0;
    link->next = 0;
}

// Keeps the pair in place of the oldest once span are held.
inline void clock_link_keep(clock_link* link, jack_nframes_t frame, int64_t seq_ns) PF_PROCESS_THREAD
{
    const int slot = link->count < clock_link::span ? link->count++ : link->next;
    link->next = (slot + 1) % clock_link::span;
    link->frame[slot] = frame;
    link->seq_ns[slot] = seq_ns;
}

// Takes the pair (frame_now, seq_now_ns) of a snapshot in the cycle that
// starts at cycle_start and returns the queue's time at frame_now by the
// link. What was learnt before a change of period, or before a pause of
// more than a few cycles (the backend stopped, the server freewheeled), is
// forgotten first: the server restarts its cycles then, and frames and time
// need not keep their old distance. A queue time of 0 or less (the queue
// has not started yet, or the status query failed) is no observation.
inline int64_t clock_link_time(clock_link* link, jack_nframes_t cycle_start, jack_nframes_t nframes,
                               uint32_t sample_rate, jack_nframes_t frame_now, int64_t seq_now_ns) PF_PROCESS_THREAD
{
    if (link->count > 0) {
        const int32_t since = frame_diff(cycle_start, link->last_cycle_start);
        if (nframes != link->last_nframes || since < 0 ||
            static_cast<int64_t>(since) > 4 * static_cast<int64_t>(nframes))
            clock_link_forget(link);
    }
    link->last_cycle_start = cycle_start;
    link->last_nframes = nframes;
    if (seq_now_ns > 0)
        clock_link_keep(link, frame_now, seq_now_ns);
    if (link->count == 0)
        return seq_now_ns;
    // An odd number of the newest pairs, so that the median is one of
    // them: with two, the newer one.
    const int voters = link->count % 2 ? link->count : link->count - 1;
    int64_t told[clock_link::span];
    for (int k = 0; k < voters; ++k) {
        const int slot = (link->next + clock_link::span - 1 - k) % clock_link::span;
        // Signed and in 64 bits: 2^31 frames times 10^9 stays inside.
        const int64_t frames = frame_diff(frame_now, link->frame[slot]);
        const int64_t t = link->seq_ns[slot] + frames * ns_per_second / sample_rate;
        int j = k;
        for (; j > 0 && told[j - 1] > t; --j)
            told[j] = told[j - 1];
        told[j] = t;
    }
    const int64_t median = told[voters / 2];
    if (seq_now_ns > 0) {
        const int64_t off = median > seq_now_ns ? median - seq_now_ns : seq_now_ns - median;
        if (off > clock_link_bound_ns(nframes, sample_rate)) {
            clock_link_forget(link);
            clock_link_keep(link, frame_now, seq_now_ns);
            return seq_now_ns;
        }
    }
    return median;
}
