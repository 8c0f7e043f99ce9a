// The contract between the bridge host and its MIDI backends: the table of
// seven operations at the head of every backend object, and the two
// constructors, the only backend functions the host calls by name.
//
// When each operation comes, and on which thread:
//
//   main thread          constructor, attach, start (before the JACK client
//                        is activated); while active, stop when JACK has
//                        begun freewheeling and start when it has ended
//                        (the host's run loop, woken by the freewheel
//                        callback), not serialised against read and
//                        write; after deactivation stop, detach and
//                        destroy
//   JACK process thread  read, then write, once per cycle, never
//                        interleaved with each other
//
// No operation runs on a JACK notification thread: a stop waits for the
// backend's threads, whose requests to the JACK server may wait for the
// server, which waits for its notification thread.
//
// A start that follows a stop comes while the client is active and its
// process thread takes new ports only through the rings, so no backend
// registers a port inside such a start: the sequencer backend leaves its
// walk of the sequencer to its port thread then, the raw backend always
// leaves its device scan to its scan thread.
//
// Results: 0 on success, else a negative errno value or the ALSA library's
// error as it came (the raw backend's start passes on the non-zero result
// of JACK's thread creation). Every lifecycle operation may be called again
// in any state: a call that finds the backend already where it would take
// it (start while running, stop while stopped; in the sequencer backend
// also attach while attached and detach while detached) returns -EALREADY
// and changes nothing. The sequencer backend's start before attach returns
// -EBADF. A start that cannot create a thread ends the threads it had
// started, leaves the backend stopped and returns the error. detach stops
// first and destroy detaches first, so a backend can be torn down from any
// state. The host acts on none of the results: a backend whose first start
// failed stays idle until the program is told to end, and a failed start
// after freewheeling is as harmless.
//
// While stopped (between stop and the next start, such as while JACK
// freewheels) the JACK ports stay registered and no MIDI passes: read
// clears the buffers of the capture ports (ALSA to JACK), since JACK keeps
// an output port's buffer from cycle to cycle and its last events would
// reach every reader again in every cycle; write does nothing, and no port
// changes hands between threads.
#pragma once

#include <jack/jack.h>

#include "thread_roles.h"

struct midi_backend {
    // Frees the object, detaching it first; nothing may use it afterwards.
    void (*destroy)(midi_backend* self);
    // Acquires the ALSA resources (the sequencer backend's client, port and
    // queue; nothing for the raw backend, which opens its devices from its
    // scan thread).
    int (*attach)(midi_backend* self);
    // Stops, then unregisters every JACK port and releases what attach and
    // start acquired.
    int (*detach)(midi_backend* self);
    // Sets the backend running and starts its threads, which follow the
    // ALSA side and make the ports for what they find.
    int (*start)(midi_backend* self);
    // Clears running, wakes the backend's threads and returns once they
    // have ended.
    int (*stop)(midi_backend* self);
    // read and write run once per cycle on the JACK process thread and do
    // nothing but the clearing above while the backend is stopped. read
    // fills the buffers of the capture ports (ALSA to JACK, the "in"
    // stream), write takes the events of the playback ports (JACK to ALSA,
    // the "out" stream). The host ignores their results.
    int (*read)(midi_backend* self, jack_nframes_t nframes) PF_PROCESS_THREAD;
    int (*write)(midi_backend* self, jack_nframes_t nframes) PF_PROCESS_THREAD;
    // Set by the host before detach when it closes the JACK client right
    // after destroy: the close removes all of the client's ports at once,
    // so detach leaves their unregistration (and their aliases) to it,
    // which with hundreds of ports takes the server seconds one by one.
    // Zero in a new object: detach then unregisters every port itself.
    bool ports_go_with_client;
};

struct port_filter;

// Both return null when they cannot build the object; they keep the client
// handle and the filter without owning them. The filter (port_filter.h)
// says which ALSA endpoints get JACK ports; null bridges all of them. It
// must outlive the object and is never changed while the object lives.
midi_backend* cuelane_new(jack_client_t* client, const char* seq_name, const port_filter* filter = nullptr);
midi_backend* bytelane_new(jack_client_t* client, const port_filter* filter = nullptr);
