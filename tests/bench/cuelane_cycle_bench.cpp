// The sequencer backend's cost per process cycle over the simulated JACK
// server and sequencer: an idle cycle with 0, 16 and 63 mirrored ports per
// direction, and the cost per captured and per played event, beside a plain
// copy of the same bytes. Runs on the benchmark's thread as the process
// thread. The simulation's calls (one lock each) are part of the figures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "alsa_seq_sim.h"
#include "jack_sim.h"
#include "midi_backend.h"

namespace {

constexpr unsigned int both_ways = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                   SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

struct bench_backend {
    midi_backend* b;

    explicit bench_backend(int ports)
    {
        jack_sim::reset(48000, 256);
        alsa_seq_sim::reset();
        // A sequencer client has at most 254 ports: 100 a client.
        for (int p = 0; p < ports; ++p)
            alsa_seq_sim::add_port(30 + p / 100, p % 100, "p" + std::to_string(p), both_ways);
        b = cuelane_new(jack_sim::client(), nullptr);
        b->attach(b);
        b->start(b);
        cycle();
    }
    ~bench_backend() { b->destroy(b); }

    void cycle()
    {
        jack_sim::set_cycle(1000, 256, 1010);
        b->read(b, 256);
        b->write(b, 256);
    }
};

void idle_cycle(benchmark::State& state)
{
    bench_backend be(static_cast<int>(state.range(0)));
    for (auto _ : state)
        be.cycle();
}
BENCHMARK(idle_cycle)->Arg(0)->Arg(16)->Arg(63)->Arg(500);

// Events per cycle from one foreign port, each decoded and placed.
void capture_events(benchmark::State& state)
{
    bench_backend be(16);
    int n = static_cast<int>(state.range(0));
    alsa_seq_sim::set_queue_time(2000000000);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < n; ++i)
            alsa_seq_sim::deliver({30, 0}, {0x90, 60, 100}, 1995000000);
        state.ResumeTiming();
        be.cycle();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(capture_events)->Arg(1)->Arg(64);

// Events per cycle into one JACK input port, each encoded and scheduled.
void playback_events(benchmark::State& state)
{
    bench_backend be(16);
    int n = static_cast<int>(state.range(0));
    jack_port_t* in = jack_sim::find("out-30-0-p0");
    jack_sim::set_cycle(1000, 256, 1010);
    for (int i = 0; i < n; ++i)
        jack_sim::put_event(in, static_cast<jack_nframes_t>(i), {0x90, 60, 100});
    for (auto _ : state) {
        be.cycle();
        state.PauseTiming();
        alsa_seq_sim::clear_sent();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(playback_events)->Arg(1)->Arg(64);

// The floor: the same bytes copied once, as any bridge must.
void plain_copy(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0)) * 3;
    std::vector<unsigned char> from(n, 0x90), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(plain_copy)->Arg(1)->Arg(64);

} // namespace

BENCHMARK_MAIN();
