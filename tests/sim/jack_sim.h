// A small simulation of the JACK server for module tests: one client, its
// port registry, MIDI port buffers, the frame clock and thread creation.
// Test executables link it instead of talking to a server; the library's
// pure parts (jack_ringbuffer_*) stay the real ones.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace jack_sim {

struct event {
    jack_nframes_t time;
    std::vector<unsigned char> bytes;
    bool operator==(const event&) const = default;
};

// A fresh server with no ports; clock at frame 0, cycle [0, buffer_size).
void reset(jack_nframes_t sample_rate = 48000, jack_nframes_t buffer_size = 256);
// The client handle to give to the backend constructors.
jack_client_t* client();

// Clock: jack_last_frame_time() gives cycle_start, jack_frame_time() gives
// frame_now; nframes is checked against the size of every buffer request.
void set_cycle(jack_nframes_t cycle_start, jack_nframes_t nframes, jack_nframes_t frame_now);
void set_frame_time(jack_nframes_t frame_now);
// The next jack_frame_time() calls return these readings, one each, before
// frame_now again: a thread stalled between two clock readings (at most 8).
void set_frame_readings(std::initializer_list<jack_nframes_t> readings);
// A running clock instead of the set one: from now on jack_frame_time()
// counts frames on CLOCK_MONOTONIC, standing at frame `frame` at monotonic
// time `monotonic_ns`, and JACK's microsecond clock (jack_get_time,
// jack_time_to_frames) runs jack_minus_monotonic_us ahead of CLOCK_MONOTONIC,
// as a real server's clock does. reset() stops it. Without it jack_get_time
// is CLOCK_MONOTONIC, and jack_time_to_frames and jack_frames_to_time map
// the present to frame_now.
void run_clock(jack_nframes_t frame, int64_t monotonic_ns, int64_t jack_minus_monotonic_us);
// The frame of the running clock at a monotonic time, truncated.
jack_nframes_t frame_at(int64_t monotonic_ns);
int64_t monotonic_ns();
// Runs the client's process callback once, as the server's cycle would.
int run_cycle(jack_nframes_t cycle_start, jack_nframes_t nframes, jack_nframes_t frame_now);
// Reports freewheel mode to the client, as the notification thread would.
// As on the real server, port registration and unregistration and metadata
// changes from within that callback are refused (and listed as misuse).
void freewheel(bool starting);
// The server goes away: the shutdown callback runs.
void shutdown();
// Asks the client for its latencies of one kind, as the notification thread
// does after every change of the graph: the latency callback runs with mode.
void latency(jack_latency_callback_mode_t mode);
// The range that the client last set on the port for mode; {0, 0} before.
jack_latency_range_t latency_range(jack_port_t* port, jack_latency_callback_mode_t mode);

// Port registry (short names, as the backends register them).
jack_port_t* find(const std::string& short_name);
std::vector<std::string> port_names();
// A port of another client, client_name:short_name: listed by
// jack_get_ports and found by jack_port_by_name, but not by find or
// port_names, and not the client's own (jack_port_is_mine).
jack_port_t* add_foreign_port(const std::string& client_name, const std::string& short_name,
                              const char* port_type, unsigned long flags);
unsigned long flags(jack_port_t* port);
std::string type(jack_port_t* port);
std::vector<std::string> aliases(jack_port_t* port);
// The port's metadata, key to value, as jack_set_property left it.
std::map<std::string, std::string> properties(jack_port_t* port);

// MIDI buffers. An output port's events are what the backend wrote in the
// last cycle; an input port's events are put there by the test before a
// cycle and stay until cleared.
std::vector<event> events(jack_port_t* port);
// Returns what jack_midi_event_write would return for the backend.
int put_event(jack_port_t* port, jack_nframes_t time, const std::vector<unsigned char>& bytes);
void clear(jack_port_t* port);
// Bytes of event data a port buffer can hold (default 4096).
void set_buffer_capacity(size_t bytes);
// Events that a port buffer refused for want of room since reset
// (jack_midi_event_reserve, jack_midi_event_write): the real library prints
// a line on standard error for each.
int full_refusals();

// Faults. The predicate sees each requested short name; true refuses it.
void refuse_port_names(std::function<bool(const std::string&)> refuse);
// The n-th jack_client_create_thread from now (1 = the next) returns error.
void fail_thread_create(int nth, int error);
void set_realtime(bool realtime);

struct thread_record {
    int priority;
    int realtime;
};
// Every thread created through jack_client_create_thread since reset.
std::vector<thread_record> threads_created();
// Threads created through jack_client_create_thread that are still running.
int live_threads();

// Requests made to the server since reset (registrations, aliases,
// metadata, activation, the client's close, ...), each a round trip.
int requests();

// Misuse that the real server would punish (a buffer of an unregistered
// port, a buffer request outside a cycle's frame count, an input buffer
// cleared). Tests expect this to stay empty.
std::vector<std::string> misuse();

} // namespace jack_sim
