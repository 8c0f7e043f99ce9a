// Test support for the raw backend's module tests: the shared fixture over
// the JACK and sound card simulations, and a backend built for each test
// with standard error captured for exact message checks. Used on the test's
// main thread.
#pragma once

#include "test_support.h"

#include "alsa_raw_sim.h"
#include "jack_sim.h"
#include "raw_records.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bytelane_test {

using test_support::lines;
using test_support::stderr_capture;
using test_support::wait_until;

// The raw backend's side of the shared fixture: the sound card simulation,
// and after a destroy no handle, control or thread left.
struct raw_platform {
    static void reset() { alsa_raw_sim::reset(); }
    static midi_backend* make(const char*) { return bytelane_new(jack_sim::client()); }
    static void expect_released()
    {
        EXPECT_EQ(jack_sim::misuse(), std::vector<std::string>{});
        EXPECT_EQ(alsa_raw_sim::misuse(), std::vector<std::string>{});
        EXPECT_EQ(alsa_raw_sim::open_handles(), 0);
        EXPECT_EQ(alsa_raw_sim::open_controls(), 0);
        EXPECT_EQ(jack_sim::live_threads(), 0);
    }
};

using raw_fixture = test_support::backend_fixture<raw_platform>;

// A backend whose ports the test drives itself, a pass or a cycle at a time,
// with no backend thread running: its ports come from one scan, and it is
// marked running without its threads, and stopped again before it is
// destroyed. What the scan and the destroy print is dropped.
class threadless_test : public raw_fixture {
protected:
    // A new backend over new simulations that prepare sets up.
    void open_ports(const std::function<void()>& prepare)
    {
        ASSERT_NE(fresh(prepare), nullptr);
        self = reinterpret_cast<bytelane_internal::bytelane*>(backend);
        {
            stderr_capture quiet;
            bytelane_internal::scan_cycle(self);
        }
        bytelane_internal::running_store(self, 1);
    }
    void destroy() override
    {
        if (backend)
            bytelane_internal::running_store(self, 0);
        stderr_capture quiet;
        raw_fixture::destroy();
    }

    bytelane_internal::bytelane* self = nullptr;
};

// A backend built for each test, with standard error captured from before
// construction to after destruction.
class backend_test : public raw_fixture {
protected:
    void SetUp() override
    {
        raw_fixture::SetUp();
        capture_ = std::make_unique<stderr_capture>();
        ASSERT_NE(build(), nullptr);
    }
    void TearDown() override
    {
        raw_fixture::TearDown();
        capture_.reset();
    }
    bytelane_internal::bytelane* self() { return reinterpret_cast<bytelane_internal::bytelane*>(backend); }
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

    std::unique_ptr<stderr_capture> capture_;
};

} // namespace bytelane_test
