// pf_jack_cycle_bench: the sequencer backend's process callback against the
// real JACK library and a real JACK server, with the simulated sequencer
// (tests/sim/alsa_seq_sim) on the ALSA side, beside a trivial client with
// the same number of JACK MIDI ports in the same process and the same run.
// The trivial client's callback does what any client with that many ports
// must: it fetches every port's buffer, clears those of its output ports and
// counts the events of its input ports. Both callbacks time themselves on
// the monotonic clock; the ratio of the two is the backend's cost beyond
// the least that JACK asks of a client with its ports.
//
// Usage: pf_jack_cycle_bench -j SERVER --ports N [--cycles C]
//   N JACK ports: N/2 foreign sequencer ports that the backend mirrors in
//   both directions, and N/2 input and N/2 output ports of the trivial
//   client. C cycles are timed (default 2000) after 20 cycles of warm-up.
// Prints one line:
//   ports=N register_s=T cycles=C backend_p50_us=.. backend_p99_us=..
//   trivial_p50_us=.. trivial_p99_us=.. ratio_p50=.. ratio_p99=..
// where register_s is the time that the backend's start took to register
// its N ports. Exit status 0, or 1 on a usage or set-up error.
#include "alsa_seq_sim.h"
#include "midi_backend.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

constexpr unsigned int both_ways = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ |
                                   SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
constexpr int warm_up_cycles = 20;

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The durations of the timed cycles of one client, written by its process
// thread alone and read once the clients are deactivated.
struct timings {
    std::vector<int64_t> ns;
    std::atomic<int> cycles{0};

    void record(int64_t d)
    {
        const int c = cycles.load(std::memory_order_relaxed);
        if (c >= warm_up_cycles && c - warm_up_cycles < static_cast<int>(ns.size()))
            ns[static_cast<size_t>(c - warm_up_cycles)] = d;
        cycles.store(c + 1, std::memory_order_release);
    }
    bool done() const { return cycles.load(std::memory_order_acquire) >= warm_up_cycles + static_cast<int>(ns.size()); }

    double quantile_us(double q) const
    {
        std::vector<int64_t> sorted = ns;
        std::sort(sorted.begin(), sorted.end());
        const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
        return static_cast<double>(sorted[at]) / 1000.0;
    }
};

struct backend_client {
    midi_backend* backend;
    timings t;
};

int backend_process(jack_nframes_t nframes, void* arg)
{
    auto* b = static_cast<backend_client*>(arg);
    const int64_t t0 = now_ns();
    b->backend->read(b->backend, nframes);
    b->backend->write(b->backend, nframes);
    b->t.record(now_ns() - t0);
    return 0;
}

struct trivial_client {
    std::vector<jack_port_t*> inputs, outputs;
    timings t;
    uint32_t seen = 0;
};

int trivial_process(jack_nframes_t nframes, void* arg)
{
    auto* c = static_cast<trivial_client*>(arg);
    const int64_t t0 = now_ns();
    for (jack_port_t* p : c->outputs)
        jack_midi_clear_buffer(jack_port_get_buffer(p, nframes));
    for (jack_port_t* p : c->inputs)
        c->seen += jack_midi_get_event_count(jack_port_get_buffer(p, nframes));
    c->t.record(now_ns() - t0);
    return 0;
}

jack_client_t* open_client(const char* name, const char* server)
{
    jack_status_t status;
    jack_client_t* client = jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                             &status, server);
    if (!client)
        std::fprintf(stderr, "pf_jack_cycle_bench: can't open JACK client %s on %s (status 0x%x)\n", name, server,
                     static_cast<unsigned>(status));
    return client;
}

} // namespace

int main(int argc, char** argv)
{
    const char* server = nullptr;
    int ports = 0;
    int cycles = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "-j")
            server = argv[i + 1];
        else if (a == "--ports")
            ports = std::atoi(argv[i + 1]);
        else if (a == "--cycles")
            cycles = std::atoi(argv[i + 1]);
    }
    if (!server || ports < 2 || ports % 2 != 0 || cycles < 1) {
        std::fprintf(stderr, "usage: pf_jack_cycle_bench -j SERVER --ports N (even, >= 2) [--cycles C]\n");
        return 1;
    }

    // A sequencer client has at most 254 ports: 100 a client.
    alsa_seq_sim::reset();
    for (int p = 0; p < ports / 2; ++p)
        alsa_seq_sim::add_port(30 + p / 100, p % 100, "p" + std::to_string(p), both_ways);
    alsa_seq_sim::set_queue_time(1000000000);

    jack_client_t* pf = open_client("pf_bench", server);
    jack_client_t* trivial = open_client("pf_trivial", server);
    if (!pf || !trivial)
        return 1;

    backend_client b{cuelane_new(pf, nullptr), {}};
    if (!b.backend || b.backend->attach(b.backend) != 0) {
        std::fprintf(stderr, "pf_jack_cycle_bench: the backend did not attach\n");
        return 1;
    }
    // The first start walks the sequencer and registers every port itself.
    const int64_t r0 = now_ns();
    b.backend->start(b.backend);
    const double register_s = static_cast<double>(now_ns() - r0) / 1e9;

    trivial_client c;
    for (int p = 0; p < ports / 2; ++p) {
        const std::string n = std::to_string(p);
        c.inputs.push_back(jack_port_register(trivial, ("in" + n).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
        c.outputs.push_back(
            jack_port_register(trivial, ("out" + n).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
        if (!c.inputs.back() || !c.outputs.back()) {
            std::fprintf(stderr, "pf_jack_cycle_bench: the trivial client's port %d was refused\n", p);
            return 1;
        }
    }
    b.t.ns.assign(static_cast<size_t>(cycles), 0);
    c.t.ns.assign(static_cast<size_t>(cycles), 0);
    jack_set_process_callback(pf, backend_process, &b);
    jack_set_process_callback(trivial, trivial_process, &c);
    if (jack_activate(pf) != 0 || jack_activate(trivial) != 0) {
        std::fprintf(stderr, "pf_jack_cycle_bench: can't activate the clients\n");
        return 1;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (!(b.t.done() && c.t.done()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jack_deactivate(trivial);
    jack_deactivate(pf);
    if (!(b.t.done() && c.t.done())) {
        std::fprintf(stderr, "pf_jack_cycle_bench: the server ran too few cycles\n");
        return 1;
    }

    const double bp50 = b.t.quantile_us(0.5), bp99 = b.t.quantile_us(0.99);
    const double tp50 = c.t.quantile_us(0.5), tp99 = c.t.quantile_us(0.99);
    std::printf("ports=%d register_s=%.2f cycles=%d backend_p50_us=%.2f backend_p99_us=%.2f trivial_p50_us=%.2f "
                "trivial_p99_us=%.2f ratio_p50=%.2f ratio_p99=%.2f\n",
                ports, register_s, cycles, bp50, bp99, tp50, tp99, bp50 / tp50, bp99 / tp99);
    std::fflush(stdout);

    b.backend->destroy(b.backend);
    jack_client_close(trivial);
    jack_client_close(pf);
    return 0;
}
