// Throughput of the byte-stream unpacker against a plain memcpy of the same
// bytes, with Google Benchmark on the benchmark's own thread. Two streams: a
// live performance (notes and controllers under running status, clock bytes,
// short system exclusive) and a bulk system exclusive dump.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "midi_unpack.h"

namespace {

constexpr size_t stream_bytes = 1 << 16;

std::vector<unsigned char> performance_stream()
{
    std::vector<unsigned char> s;
    uint32_t x = 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    while (s.size() < stream_bytes) {
        const uint32_t r = next() % 100;
        if (r < 50) {
            // A chord under running status, some keys released by velocity 0.
            s.push_back(0x90 | (next() % 4));
            for (int k = 0; k < 4; ++k) {
                s.push_back(0x30 + next() % 0x30);
                s.push_back(next() % 3 == 0 ? 0 : 1 + next() % 0x7F);
            }
        } else if (r < 70) {
            s.push_back(0xB0 | (next() % 4));
            s.push_back(next() % 0x78);
            s.push_back(next() % 0x80);
        } else if (r < 80) {
            s.push_back(0xE0);
            s.push_back(next() % 0x80);
            s.push_back(next() % 0x80);
        } else if (r < 97) {
            s.push_back(0xF8);
        } else {
            s.push_back(0xF0);
            for (int k = 0; k < 30; ++k)
                s.push_back(next() % 0x80);
            s.push_back(0xF7);
        }
    }
    return s;
}

std::vector<unsigned char> sysex_stream()
{
    std::vector<unsigned char> s;
    while (s.size() < stream_bytes) {
        s.push_back(0xF0);
        for (int k = 0; k < 1000; ++k)
            s.push_back(static_cast<unsigned char>(k % 0x80));
        s.push_back(0xF7);
    }
    return s;
}

// Counts the emitted messages and bytes, so the work cannot be left out.
struct sink {
    uint64_t messages = 0;
    uint64_t bytes = 0;
    void operator()(const unsigned char* m, int len) PF_PROCESS_THREAD
    {
        ++messages;
        bytes += static_cast<uint64_t>(len) + m[0];
    }
};

// range(0): bytes per read, as a device read would hand them over.
void run_unpack(benchmark::State& state, const std::vector<unsigned char>& in)
{
    const int read = static_cast<int>(state.range(0));
    const int len = static_cast<int>(in.size());
    unsigned char data[1024];
    midi_unpack buf;
    midi_unpack_start(&buf, data, sizeof data);
    sink out;
    for (auto _ : state) {
        for (int at = 0; at < len; at += read)
            midi_unpack_buf(&buf, in.data() + at, read < len - at ? read : len - at, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    state.counters["messages/s"] = benchmark::Counter(
        static_cast<double>(out.messages), benchmark::Counter::kIsRate);
}

void run_memcpy(benchmark::State& state, const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> to(in.size());
    for (auto _ : state) {
        std::memcpy(to.data(), in.data(), in.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}

void unpack_performance(benchmark::State& state) { run_unpack(state, performance_stream()); }
void unpack_sysex_dump(benchmark::State& state) { run_unpack(state, sysex_stream()); }
void memcpy_performance(benchmark::State& state) { run_memcpy(state, performance_stream()); }
void memcpy_sysex_dump(benchmark::State& state) { run_memcpy(state, sysex_stream()); }

BENCHMARK(unpack_performance)->Arg(stream_bytes)->Arg(64)->Arg(3);
BENCHMARK(memcpy_performance);
BENCHMARK(unpack_sysex_dump)->Arg(stream_bytes)->Arg(64);
BENCHMARK(memcpy_sysex_dump);

}  // namespace

BENCHMARK_MAIN();
