// Which ALSA endpoints the backends bridge: the patterns of -i and -x and
// the choice of -H. Built by the host on the main thread before any backend
// exists and read, never changed, by whichever backend thread decides about
// a port (the sequencer backend's port thread or the caller of its start,
// the raw backend's scan thread), never by the JACK process thread.
#pragma once

#include <regex.h>

#include <cstddef>
#include <vector>

struct port_filter {
    // -i: when there are any, a port is bridged only if one of them matches.
    std::vector<regex_t> only;
    // -x: a port that one of them matches is left alone.
    std::vector<regex_t> exclude;
    // -H: the sequencer backend mirrors only the ports of clients that
    // belong to a sound card; the raw backend has no other ports.
    bool hardware_only;
};

// Compiles pattern as a POSIX extended regular expression that ignores case
// and adds it to the -x (exclude) or -i list. 0 on success; else regcomp's
// error, with regerror's text in message.
int port_filter_add(port_filter* filter, bool exclude, const char* pattern, char* message,
                    size_t message_size);

// True when a pattern is given, so that a backend has to work out names
// and aliases before it decides.
bool port_filter_has_patterns(const port_filter* filter);

// Whether the port that would be registered under this short JACK name
// (after "client:") with this short alias is bridged: a pattern matches a
// port when it matches its name or its alias. A null filter takes every
// port.
bool port_filter_admits(const port_filter* filter, const char* name, const char* alias);

// Frees the compiled patterns; the filter is empty afterwards.
void port_filter_clear(port_filter* filter);
