// portferry: the program's entry. Runs on the main thread: reads the
// options, opens the JACK client, builds one backend, wires the callbacks
// and signal handlers to it, runs until told to stop and tears down.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bridge.h"
#include "jack_requests.h"
#include "midi_backend.h"
#include "options.h"

namespace {

jack_client_t* open_client(const char* client_name, const char* server_name)
{
    jack_status_t status;
    if (server_name)
        return jack_client_open(client_name,
                                static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                &status, server_name);
    // The library's default connection, exactly as its deprecated
    // jack_client_new(name) makes it, without that call's warning: the exact
    // name, and no server started unless JACK_START_SERVER is set.
    int options = JackUseExactName;
    if (!std::getenv("JACK_START_SERVER"))
        options |= JackNoStartServer;
    return jack_client_open(client_name, static_cast<jack_options_t>(options), &status);
}

} // namespace

int main(int argc, char** argv)
{
    std::printf("JACK MIDI <-> ALSA MIDI bridge\n"
                "portferry mirrors every ALSA MIDI port as a JACK MIDI port, both ways, one period late.\n"
                "\n");

    options opts;
    if (parse_options(argc, argv, &opts) != 0) {
        print_usage(argv[0]);
        return 1;
    }
    std::fflush(stdout);

    jack_client_t* client = open_client(opts.jack_name, opts.server_name);
    if (!client)
        return 0;

    midi_backend* backend = opts.raw ? bytelane_new(client, &opts.filter)
                                      : cuelane_new(client, opts.seq_name, &opts.filter);
    if (!backend) {
        jack_client_close(client);
        return 0;
    }

    jack_set_process_callback(client, jack_process, backend);
    jack_set_freewheel_callback(client, jack_freewheel, backend);
    jack_on_shutdown(client, jack_shutdown, nullptr);
    jack_set_latency_callback(client, report_port_latency, client);
    std::signal(SIGINT, sigint_handler);
    std::signal(SIGTERM, sigint_handler);

    // Neither result is examined: a backend that could not attach or start
    // stays idle, and the program runs until it is told to end.
    backend->attach(backend);
    backend->start(backend);

    std::printf("Started.\n");
    std::fflush(stdout);

    int activated;
    {
        jack_request_guard hold(jack_request_mutex);
        activated = jack_activate(client);
    }
    if (activated != 0) {
        std::printf("can't activate jack client\n");
    } else {
        while (keep_walking.load())
            sleep(1);
        jack_request_guard hold(jack_request_mutex);
        jack_deactivate(client);
    }

    backend->stop(backend);
    backend->ports_go_with_client = true;
    backend->detach(backend);
    backend->destroy(backend);
    jack_client_close(client);
    return 0;
}
