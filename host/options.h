// The command line: the settings it gives and the usage. Runs on the main
// thread, before anything is opened.
#pragma once

#include "port_filter.h"

struct options {
    const char* jack_name = "tidegate";
    const char* seq_name = "jack_midi";
    const char* backend_name = "seq";
    const char* server_name = nullptr; // the JACK library's default server
    bool raw = false;                  // -b raw, else the sequencer backend
    bool wait_for_server = false;      // -w
    port_filter filter{};              // -x, -i and -H
};

// Reads the options into opts; the texts are the arguments themselves,
// not copies. 0 when the program goes on; 1 for a bad option or argument
// (getopt has said what was wrong, or this prints the pattern that regcomp
// refused with regerror's text on standard error, as getopt does), after
// which the caller prints the usage and ends with status 1.
int parse_options(int argc, char** argv, options* opts);

// The usage on standard output, with the invocation name.
void print_usage(const char* program);
