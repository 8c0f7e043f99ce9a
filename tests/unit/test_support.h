// Test support shared by the module tests: the one wait with a deadline, the
// one capture of standard error, and the fixture that builds a backend over
// freshly reset simulations, once per test or once per row of a table of
// cases. Used on the test's main thread; the capture may be read while
// other threads print.
#pragma once

#include <gtest/gtest.h>

#include "jack_sim.h"
#include "midi_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Polls cond every millisecond until it holds or the deadline passes; a
// last look at the deadline decides. Never sleep and hope: wait for the
// condition the test is about.
template <class Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Redirects file descriptor 2 into a memory file while it lives; take()
// returns what was printed since the last take(), also by other threads.
// Captures nest: the inner one hands descriptor 2 back to the outer one.
class stderr_capture {
public:
    stderr_capture()
    {
        std::fflush(stderr);
        saved_ = dup(2);
        file_ = memfd_create("stderr", 0);
        dup2(file_, 2);
    }
    ~stderr_capture()
    {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(file_);
    }
    std::string take()
    {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = pread(file_, buf, sizeof buf, pos_)) > 0) {
            out.append(buf, size_t(n));
            pos_ += n;
        }
        return out;
    }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

private:
    int saved_ = -1;
    int file_ = -1;
    off_t pos_ = 0;
};

// The lines as standard error shows them, each ended by a newline.
inline std::string lines(const std::vector<std::string>& each)
{
    std::string out;
    for (const auto& line : each)
        out += line + "\n";
    return out;
}

// A backend over freshly reset simulations. Platform names what differs
// between the backends:
//   static void reset();                       resets the ALSA simulation
//   static midi_backend* make(const char* name);
//   static void expect_released();             checks after a destroy: no
//                                              misuse, nothing left open
// The fixture resets both simulations before each test and destroys the
// backend after it. A test builds its backend with build() once it has set
// the simulations up, or with fresh(). Every row of a table of cases gets a
// new backend over new simulations, through fresh() or, where the fixture's
// SetUp builds the backend, through next_row(); a row that ends with
// destroy() has its backend checked under its own trace.
template <class Platform>
class backend_fixture : public testing::Test {
protected:
    void SetUp() override { reset_simulations(); }
    void TearDown() override { destroy(); }

    // The JACK server at 48000 Hz with the given period, and the ALSA side,
    // both as new.
    void reset_simulations(jack_nframes_t period = 256)
    {
        jack_sim::reset(48000, period);
        Platform::reset();
    }

    // Builds the backend over the simulations as they stand, after
    // destroying the one before.
    midi_backend* build(const char* name = nullptr)
    {
        destroy();
        backend = Platform::make(name);
        EXPECT_NE(backend, nullptr);
        return backend;
    }

    // A new backend over new simulations: destroys the current one (and
    // checks what it left), resets the simulations, lets prepare set them
    // up and builds the backend.
    midi_backend* fresh(const std::function<void()>& prepare = {}, jack_nframes_t period = 256,
                        const char* name = nullptr)
    {
        destroy();
        reset_simulations(period);
        if (prepare)
            prepare();
        return build(name);
    }

    // The next row of a table, on a backend that the fixture's SetUp
    // builds: the one before is destroyed and checked, the fixture set up
    // anew.
    void next_row()
    {
        TearDown();
        SetUp();
    }

    // Destroys the backend, if any, and checks what the simulations saw.
    // A fixture whose tests leave the backend in a state that destroy does
    // not expect puts it right first, then calls this.
    virtual void destroy()
    {
        if (backend)
            backend->destroy(backend);
        backend = nullptr;
        Platform::expect_released();
    }

    midi_backend* backend = nullptr;
};

} // namespace test_support
