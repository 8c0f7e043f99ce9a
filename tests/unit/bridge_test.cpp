// Module tests of host/bridge.cpp, the host's callbacks, over the JACK
// server simulation: the process callback's read and write, the freewheel
// callback's stop and start, the latency callback's ranges on the client's
// own MIDI ports and its count of latency rounds, and the run flag that
// the shutdown callback and the signal handler clear. A backend that only
// records what it is asked stands in for both backends.
#include "bridge.h"
#include "jack_requests.h"
#include "midi_backend.h"

#include "jack_sim.h"

#include <gtest/gtest.h>

#include <jack/midiport.h>

#include <string>
#include <vector>

namespace {

// What the backend was asked, in order; read and write run on the process
// thread, so the record is a fixed array written without allocating.
struct recording_backend {
    midi_backend base{};
    struct call {
        const char* op;
        jack_nframes_t nframes;
    } calls[8];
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
    if (r->count < 8)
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
        backend.base.start = record_start;
        backend.base.stop = record_stop;
        backend.base.read = record_read;
        backend.base.write = record_write;
    }
};

TEST_F(callbacks, a_cycle_reads_then_writes_with_its_frame_count_and_returns_0_whatever_the_backend_says)
{
    jack_set_process_callback(jack_sim::client(), jack_process, &backend.base);
    EXPECT_EQ(jack_sim::run_cycle(0, 256, 0), 0);
    EXPECT_EQ(jack_sim::run_cycle(256, 1024, 256), 0);
    EXPECT_EQ(backend.seen(), (std::vector<std::string>{"read 256", "write 256", "read 1024", "write 1024"}));
}

TEST_F(callbacks, freewheeling_stops_the_backend_and_its_end_starts_it_again)
{
    jack_set_freewheel_callback(jack_sim::client(), jack_freewheel, &backend.base);
    jack_sim::freewheel(true);
    EXPECT_EQ(backend.seen(), std::vector<std::string>{"stop"});
    jack_sim::freewheel(false);
    EXPECT_EQ(backend.seen(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(jack_sim::misuse(), std::vector<std::string>{});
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
