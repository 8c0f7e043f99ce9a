// The host's run flag and the five functions that JACK and the operating
// system call (the process, freewheel, latency and shutdown callbacks and
// the signal handler), and the main thread's run loop step that does what
// the freewheel callback asks for.
#pragma once

#include <jack/jack.h>

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "midi_backend.h"
#include "thread_roles.h"

// Cleared from a signal handler and from a JACK thread, read by the main
// thread's run loop; a lock-free atomic is safe in a signal handler.
extern std::atomic<int> keep_walking;
static_assert(std::atomic<int>::is_always_lock_free);

// What the freewheel callback last reported (1 while JACK freewheels), and
// how many times freewheeling has begun; written by JACK's notification
// thread, read by the main thread's run loop. The count lets the run loop
// see a freewheel that began and ended while it was busy.
extern std::atomic<int> freewheel_wanted;
extern std::atomic<unsigned> freewheel_begins;

// Wakes the main thread's run loop: posted by the freewheel and shutdown
// callbacks and the signal handler (sem_post is async-signal-safe), waited
// for only by run_loop_step.
extern sem_t run_loop_wake;

// Main thread, before the callbacks and handlers are installed: sets up
// run_loop_wake with no post pending.
void run_loop_init();

// JACK process thread: the backend's read, then its write; always 0.
int jack_process(jack_nframes_t nframes, void* arg) PF_PROCESS_THREAD;
// JACK notification thread: records whether JACK freewheels and wakes the
// run loop, which stops the backend while it does and starts it after. It
// makes no JACK request and waits for nothing: JACK's server waits for this
// thread, and a backend's stop waits for its threads, whose requests wait
// for the server. arg is not used.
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

// The run loop's own record of the backend, kept by the main thread: the
// count of freewheel beginnings it has acted on, and whether it stopped the
// backend for a freewheel and has not started it again yet.
struct freewheel_follow {
    unsigned begins_seen = 0;
    bool stopped = false;
};

// Main thread: one turn of the run loop. Returns false at once when
// keep_walking is 0; otherwise waits until run_loop_wake is posted or
// timeout_ns has passed, and unless keep_walking has been cleared meanwhile
// brings the backend where the freewheel callback asks: stop when a
// freewheel began since the last turn, then start unless JACK still
// freewheels. A freewheel that began and ended between two turns still
// gets its stop and start, so the backend looks at the ALSA side anew as
// after any freewheel. Returns keep_walking's value after the wait; the
// backend is then left as it is, stopped or not, for the host's teardown.
bool run_loop_step(midi_backend* backend, freewheel_follow& follow, int64_t timeout_ns);
