// The host's run flag and the five functions that JACK and the operating
// system call: the process, freewheel, latency and shutdown callbacks and
// the signal handler.
#pragma once

#include <jack/jack.h>

#include <atomic>

#include "thread_roles.h"

// Cleared from a signal handler and from a JACK thread, read by the main
// thread's run loop; a lock-free atomic is safe in a signal handler.
extern std::atomic<int> keep_walking;
static_assert(std::atomic<int>::is_always_lock_free);

// JACK process thread: the backend's read, then its write; always 0.
int jack_process(jack_nframes_t nframes, void* arg) PF_PROCESS_THREAD;
// JACK notification thread: stop while freewheeling, start when it ends.
void jack_freewheel(int starting, void* arg);
// JACK notification thread: reports one period of latency on each of the
// client's own MIDI ports, capture latency on the capture ports (ALSA to
// JACK, JACK output ports), playback latency on the playback ports (JACK to
// ALSA, JACK input ports). arg is the client.
void report_port_latency(jack_latency_callback_mode_t mode, void* arg);
// JACK thread: the server is going away.
void jack_shutdown(void* arg);
// SIGINT and SIGTERM.
void sigint_handler(int sig);
