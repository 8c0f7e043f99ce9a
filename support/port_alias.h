// Stable aliases and metadata for the JACK ports of both backends. Runs on
// whichever thread registers and unregisters a backend's JACK ports (the
// sequencer port thread or the caller of start and detach; the raw scan
// thread or the caller of detach), never on the JACK process thread and
// never inside a JACK notification callback (such as freewheel): a metadata
// change asks the server to tell the other clients, which JACK cannot do
// from there (it complains and the change goes unannounced), and it refuses
// port registration there anyway.
//
// A port's JACK name carries ALSA client or card numbers, which change with
// plug order; its alias is made of ALSA names alone:
//
//   <jack client>:seq-<in|out>-<client name>-<port name>   sequencer backend
//   <jack client>:raw-<in|out>-<card name>-<substream name> raw backend
//
// "in" is ALSA to JACK (a JACK output port), "out" is JACK to ALSA. The part
// after the colon is at most 63 characters, every character that is not an
// ASCII letter or digit replaced by '-', like the port names. When the port
// name already begins with the device name as a whole word ("Midi Through"
// and "Midi Through Port-0"), the device name is not repeated. When two
// ports would share an alias:
//   - a port whose alias another port of the same device holds gets
//     "-<number>", its number inside the device (sequencer port number; raw
//     device and subdevice "<d>-<s>"), which does not change with plug
//     order; the plain alias goes to the next port that asks for it once it
//     is free, so a port that is closed and opened again gets it back;
//   - the ports of a second device with the same name get "-2" (a third
//     "-3", ...), the smallest number that no other live device of that name
//     holds; which of two identical devices is first follows the order in
//     which they appear, which nothing in their names can settle.
// A name that still collides (two names that become equal once sanitised
// or cut) takes the smallest free "-2", "-3", ... at the end.
//
// Where the server keeps metadata, the port's pretty name is the ALSA port's
// own readable name and its hardware property names the ALSA device ("hw:1,0,0"
// for raw ports, "20:0" for sequencer ports of kernel drivers).
#pragma once

#include <jack/jack.h>

// The short alias, like a port's short name, fits 64 bytes with its end.
constexpr int port_alias_size = 64;

struct port_alias_entry;

// The aliases a backend holds, one entry per attached port. All zero is an
// empty registry, so it can live in a zero-filled backend object. Used by
// one thread at a time; the backends hand it from thread to thread only by
// creating or joining threads.
struct port_alias_registry {
    port_alias_entry* head;
    // Set when the JACK client is closed right after the ports go: closing
    // it removes every port of the client at once, with its aliases, where
    // the server completes one unregistration at a time at a cycle's start
    // (seconds with hundreds of ports). port_alias_unregister then leaves
    // both to the close and only removes the metadata it set. The close
    // would remove that too, but JACK 1.9.21 announces each removal to
    // every client, the closing one included, which reads no notification
    // any more: past a few dozen ports its socket is full and the server
    // blocks for good (seen with 100 ports of one property each). Removed
    // beforehand, it costs one request per property, which with 500 ports
    // is most of the exit (0.2 to 0.6 s of an idle emulated guest, up to
    // 1.7 s with three clients to tell).
    bool left_to_client_close;
    // The last port left to the close; port_alias_settle unregisters it.
    jack_port_t* last_left;
};

// What an alias is made of, from the ALSA side of one port.
struct port_alias_source {
    const char* kind;        // "seq" or "raw"
    const char* device_name; // sequencer client name or card name
    int device_key;          // client or card number: tells apart devices of one name, never shown
    const char* port_name;   // sequencer port name or substream name; also the pretty name
    const char* local_tag;   // number of the port inside its device, used only on a clash
    const char* hardware;    // value of the hardware property, or null for none
};

// Formats the short alias (without the client part) that attaching a port
// with this source and direction (capture: ALSA to JACK, "in"; else
// playback, "out") would give now. 0, or -ENAMETOOLONG when no free name is
// found.
int port_alias_format(const port_alias_registry* registry, const port_alias_source* source,
                      bool capture, char (&alias)[port_alias_size]);

// Sets the alias and the metadata of a freshly registered JACK port and
// records it. The direction comes from the port's flags. 0 on success, or a
// negative errno value, or the JACK library's error from setting the alias;
// metadata the server refuses is left out silently. Prints nothing.
int port_alias_attach(port_alias_registry* registry, jack_client_t* client, jack_port_t* jack_port,
                      const port_alias_source* source);

// Each backend has its adapter from what its threads know of a port to a
// source (port_alias_attach_seq in cuelane/, port_alias_attach_raw in
// bytelane/).

// Removes the alias, the metadata and the record of a port that is about to
// be unregistered. Does nothing for a port without a record, so it may be
// called for every port that goes.
void port_alias_detach(port_alias_registry* registry, jack_client_t* client, jack_port_t* jack_port);

// Detaches the port, then unregisters it from JACK: how both backends let
// one of their ports go. With left_to_client_close set, only the port's
// metadata is removed and its record forgotten.
void port_alias_unregister(port_alias_registry* registry, jack_client_t* client, jack_port_t* jack_port);

// Once the ports have been let go with left_to_client_close set: the
// metadata removals reach the server without a reply, and JACK 1.9.21 hangs
// now and again when the client closes while it still works through them.
// Unregistering the last port left to the close is answered only after
// them, so the close that follows finds the server done.
void port_alias_settle(port_alias_registry* registry, jack_client_t* client);

// Forgets every record without touching JACK, for a backend whose ports are
// all gone.
void port_alias_clear(port_alias_registry* registry);
