// Shared set-up of the sequencer backend's module tests: the shared fixture
// over the JACK server and sequencer simulations, cycles run the way the
// host's process callback runs them, freewheel changes handled the way the
// host handles them, and waiting with a deadline for what the port thread
// does.
#pragma once

#include "test_support.h"

#include "alsa_seq_sim.h"
#include "bridge.h"
#include "jack_sim.h"
#include "midi_backend.h"

#include <functional>
#include <string>
#include <vector>

namespace cuelane_test {

using test_support::stderr_capture;
using test_support::wait_until;

constexpr unsigned int read_write_caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                         SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned int read_caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned int write_caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

inline snd_seq_addr_t addr(int client, int port)
{
    return {static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
}

inline bool registered(const std::string& name)
{
    return jack_sim::find(name) != nullptr;
}

// The sequencer backend's side of the shared fixture.
struct seq_platform {
    static void reset() { alsa_seq_sim::reset(); }
    static midi_backend* make(const char* name) { return cuelane_new(jack_sim::client(), name); }
    static void expect_released()
    {
        EXPECT_EQ(jack_sim::misuse(), std::vector<std::string>{});
        EXPECT_EQ(alsa_seq_sim::misuse(), std::vector<std::string>{});
    }
};

struct backend_test : test_support::backend_fixture<seq_platform> {
    // Built, attached and started, with the queue's start request drained
    // by one cycle, as the host leads up to its first real cycle.
    void start_backend()
    {
        ASSERT_NE(build(), nullptr);
        attach_and_start();
    }

    // The backend just built attached and started in the same way.
    void attach_and_start()
    {
        ASSERT_NE(backend, nullptr);
        ASSERT_EQ(backend->attach(backend), 0);
        ASSERT_EQ(backend->start(backend), 0);
        cycle(0, 256, 0);
    }

    int own() const { return alsa_seq_sim::own_client(); }

    // One process cycle: the backend's read, then its write.
    void cycle(jack_nframes_t cycle_start, jack_nframes_t nframes, jack_nframes_t frame_now)
    {
        jack_sim::set_cycle(cycle_start, nframes, frame_now);
        backend->read(backend, nframes);
        backend->write(backend, nframes);
    }

    // A freewheel change as the host handles it: JACK reports it to the
    // host's callback on its notification thread, and the run loop's next
    // turn on the main thread (this one) stops or starts the backend.
    void freewheel(bool starting)
    {
        run_loop_init();
        jack_set_freewheel_callback(jack_sim::client(), jack_freewheel, nullptr);
        jack_sim::freewheel(starting);
        EXPECT_TRUE(run_loop_step(backend, follow, 0));
    }
    freewheel_follow follow{freewheel_begins.load(), false};

    // Runs cycles until the port thread has done what cond waits for.
    bool cycles_until(const std::function<bool()>& cond)
    {
        return wait_until([&] {
            cycle(0, 256, 0);
            return cond();
        });
    }
};

} // namespace cuelane_test
