// Shared set-up of the sequencer backend's module tests: a fresh JACK server
// and sequencer simulation per test, the backend built on them, cycles run
// the way the host's process callback runs them, and waiting with a
// deadline for what the port thread does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alsa_seq_sim.h"
#include "jack_sim.h"
#include "midi_backend.h"

namespace cuelane_test {

constexpr unsigned int read_write_caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                         SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned int read_caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned int write_caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

inline snd_seq_addr_t addr(int client, int port)
{
    return {static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
}

// Waits until cond holds, at most a few seconds; true if it did.
inline bool eventually(const std::function<bool()>& cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool registered(const std::string& name)
{
    return jack_sim::find(name) != nullptr;
}

struct backend_test : testing::Test {
    midi_backend* b = nullptr;

    void SetUp() override
    {
        jack_sim::reset(48000, 256);
        alsa_seq_sim::reset();
    }

    void TearDown() override
    {
        if (b)
            b->destroy(b);
        EXPECT_EQ(jack_sim::misuse(), std::vector<std::string>{});
        EXPECT_EQ(alsa_seq_sim::misuse(), std::vector<std::string>{});
    }

    midi_backend* make(const char* name = nullptr)
    {
        b = cuelane_new(jack_sim::client(), name);
        return b;
    }

    // Built, attached and started, with the queue's start request drained
    // by one cycle, as the host leads up to its first real cycle.
    void start_backend()
    {
        make();
        ASSERT_EQ(b->attach(b), 0);
        ASSERT_EQ(b->start(b), 0);
        cycle(0, 256, 0);
    }

    int own() const { return alsa_seq_sim::own_client(); }

    // One process cycle: the backend's read, then its write.
    void cycle(jack_nframes_t cycle_start, jack_nframes_t nframes, jack_nframes_t frame_now)
    {
        jack_sim::set_cycle(cycle_start, nframes, frame_now);
        b->read(b, nframes);
        b->write(b, nframes);
    }

    // Runs cycles until the port thread has done what cond waits for.
    bool cycles_until(const std::function<bool()>& cond)
    {
        return eventually([&] {
            cycle(0, 256, 0);
            return cond();
        });
    }
};

} // namespace cuelane_test
