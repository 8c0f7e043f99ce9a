// portferry: the program's entry. Runs on the main thread: reads the
// options, opens the JACK client, builds one backend, wires the callbacks
// and signal handlers to it, runs until told to stop (stopping the backend
// while JACK freewheels and starting it after) and tears down; with -w it
// waits for a JACK server first and again after each one goes.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "bridge.h"
#include "jack_requests.h"
#include "midi_backend.h"
#include "options.h"
#include "time_units.h"

namespace {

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

// One life of the bridge on one JACK server, from the backend's construction
// to the client's close; returns once keep_walking was cleared (a signal,
// the server's shutdown) or the client could not be activated. handler
// is installed for SIGINT and SIGTERM once the callbacks are set.
void serve(jack_client_t* client, const options& opts, void (*handler)(int))
{
    midi_backend* backend = opts.raw ? bytelane_new(client, &opts.filter)
                                      : cuelane_new(client, opts.seq_name, &opts.filter);
    if (!backend) {
        jack_client_close(client);
        return;
    }

    // A new server does not freewheel: what a server that went away while
    // it freewheeled left in the flags is no business of this life's.
    freewheel_wanted.store(0);
    freewheel_follow follow;
    follow.begins_seen = freewheel_begins.load();

    jack_set_process_callback(client, jack_process, backend);
    jack_set_freewheel_callback(client, jack_freewheel, nullptr);
    jack_on_shutdown(client, jack_shutdown, nullptr);
    jack_set_latency_callback(client, report_port_latency, client);
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);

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
}

// -w: set by SIGINT and SIGTERM, which end the program; the server's
// shutdown only ends one life.
std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

void stop_handler(int sig)
{
    stop_requested.store(1);
    sigint_handler(sig);
}

// The JACK library reports every failed try to connect; the wait keeps it
// quiet and says once that it waits.
void say_nothing(const char*) {}

// Tries to open the client every second until a server takes it; null
// once a signal asks the program to end.
jack_client_t* wait_for_server(const options& opts)
{
    void (*const error_callback)(const char*) = jack_error_callback;
    void (*const info_callback)(const char*) = jack_info_callback;
    jack_set_error_function(say_nothing);
    jack_set_info_function(say_nothing);
    jack_client_t* client = nullptr;
    bool said = false;
    while (!stop_requested.load()) {
        client = open_client(opts.jack_name, opts.server_name);
        if (client)
            break;
        if (!said) {
            std::printf("waiting for the JACK server\n");
            std::fflush(stdout);
            said = true;
        }
        // A signal cuts the sleep short.
        sleep(1);
    }
    jack_set_error_function(error_callback);
    jack_set_info_function(info_callback);
    return client;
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
    // Once, before any handler that posts to the run loop's semaphore.
    run_loop_init();

    if (!opts.wait_for_server) {
        jack_client_t* client = open_client(opts.jack_name, opts.server_name);
        if (client)
            serve(client, opts, sigint_handler);
        return 0;
    }

    // -w: the handlers are there from the start, so that a signal ends the
    // wait as it ends a life on a server.
    std::signal(SIGINT, stop_handler);
    std::signal(SIGTERM, stop_handler);
    while (jack_client_t* client = wait_for_server(opts)) {
        serve(client, opts, stop_handler);
        if (stop_requested.load())
            break;
        // The server went away (or refused to activate the client): the
        // next life starts walking. A signal that comes meanwhile is seen
        // by the wait.
        keep_walking.store(1);
    }
    return 0;
}
