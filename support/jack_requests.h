// The lock every thread of the program holds while it asks the JACK server
// for something: activation and deactivation (the host), port registration
// and unregistration and port metadata (the backends' scan, port and
// lifecycle threads).
//
// All threads of one client send their requests over one socket and read
// the replies from it, and the JACK library does not serialise them: two
// requests at once interleave on the socket, the server reads garbage and
// drops the client. That was seen as "can't activate jack client" when the
// raw scan thread registered its first ports while the host activated the
// client. The JACK process thread and JACK's notification thread make no
// requests and never take the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "monotonic_clock.h"
#include "time_units.h"

inline std::mutex jack_request_mutex;

// Holds jack_request_mutex for the rest of the scope.
using jack_request_guard = std::lock_guard<std::mutex>;

// JACK's notification thread walks the client's own list of ports, without
// a lock, whenever the server asks the client for its latencies (after every
// change of the graph, one round for capture and one for playback), before
// it calls the latency callback; jack_port_unregister erases the port from
// that list on the calling thread. A port unregistered while such a walk is
// under way frees the list node the walk stands on, and the notification
// thread crashes (seen when a card with 64 substreams was unplugged: each
// unregistration changes the graph, and the round it brings raced the
// next one). So a backend thread that lets ports go one after another
// waits, after each, until the round that its change brought is over.
//
// The host's latency callback counts the rounds; it runs last in a round.
inline std::atomic<unsigned> latency_rounds{0};
inline std::atomic<int64_t> latency_round_ns{0};

// JACK's notification thread, at the end of a playback round.
inline void latency_round_done()
{
    latency_round_ns.store(monotonic_ns(), std::memory_order_relaxed);
    latency_rounds.fetch_add(1, std::memory_order_release);
}

// Waits until a round has ended since `since` (a value of latency_rounds
// read before the change), for at most 100 ms. A client that has had no
// round for two seconds (not active, or no latency callback at all) gets
// none, and does not wait.
inline void await_latency_round(unsigned since)
{
    const int64_t start = monotonic_ns();
    if (start - latency_round_ns.load(std::memory_order_relaxed) > 2 * ns_per_second)
        return;
    while (latency_rounds.load(std::memory_order_acquire) == since && monotonic_ns() - start < ns_per_second / 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
