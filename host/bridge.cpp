// The host callbacks. jack_process runs on the JACK process thread, the
// freewheel and shutdown callbacks on JACK's notification threads, and
// sigint_handler in whichever thread receives the signal.
#include "bridge.h"

std::atomic<int> keep_walking{1};

int jack_process(jack_nframes_t nframes, void* arg) PF_REALTIME
{
    auto* backend = static_cast<midi_backend*>(arg);
    backend->read(backend, nframes);
    backend->write(backend, nframes);
    return 0;
}

void jack_freewheel(int starting, void* arg)
{
    auto* backend = static_cast<midi_backend*>(arg);
    if (starting)
        backend->stop(backend);
    else
        backend->start(backend);
}

void jack_shutdown(void*)
{
    keep_walking.store(0);
}

void sigint_handler(int)
{
    keep_walking.store(0);
}
