// seq_call_timer: preloaded into portferry (LD_PRELOAD) by the stall
// measurement, it times the sequencer calls of the JACK process thread, the
// only ones there that enter the kernel: the queue-status query of each
// snapshot, the reads of cuelane_read and the drain of cuelane_write. The
// sequencer backend's read of a cycle runs from its snapshot's query to the
// read that finds nothing more; its write from the next query to its drain.
// At exit it writes the longest of each, and how many reads and writes took
// longer than 1 ms, to the file named by PF_CALL_TIMES (standard error if
// unset), as one line of name=value.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct longest {
    std::atomic<int64_t> ns{0};
    std::atomic<long> over_1ms{0};
    std::atomic<long> count{0};
    void add(int64_t d)
    {
        int64_t m = ns.load(std::memory_order_relaxed);
        while (d > m && !ns.compare_exchange_weak(m, d, std::memory_order_relaxed)) {
        }
        if (d > 1000000)
            over_1ms.fetch_add(1, std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_relaxed);
    }
};

longest status_call, input_call, drain_call, read_op, write_op;

// Per thread: is the next snapshot a write's, and when did the current
// operation begin.
thread_local bool in_write = false;
thread_local bool reading = false;
thread_local int64_t op_start = 0;

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void report()
{
    const char* path = std::getenv("PF_CALL_TIMES");
    FILE* f = path ? std::fopen(path, "w") : stderr;
    if (!f)
        return;
    auto us = [](const longest& l) { return static_cast<long long>(l.ns.load() / 1000); };
    std::fprintf(f,
                 "reads=%ld read_max_us=%lld reads_over_1ms=%ld writes=%ld write_max_us=%lld "
                 "writes_over_1ms=%ld status_max_us=%lld input_max_us=%lld drain_max_us=%lld\n",
                 read_op.count.load(), us(read_op), read_op.over_1ms.load(), write_op.count.load(),
                 us(write_op), write_op.over_1ms.load(), us(status_call), us(input_call), us(drain_call));
    if (f != stderr)
        std::fclose(f);
}

} // namespace

extern "C" {

int snd_seq_get_queue_status(snd_seq_t* seq, int q, snd_seq_queue_status_t* status)
{
    static auto fn = real<int (*)(snd_seq_t*, int, snd_seq_queue_status_t*)>("snd_seq_get_queue_status");
    int64_t t0 = now_ns();
    int r = fn(seq, q, status);
    status_call.add(now_ns() - t0);
    op_start = t0;
    reading = !in_write;
    return r;
}

int snd_seq_event_input(snd_seq_t* seq, snd_seq_event_t** ev)
{
    static auto fn = real<int (*)(snd_seq_t*, snd_seq_event_t**)>("snd_seq_event_input");
    int64_t t0 = now_ns();
    int r = fn(seq, ev);
    int64_t t1 = now_ns();
    input_call.add(t1 - t0);
    if (r <= 0 && r != -ENOSPC && reading) {
        read_op.add(t1 - op_start);
        reading = false;
        in_write = true;
    }
    return r;
}

int snd_seq_drain_output(snd_seq_t* seq)
{
    static auto fn = real<int (*)(snd_seq_t*)>("snd_seq_drain_output");
    int64_t t0 = now_ns();
    int r = fn(seq);
    int64_t t1 = now_ns();
    drain_call.add(t1 - t0);
    if (in_write) {
        write_op.add(t1 - op_start);
        in_write = false;
    }
    return r;
}

} // extern "C"
