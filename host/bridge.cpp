// The host callbacks. jack_process runs on the JACK process thread, the
// freewheel, latency and shutdown callbacks on JACK's notification threads,
// and sigint_handler in whichever thread receives the signal.
#include "bridge.h"
#include "jack_requests.h"
#include "midi_backend.h"

#include <jack/midiport.h>

std::atomic<int> keep_walking{1};

int jack_process(jack_nframes_t nframes, void* arg) PF_PROCESS_THREAD
{
    auto* backend = static_cast<midi_backend*>(arg);
    backend->read(backend, nframes);
    backend->write(backend, nframes);
    return 0;
}

// The results of stop and start are not examined (see midi_backend.h).
void jack_freewheel(int starting, void* arg)
{
    auto* backend = static_cast<midi_backend*>(arg);
    if (starting)
        backend->stop(backend);
    else
        backend->start(backend);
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
}

void sigint_handler(int)
{
    keep_walking.store(0);
}
