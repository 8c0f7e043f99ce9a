// Test support for the raw backend's module tests: a fresh backend over the
// JACK and sound card simulations, standard error captured for exact message
// checks, and waits with deadlines. Used on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include "alsa_raw_sim.h"
#include "jack_sim.h"
#include "raw_records.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bytelane_test {

// Redirects file descriptor 2 into a memory file while it lives; take()
// returns what was printed since the last take(), from any thread.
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

// Polls cond every millisecond until it holds or the deadline passes.
template <class Cond>
bool wait_for(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string lines(const std::vector<std::string>& each)
{
    std::string out;
    for (const auto& line : each)
        out += line + "\n";
    return out;
}

// A backend built over freshly reset simulations, with standard error
// captured from before construction to after destruction; both
// simulations must have seen no misuse.
class backend_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        jack_sim::reset();
        alsa_raw_sim::reset();
        capture_ = std::make_unique<stderr_capture>();
        backend_ = bytelane_new(jack_sim::client());
        ASSERT_NE(backend_, nullptr);
    }
    void TearDown() override
    {
        destroy();
        capture_.reset();
        EXPECT_EQ(jack_sim::misuse(), std::vector<std::string>{});
        EXPECT_EQ(alsa_raw_sim::misuse(), std::vector<std::string>{});
        EXPECT_EQ(alsa_raw_sim::open_handles(), 0);
        EXPECT_EQ(alsa_raw_sim::open_controls(), 0);
        EXPECT_EQ(jack_sim::live_threads(), 0);
    }
    void destroy()
    {
        if (backend_)
            backend_->destroy(backend_);
        backend_ = nullptr;
    }
    bytelane_internal::bytelane* self() { return reinterpret_cast<bytelane_internal::bytelane*>(backend_); }
    std::string output() { return capture_->take(); }

    // The port list as "device name state" lines, in list order.
    std::string listing()
    {
        std::ostringstream out;
        for (bytelane_internal::raw_port* p = self()->port_list; p; p = p->next)
            out << p->device << " " << p->name << " " << bytelane_internal::port_state_load(p) << "\n";
        return out.str();
    }
    std::vector<bytelane_internal::raw_port*> ports()
    {
        std::vector<bytelane_internal::raw_port*> out;
        for (bytelane_internal::raw_port* p = self()->port_list; p; p = p->next)
            out.push_back(p);
        return out;
    }
    // What the process thread would take from a stream's jack_side ring.
    std::vector<bytelane_internal::raw_port*> take_new_ports(int stream)
    {
        std::vector<bytelane_internal::raw_port*> out;
        jack_ringbuffer_t* ring = self()->streams[stream].jack_side.new_ports;
        bytelane_internal::raw_port* p;
        while (jack_ringbuffer_read(ring, reinterpret_cast<char*>(&p), sizeof p) == sizeof p)
            out.push_back(p);
        return out;
    }

    midi_backend* backend_ = nullptr;
    std::unique_ptr<stderr_capture> capture_;
};

} // namespace bytelane_test
