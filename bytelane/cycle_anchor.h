// Where JACK's frame clock stands at least, by the last cycle that the
// process thread saw begin. The MIDI threads map between frames and time
// through JACK's estimate (jack_frame_time, jack_time_to_frames), which
// follows the cycles' wake-ups through a filter. After a stall of the server
// that estimate can lie tens of milliseconds behind cycles that have already
// begun, for seconds: a playback chunk then reached its device that much
// late, after the cycle that was to read its echo back had run, and a device
// stamp became a frame that much early. A cycle has begun at the latest when
// its process callback runs, so its start frame plus the time since then is
// a frame that the clock has reached for sure; where JACK's estimate lies
// behind it, the MIDI threads take that frame instead. Where the estimate
// agrees, nothing changes.
#pragma once

#include "frame_time.h"
#include "thread_roles.h"
#include "time_units.h"

#include <jack/types.h>

#include <atomic>
#include <cstdint>

namespace bytelane_internal {

// A cycle's start frame (high 32 bits) and JACK's microsecond clock as its
// process callback began (its low 32 bits, which wrap every 71 minutes); 0
// while no cycle has been seen.
inline uint64_t cycle_anchor_pack(jack_nframes_t cycle_start, jack_time_t seen_us) PF_ANY_THREAD
{
    const uint64_t anchor = (static_cast<uint64_t>(cycle_start) << 32) | static_cast<uint32_t>(seen_us);
    return anchor == 0 ? 1 : anchor;
}

// The anchor stays a lower bound only while the server keeps the nominal
// rate; the time since the callback counts for at most one period, and one
// millisecond less, so that a clock a little slow or a callback read a
// little late never moves a frame past the one JACK's estimate gives while
// that estimate is right.
constexpr int64_t cycle_anchor_margin_us = 1000;

// frame (JACK's estimate at JACK time at_us), or the frame that the anchor
// shows the clock has reached by at_us where the estimate lies more than
// estimate_slack_frames behind it. A time more than a period before the anchor's
// callback gets no bound.
// The anchor's cycle start and the time from its callback to at_us, counted
// for at most a period; false where the anchor gives no bound (none yet, no
// rate, or a time more than a period before its callback).
struct anchor_reading {
    jack_nframes_t cycle_start;
    int64_t counted_us;
};
inline bool read_anchor(uint64_t anchor, jack_time_t at_us, uint32_t sample_rate, jack_nframes_t nframes,
                        anchor_reading* out) PF_ANY_THREAD
{
    if (anchor == 0 || sample_rate == 0 || nframes == 0)
        return false;
    const int64_t since_us = static_cast<int32_t>(static_cast<uint32_t>(at_us) - static_cast<uint32_t>(anchor));
    const int64_t period_us = static_cast<int64_t>(nframes) * us_per_second / sample_rate;
    if (since_us < -period_us)
        return false;
    out->cycle_start = static_cast<jack_nframes_t>(anchor >> 32);
    out->counted_us = since_us < period_us ? since_us : period_us;
    return true;
}

inline uint64_t frame_at_least(uint64_t anchor, jack_time_t at_us, uint32_t sample_rate, jack_nframes_t nframes,
                               uint64_t frame) PF_ANY_THREAD
{
    anchor_reading r;
    if (!read_anchor(anchor, at_us, sample_rate, nframes, &r))
        return frame;
    const int64_t ahead = (r.counted_us - cycle_anchor_margin_us) * static_cast<int64_t>(sample_rate) / us_per_second;
    const uint64_t bound = static_cast<jack_nframes_t>(static_cast<int64_t>(r.cycle_start) + ahead);
    return frame_diff(bound, frame) > estimate_slack_frames(sample_rate, nframes) ? bound : frame;
}

// frame_at_least, bounded by the anchor's cycle line (its start plus the
// time since its callback, counted for at most a period) and the process
// thread's estimate_lead_bounds: within them while JACK's estimate recovers
// from a stall, and otherwise no further past the line than a period (a
// callback runs at most a period into its cycle), or estimate_slack_frames
// if that is more. A time past the period of a cycle that no later one has
// followed yet is thus at most a period past the next cycle's start: after a
// stall the MIDI threads can run before the server's driver thread, while
// JACK's estimate still extends the line of the cycles before the stall
// across it, and the cycles resume a period after the last one, not a stall
// later.
inline uint64_t frame_within_cycles(uint64_t anchor, estimate_bounds bounds, jack_time_t at_us,
                                    uint32_t sample_rate, jack_nframes_t nframes, uint64_t frame) PF_ANY_THREAD
{
    frame = frame_at_least(anchor, at_us, sample_rate, nframes, frame);
    anchor_reading r;
    if (!read_anchor(anchor, at_us, sample_rate, nframes, &r))
        return frame;
    const int64_t line =
        static_cast<int64_t>(r.cycle_start) + r.counted_us * static_cast<int64_t>(sample_rate) / us_per_second;
    if (bounds.least != estimate_unbounded.least) {
        const uint64_t bottom = static_cast<jack_nframes_t>(line + bounds.least);
        if (frame_diff(bottom, frame) > 0)
            frame = bottom;
    }
    const int32_t slack = estimate_slack_frames(sample_rate, nframes);
    const int64_t most = bounds.most != estimate_unbounded.most ? bounds.most
                         : slack > static_cast<int32_t>(nframes) ? slack : nframes;
    const uint64_t top = static_cast<jack_nframes_t>(line + most);
    return frame_diff(frame, top) > 0 ? top : frame;
}

// The furthest frame that the anchor's bound reaches (its cycle's end, less
// the margin): a chunk due later waits for the next cycle's anchor.
inline uint64_t cycle_anchor_reach(uint64_t anchor, uint32_t sample_rate, jack_nframes_t nframes) PF_ANY_THREAD
{
    const int64_t period_us = static_cast<int64_t>(nframes) * us_per_second / sample_rate;
    const int64_t ahead = (period_us - cycle_anchor_margin_us) * static_cast<int64_t>(sample_rate) / us_per_second;
    return static_cast<jack_nframes_t>(static_cast<int64_t>(anchor >> 32) + ahead);
}

// JACK process thread, at the start of its part of a cycle.
inline void cycle_anchor_store(uint64_t& anchor, jack_nframes_t cycle_start, jack_time_t seen_us) PF_ANY_THREAD
{
    std::atomic_ref<uint64_t>(anchor).store(cycle_anchor_pack(cycle_start, seen_us), std::memory_order_relaxed);
}
// MIDI thread, once a pass.
inline uint64_t cycle_anchor_load(const uint64_t& anchor) PF_ANY_THREAD
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(anchor)).load(std::memory_order_relaxed);
}

} // namespace bytelane_internal
