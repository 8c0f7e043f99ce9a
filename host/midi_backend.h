// The contract between the bridge host and its MIDI backends: the table of
// seven operations at the head of every backend object, and the two
// constructors, the only backend functions the host calls by name.
#pragma once

#include <jack/jack.h>

#include "jack_requests.h"
#include "thread_roles.h"

struct midi_backend {
    void (*destroy)(midi_backend* self);
    int (*attach)(midi_backend* self);
    int (*detach)(midi_backend* self);
    int (*start)(midi_backend* self);
    int (*stop)(midi_backend* self);
    // read and write run once per cycle on the JACK process thread; the host
    // ignores their results.
    int (*read)(midi_backend* self, jack_nframes_t nframes) PF_PROCESS_THREAD;
    int (*write)(midi_backend* self, jack_nframes_t nframes) PF_PROCESS_THREAD;
    // Set by the host before detach when it closes the JACK client right
    // after destroy: the close removes all of the client's ports at once,
    // so detach leaves their unregistration (and their aliases) to it,
    // which with hundreds of ports takes the server seconds one by one.
    // Zero in a new object: detach then unregisters every port itself.
    bool ports_go_with_client;
};

// Both return null when they cannot build the object; they keep the client
// handle without owning it.
midi_backend* cuelane_new(jack_client_t* client, const char* seq_name);
midi_backend* bytelane_new(jack_client_t* client);
