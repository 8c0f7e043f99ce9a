// The command line (see options.h). Main thread.
#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace {

// Only the options added later have long forms.
const option long_options[] = {
    {"exclude", required_argument, nullptr, 'x'},
    {"only", required_argument, nullptr, 'i'},
    {"hardware-only", no_argument, nullptr, 'H'},
    {"wait", no_argument, nullptr, 'w'},
    {nullptr, 0, nullptr, 0},
};

// Returns false after a rejected pattern, which ends the caller's option loop. The text in message
// is read only on that path, when port_filter_add has returned non-zero.
bool add_pattern(const char* program, options* opts, bool exclude, const char* pattern)
{
    char message[256];
    if (port_filter_add(&opts->filter, exclude, pattern, message, sizeof message) == 0)
        return true;
    std::fprintf(stderr, "%s: bad pattern '%s': %s\n", program, pattern, message);
    return false;
}

} // namespace

// Returns 0 on success, else 1. The names stored in opts point into argv and are not copied, so
// argv must outlive them. A field whose option is absent keeps the caller's value, so backend_name
// must be non-null on entry.
int parse_options(int argc, char** argv, options* opts)
{
    // A fresh start of getopt's scan, also for a second call in one process.
    optind = 0;
    int opt;
    bool good = true;
    // The null flag members in long_options make getopt_long return the short letter, so "--only
    // x" and "-i x" reach the same case.
    while (good && (opt = getopt_long(argc, argv, "n:b:s:j:x:i:Hw", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'n': opts->jack_name = optarg; break;
        case 'b': opts->backend_name = optarg; break;
        case 's': opts->seq_name = optarg; break;
        case 'j': opts->server_name = optarg; break;
        case 'x': good = add_pattern(argv[0], opts, true, optarg); break;
        case 'i': good = add_pattern(argv[0], opts, false, optarg); break;
        case 'H': opts->filter.hardware_only = true; break;
        case 'w': opts->wait_for_server = true; break;
        default: good = false; break;
        }
    }
    // Checked after the loop, so the last -b decides: "-b foo -b raw" passes with raw true, while
    // "-b RAW" fails because the comparison is case-sensitive.
    if (good) {
        opts->raw = std::strcmp(opts->backend_name, "raw") == 0;
        good = opts->raw || std::strcmp(opts->backend_name, "seq") == 0;
    }
    if (!good) {
        // Patterns accepted before the failure are dropped too, such as the first in "-x a -b
        // foo".
        port_filter_clear(&opts->filter);
        return 1;
    }
    return 0;
}

// The defaults shown are literal text, not read from an options object, so they must be changed
// together with the real ones.
void print_usage(const char* program)
{
    std::printf("Usage: %s [-n jack-name] [-b seq|raw] [-s seq-name] [-j jack-server]"
                " [-x regex]... [-i regex]... [-H] [-w]\n"
                "Defaults:\n"
                "-n tidegate\n"
                "-b seq\n"
                "-s jack_midi\n"
                "-j default\n"
                "Ports (a regex is POSIX extended, any case, matched against the JACK port name\n"
                "after the colon and against its alias):\n"
                "-x, --exclude regex  leave out the ports it matches, e.g. -x '^seq-out-'\n"
                "-i, --only regex     bridge only the ports that one -i matches, e.g. -i 'VirMIDI'\n"
                "-H, --hardware-only  seq: mirror only the ports of sound cards, e.g. -H\n"
                "-w, --wait           wait for the JACK server, and for the next one when it goes, e.g. -w\n"
                "\n",
                program);
}
