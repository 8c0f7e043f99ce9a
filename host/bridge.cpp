// The host callbacks and the run loop's step. jack_process runs on the JACK
// process thread, the freewheel, latency and shutdown callbacks on JACK's
// notification threads, sigint_handler in whichever thread receives the
// signal, and run_loop_step on the main thread.
#include "bridge.h"
#include "jack_requests.h"
#include "midi_backend.h"
#include "monotonic_clock.h"
#include "time_units.h"

#include <jack/midiport.h>

#include <ctime>

std::atomic<int> keep_walking{1};
std::atomic<int> freewheel_wanted{0};
std::atomic<unsigned> freewheel_begins{0};
sem_t run_loop_wake;

void run_loop_init()
{
    sem_init(&run_loop_wake, 0, 0);
}

int jack_process(jack_nframes_t nframes, void* arg) PF_PROCESS_THREAD
{
    auto* backend = static_cast<midi_backend*>(arg);
    backend->read(backend, nframes);
    backend->write(backend, nframes);
    return 0;
}

// The count goes up after the wanted state is set: a run loop that found
// the new beginning beside the wanted state of before would start the
// backend again at once, while JACK freewheels.
void jack_freewheel(int starting, void*)
{
    if (starting) {
        freewheel_wanted.store(1);
        freewheel_begins.fetch_add(1);
    } else {
        freewheel_wanted.store(0);
    }
    sem_post(&run_loop_wake);
}

void report_port_latency(jack_latency_callback_mode_t mode, void* arg)
{
    auto* client = static_cast<jack_client_t*>(arg);
    // Both backends deliver everything one period after it arrived, in
    // either direction. The server calls this again when the period
    // changes and when ports come or go, so the ranges follow both.
    const jack_nframes_t period = jack_get_buffer_size(client);
    jack_latency_range_t range{period, period};
    // Capture ports (ALSA to JACK) are JACK output ports, playback ports
    // JACK input ports.
    const unsigned long direction = mode == JackCaptureLatency ? JackPortIsOutput : JackPortIsInput;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, direction);
    for (const char** name = names; name && *name; ++name) {
        // A port of ours that a backend thread unregisters meanwhile is
        // simply no longer found.
        jack_port_t* port = jack_port_by_name(client, *name);
        if (port && jack_port_is_mine(client, port))
            jack_port_set_latency_range(port, mode, &range);
    }
    if (names)
        jack_free(names);
    // The round is over: a backend thread waiting to let its next port go
    // may go on.
    if (mode == JackPlaybackLatency)
        latency_round_done();
}

void jack_shutdown(void*)
{
    keep_walking.store(0);
    sem_post(&run_loop_wake);
}

void sigint_handler(int)
{
    keep_walking.store(0);
    sem_post(&run_loop_wake);
}

namespace {

// Returns when run_loop_wake is posted, when a signal interrupts the wait,
// or after timeout_ns; takes every post that is pending, so that a burst
// of them makes one turn of the loop.
void await_wake(int64_t timeout_ns)
{
    const int64_t due = monotonic_ns() + timeout_ns;
    const timespec deadline{static_cast<time_t>(due / ns_per_second), static_cast<long>(due % ns_per_second)};
    if (sem_clockwait(&run_loop_wake, CLOCK_MONOTONIC, &deadline) != 0)
        return;
    while (sem_trywait(&run_loop_wake) == 0) {
    }
}

// The results of stop and start are not examined (see midi_backend.h).
void follow_freewheel(midi_backend* backend, freewheel_follow& follow)
{
    const unsigned begins = freewheel_begins.load();
    if (begins != follow.begins_seen) {
        follow.begins_seen = begins;
        if (!follow.stopped) {
            backend->stop(backend);
            follow.stopped = true;
        }
    }
    if (follow.stopped && !freewheel_wanted.load()) {
        backend->start(backend);
        follow.stopped = false;
    }
}

} // namespace

bool run_loop_step(midi_backend* backend, freewheel_follow& follow, int64_t timeout_ns)
{
    if (!keep_walking.load())
        return false;
    await_wake(timeout_ns);
    if (!keep_walking.load())
        return false;
    follow_freewheel(backend, follow);
    return true;
}
