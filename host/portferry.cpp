// portferry: the program's entry. Runs on the main thread: reads the
// options, opens the JACK client, builds one backend, wires the callbacks
// and signal handlers to it, runs until told to stop (stopping the backend
// while JACK freewheels and starting it after) and tears down.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "bridge.h"
#include "jack_requests.h"
#include "midi_backend.h"
#include "time_units.h"

namespace {

void print_usage(const char* program)
{
    std::printf("Usage: %s [-n jack-name] [-b seq|raw] [-s seq-name] [-j jack-server]\n"
                "Defaults:\n"
                "-n tidegate\n"
                "-b seq\n"
                "-s jack_midi\n"
                "-j default\n"
                "\n",
                program);
}

// A JACK server whose driver has stopped (JACK's ALSA driver, when its
// sound card goes away) runs no cycle, answers no request and ignores
// SIGTERM, so jack_deactivate would wait for it for ever. The deactivation
// gets a second on a thread of its own; false when the server has not
// answered by then. That thread keeps the request lock while it waits, so
// no other request can be made any more.
bool deactivated_in_time(jack_client_t* client)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> answered = done->get_future();
    std::thread([client, done] {
        jack_request_guard hold(jack_request_mutex);
        jack_deactivate(client);
        done->set_value();
    }).detach();
    return answered.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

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

    const char* jack_name = "tidegate";
    const char* seq_name = "jack_midi";
    const char* backend_name = "seq";
    const char* server_name = nullptr;

    int opt;
    while ((opt = getopt(argc, argv, "n:b:s:j:")) != -1) {
        switch (opt) {
        case 'n': jack_name = optarg; break;
        case 'b': backend_name = optarg; break;
        case 's': seq_name = optarg; break;
        case 'j': server_name = optarg; break;
        default:
            print_usage(argv[0]);
            return 1;
        }
    }

    const bool raw = std::strcmp(backend_name, "raw") == 0;
    if (!raw && std::strcmp(backend_name, "seq") != 0) {
        print_usage(argv[0]);
        return 1;
    }
    std::fflush(stdout);

    jack_client_t* client = open_client(jack_name, server_name);
    if (!client)
        return 0;

    midi_backend* backend = raw ? bytelane_new(client) : cuelane_new(client, seq_name);
    if (!backend) {
        jack_client_close(client);
        return 0;
    }

    run_loop_init();
    jack_set_process_callback(client, jack_process, backend);
    jack_set_freewheel_callback(client, jack_freewheel, nullptr);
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
        // The backend's stop and start for a freewheel run here, not in the
        // callback: a stop waits for the backend's threads, and those may
        // be waiting for the server, which waits for the callback's thread.
        freewheel_follow follow;
        while (run_loop_step(backend, follow, ns_per_second)) {
        }
        if (!deactivated_in_time(client)) {
            // Every request of the teardown (the backend's ports and their
            // metadata) would wait as long, and no cycle runs, so no MIDI
            // is in flight: the kernel closes the ALSA side with the
            // process.
            std::fprintf(stderr, "the JACK server does not answer: leaving without it\n");
            std::fflush(stdout);
            _exit(0);
        }
    }

    backend->stop(backend);
    backend->ports_go_with_client = true;
    backend->detach(backend);
    backend->destroy(backend);
    jack_client_close(client);
    return 0;
}
