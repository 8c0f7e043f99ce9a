// Module tests of host/bridge.cpp, the host's callbacks and the run loop's
// step, over the JACK server simulation: the process callback's read and
// write, the freewheel callback that only records what JACK reports and the
// run loop's step that stops and starts the backend for it, the latency
// callback's ranges on the client's own MIDI ports and its count of latency
// rounds, and the run flag that the shutdown callback and the signal
// handler clear, waking the run loop. A backend that only records what it
// is asked stands in for both backends.
#include "bridge.h"
#include "jack_requests.h"
#include "midi_backend.h"
#include "time_units.h"

#include "jack_sim.h"

#include <gtest/gtest.h>

#include <jack/midiport.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the backend was asked, in order; read and write run on the process
// thread, so the record is a fixed array written without allocating.
struct recording_backend {
    midi_backend base{};
    struct call {
        const char* op;
        jack_nframes_t nframes;
    } calls[16];
    int count = 0;

    std::vector<std::string> seen() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(calls[i].nframes ? std::string(calls[i].op) + " " + std::to_string(calls[i].nframes)
                                           : std::string(calls[i].op));
        return out;
    }
};

void record(midi_backend* b, const char* op, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    auto* r = reinterpret_cast<recording_backend*>(b);
    if (r->count < 16)
        r->calls[r->count++] = {op, nframes};
}

int record_start(midi_backend* b)
{
    record(b, "start", 0);
    return 0;
}

int record_stop(midi_backend* b)
{
    record(b, "stop", 0);
    return 0;
}

int record_read(midi_backend* b, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    record(b, "read", nframes);
    return -1;
}

int record_write(midi_backend* b, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    record(b, "write", nframes);
    return -1;
}

struct callbacks : ::testing::Test {
    recording_backend backend;

    void SetUp() override
    {
        jack_sim::reset(48000, 256);
        backend = recording_backend{};
        backend.base.start = record_start;
        backend.base.stop = record_stop;
        backend.base.read = record_read;
        backend.base.write = record_write;
        run_loop_init();
        keep_walking.store(1);
        freewheel_wanted.store(0);
        freewheel_begins.store(0);
    }

    // A fresh start for the next row of a table, the host's callbacks set.
    void next_row()
    {
        SetUp();
        jack_set_freewheel_callback(jack_sim::client(), jack_freewheel, nullptr);
        jack_on_shutdown(jack_sim::client(), jack_shutdown, nullptr);
    }
};

TEST_F(callbacks, a_cycle_reads_then_writes_with_its_frame_count_and_returns_0_whatever_the_backend_says)
{
    jack_set_process_callback(jack_sim::client(), jack_process, &backend.base);
    EXPECT_EQ(jack_sim::run_cycle(0, 256, 0), 0);
    EXPECT_EQ(jack_sim::run_cycle(256, 1024, 256), 0);
    EXPECT_EQ(backend.seen(), (std::vector<std::string>{"read 256", "write 256", "read 1024", "write 1024"}));
}

// What JACK reports and what the run loop does, in order: y freewheel
// begins, n it ends (each reported to the callback as the notification
// thread would), x SIGINT or SIGTERM; s one turn of the run loop, which
// goes on, e one that ends it. The callback itself asks the backend
// nothing: its stop and start come from the turns alone.
TEST_F(callbacks, the_run_loop_stops_the_backend_while_jack_freewheels_and_starts_it_after)
{
    struct {
        const char* what;
        const char* steps;
        std::vector<std::string> calls;
    } cases[] = {
        {"freewheel begins", "ys", {"stop"}},
        {"and ends", "ysns", {"stop", "start"}},
        {"begins and ends before the loop's turn", "yns", {"stop", "start"}},
        // Still stopped from the first, the backend needs no second stop.
        {"ends, begins and ends again before the loop's turn", "ysnyns", {"stop", "start"}},
        {"begins, ends and begins again before the loop's turn", "ynys", {"stop"}},
        {"reported twice each way, then again", "ysysnsnsysns", {"stop", "start", "stop", "start"}},
        {"turns with nothing reported", "ssysss", {"stop"}},
        {"the program is told to end while JACK freewheels", "ysxne", {"stop"}},
        {"told to end before the loop saw the freewheel", "yxe", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.steps);
        next_row();
        freewheel_follow follow;
        for (const char* step = c.steps; *step; ++step) {
            const int before = backend.count;
            switch (*step) {
            case 'y':
            case 'n':
                jack_sim::freewheel(*step == 'y');
                EXPECT_EQ(backend.count, before) << "the callback called the backend";
                break;
            case 'x': sigint_handler(15); break;
            // The callbacks posted the wake-up, so no turn waits out its
            // timeout; one that finds nothing posted waits 10 ms.
            case 's': EXPECT_TRUE(run_loop_step(&backend.base, follow, 10000000)); break;
            case 'e': EXPECT_FALSE(run_loop_step(&backend.base, follow, 10000000)); break;
            }
        }
        EXPECT_EQ(backend.seen(), c.calls);
        EXPECT_EQ(jack_sim::misuse(), std::vector<std::string>{});
    }
}

// Each report wakes a run loop turn that waits for up to a minute at once,
// from another thread as JACK and the signal delivery do; the shutdown and
// the signal end the loop.
TEST_F(callbacks, freewheel_shutdown_and_signals_wake_the_waiting_run_loop)
{
    struct {
        const char* what;
        void (*report)();
        bool walks_on;
        std::vector<std::string> calls;
    } cases[] = {
        {"freewheel begins", [] { jack_sim::freewheel(true); }, true, {"stop"}},
        {"the server goes away", [] { jack_sim::shutdown(); }, false, {}},
        {"SIGINT or SIGTERM", [] { sigint_handler(2); }, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        freewheel_follow follow;
        const auto t0 = std::chrono::steady_clock::now();
        std::thread reporter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c.report();
        });
        EXPECT_EQ(run_loop_step(&backend.base, follow, 60 * ns_per_second), c.walks_on);
        const auto waited = std::chrono::steady_clock::now() - t0;
        reporter.join();
        EXPECT_LT(waited, std::chrono::seconds(10));
        EXPECT_EQ(backend.seen(), c.calls);
    }
}

// One period each way, on the client's own MIDI ports only: capture latency
// on the ports that JACK reads from (JackPortIsOutput, the "in" ports),
// playback latency on those that JACK writes to. The ranges follow the
// period, and every playback round, the last of a pair, counts as one.
TEST_F(callbacks, latency_rounds_give_each_own_midi_port_one_period_in_its_direction)
{
    jack_client_t* client = jack_sim::client();
    jack_port_t* in = jack_port_register(client, "in-20-0-Keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_port_t* out = jack_port_register(client, "out-20-0-Keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_port_t* audio = jack_port_register(client, "audio", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_port_t* foreign_in = jack_sim::add_foreign_port("synth", "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    jack_port_t* foreign_out =
        jack_sim::add_foreign_port("synth", "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    ASSERT_TRUE(in && out && audio);
    jack_set_latency_callback(client, report_port_latency, client);

    auto range = [](jack_port_t* port, jack_latency_callback_mode_t mode) {
        const jack_latency_range_t r = jack_sim::latency_range(port, mode);
        return std::vector<jack_nframes_t>{r.min, r.max};
    };
    const std::vector<jack_nframes_t> none{0, 0};
    for (jack_nframes_t period : {256u, 1024u}) {
        SCOPED_TRACE(period);
        jack_sim::set_cycle(0, period, 0);
        const std::vector<jack_nframes_t> one_period{period, period};
        const unsigned rounds = latency_rounds.load();
        jack_sim::latency(JackCaptureLatency);
        EXPECT_EQ(latency_rounds.load(), rounds);
        jack_sim::latency(JackPlaybackLatency);
        EXPECT_EQ(latency_rounds.load(), rounds + 1);

        EXPECT_EQ(range(in, JackCaptureLatency), one_period);
        EXPECT_EQ(range(in, JackPlaybackLatency), none);
        EXPECT_EQ(range(out, JackPlaybackLatency), one_period);
        EXPECT_EQ(range(out, JackCaptureLatency), none);
        for (jack_port_t* other : {audio, foreign_in, foreign_out}) {
            EXPECT_EQ(range(other, JackCaptureLatency), none);
            EXPECT_EQ(range(other, JackPlaybackLatency), none);
        }
    }
    EXPECT_EQ(jack_sim::misuse(), std::vector<std::string>{});
}

TEST_F(callbacks, the_server_going_away_and_a_signal_both_end_the_run)
{
    struct {
        const char* what;
        void (*end)();
    } cases[] = {
        {"shutdown", [] { jack_sim::shutdown(); }},
        {"SIGINT or SIGTERM", [] { sigint_handler(2); }},
    };
    jack_on_shutdown(jack_sim::client(), jack_shutdown, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keep_walking.store(1);
        c.end();
        EXPECT_EQ(keep_walking.load(), 0);
    }
}

} // namespace
