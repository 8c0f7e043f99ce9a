// The raw backend's cost per process cycle over the simulated JACK server and
// sound cards: an idle cycle with 0, 16 and 63 ports in service per
// direction, and the cost per played and per captured event, beside a plain
// copy of the same bytes. The benchmark's thread stands in for the JACK
// process thread; no MIDI thread runs, so the benchmark empties the rings
// and the wake pipe that such a thread would read, outside the timing.
#include <benchmark/benchmark.h>

#include "alsa_raw_sim.h"
#include "jack_sim.h"
#include "midi_backend.h"
#include "raw_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr jack_nframes_t nframes = 256;

struct bench_backend {
    midi_backend* b = nullptr;
    bytelane_internal::bytelane* self = nullptr;
    jack_nframes_t cycle_start = 0;
    int cycles = 0;

    // Card 0, device 0 with `ports` capture and `ports` playback substreams,
    // scanned once and taken into service by a first cycle.
    explicit bench_backend(int ports)
    {
        jack_sim::reset(48000, nframes);
        alsa_raw_sim::reset();
        alsa_raw_sim::add_card(0);
        if (ports)
            alsa_raw_sim::add_device(0, 0, "Port", ports, ports);
        b = bytelane_new(jack_sim::client());
        self = reinterpret_cast<bytelane_internal::bytelane*>(b);
        quiet([&] { bytelane_internal::scan_cycle(self); });
        bytelane_internal::running_store(self, 1);
        for (auto& stream : self->streams)
            fcntl(stream.wake_fds[0], F_SETFL, fcntl(stream.wake_fds[0], F_GETFL) | O_NONBLOCK);
        cycle();
        drain();
    }
    ~bench_backend()
    {
        bytelane_internal::running_store(self, 0);
        quiet([&] { b->destroy(b); });
    }

    // The scan reports every port it opens on standard error.
    template <class F> static void quiet(F f)
    {
        std::fflush(stderr);
        int saved = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        f();
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(null);
    }

    // One cycle as the host runs it: read ("in"), then write ("out").
    void cycle()
    {
        jack_sim::set_cycle(cycle_start, nframes, cycle_start + 10);
        b->read(b, nframes);
        b->write(b, nframes);
        cycle_start += nframes;
        ++cycles;
    }

    // What the MIDI threads would take: the wake bytes, and the chunks that
    // playback queued.
    void drain()
    {
        unsigned char bytes[4096];
        for (auto& stream : self->streams)
            while (read(stream.wake_fds[0], bytes, sizeof bytes) > 0) {
            }
        for (bytelane_internal::raw_port* p = self->port_list; p; p = p->next)
            if (p->id.is_output) {
                jack_ringbuffer_reset(p->header_ring);
                jack_ringbuffer_reset(p->byte_ring);
            }
    }

    bytelane_internal::raw_port* port(int is_output, int subdevice)
    {
        for (bytelane_internal::raw_port* p = self->port_list; p; p = p->next)
            if (p->id.is_output == is_output && p->id.subdevice == subdevice)
                return p;
        return nullptr;
    }
};

// A wake byte per cycle fills the pipe after some thousand cycles.
void drain_now_and_then(benchmark::State& state, bench_backend& be)
{
    if (be.cycles % 1024 == 0) {
        state.PauseTiming();
        be.drain();
        state.ResumeTiming();
    }
}

void idle_cycle(benchmark::State& state)
{
    bench_backend be(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        be.cycle();
        drain_now_and_then(state, be);
    }
}
BENCHMARK(idle_cycle)->Arg(0)->Arg(16)->Arg(63);

// Events per cycle in one JACK input port, each packed with running status
// and queued with its due frame for the device.
void playback_events(benchmark::State& state)
{
    bench_backend be(16);
    const int n = static_cast<int>(state.range(0));
    jack_port_t* in = be.port(1, 0)->jack_port;
    for (int i = 0; i < n; ++i)
        jack_sim::put_event(in, static_cast<jack_nframes_t>(i), {0x90, 60, 100});
    for (auto _ : state) {
        be.cycle();
        state.PauseTiming();
        be.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(playback_events)->Arg(1)->Arg(64);

// Device reads per cycle on one capture port (one 3-byte message each, as
// the MIDI thread would have queued them), unpacked into JACK events.
void capture_events(benchmark::State& state)
{
    bench_backend be(16);
    const int n = static_cast<int>(state.range(0));
    bytelane_internal::raw_port* p = be.port(0, 0);
    const unsigned char message[3] = {0x90, 60, 100};
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < n; ++i) {
            const bytelane_internal::event_header h{be.cycle_start - nframes + static_cast<uint64_t>(i), 3, 0, 0};
            jack_ringbuffer_write(p->byte_ring, reinterpret_cast<const char*>(message), sizeof message);
            jack_ringbuffer_write(p->header_ring, reinterpret_cast<const char*>(&h), sizeof h);
        }
        state.ResumeTiming();
        be.cycle();
        drain_now_and_then(state, be);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(capture_events)->Arg(1)->Arg(64);

// The floor: the same bytes copied once, as any bridge must.
void plain_copy(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0)) * 3;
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
