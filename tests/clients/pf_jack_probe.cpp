// pf_jack_probe: a small JACK MIDI client for system tests that must see
// exact frames. The JACK process thread sends and records events; the main
// thread sets up, prints and decides when to stop.
//
// Usage:
//   pf_jack_probe [-j SERVER] [-c NAME] [--send PORT] [--recv PORT]
//                 [--at CYCLE:OFFSET:HEXBYTES]... [--every N:OFFSET:HEXBYTES]
//                 [--cycles N] [--expect N] [--timeout SECONDS] [--usecs]
//                 [--cycle-usecs]
//
//   -j SERVER       JACK server name (default: the library's default)
//   -c NAME         client name (default pf_probe)
//   --send PORT     register the MIDI output port NAME:out and connect it to
//                   PORT (a full JACK port name, e.g. tidegate:out-14-0-...);
//                   given again, NAME:out feeds every PORT named
//   --recv PORT     register the MIDI input port NAME:in and connect PORT to
//                   it; given again, every PORT named feeds NAME:in
//   --at C:O:HEX    send the bytes HEX (e.g. 903c64) at frame offset O of
//                   cycle C; may be given many times. HEX may also be
//                   sysex:N, a SysEx of N bytes (tests/clients/sysex_pattern.h);
//                   at most 32768 bytes, several messages in one event if need be
//   --every N:O:HEX send HEX at offset O of every N-th cycle (0, N, 2N, ...)
//   --sysex C:O:N[:PART]
//                   send sysex:N (as --at) at offset O of cycle C; PART
//                   "head" leaves out its 0xF7 and "tail" its 0xF0, so that
//                   one longer message can span two events
//   --cycles N      exit after N cycles (default: 16 past the last --at, or
//                   run until --expect or the timeout)
//   --expect N      exit as soon as N events have been received
//   --timeout S     give up after S seconds (default 30), also while waiting
//                   for the ports given to --send and --recv to appear
//   --usecs         give every sent and recv line "usecs=U" before "bytes=":
//                   the time of the event's frame (jack_frames_to_time) on
//                   the monotonic clock (std::chrono::steady_clock), to set
//                   against the stamps of a receiver outside JACK
//   --cycle-usecs   give every sent and recv line "cycle_usecs=U" before
//                   "bytes=": when the cycle's process callback began, on
//                   the monotonic clock, read with jack_get_time (not through
//                   JACK's estimate), to find the cycles after a stall
//
// Cycles are counted from 0 at the first process cycle after all
// connections were made. Output, one line each, on standard output:
//   ready rate=R period=P [max_event=M]
//   sent frame=F cycle=K cycle_start=S offset=O bytes=90 3c 64
//   recv frame=F cycle=K cycle_start=S offset=O bytes=90 3c 64
//   done sent=N received=M
//   freewheel on, freewheel off (when JACK starts and stops freewheeling)
// where an event longer than 32 bytes also has "size=N digest=D" before
// "bytes=", which then lists its first 32 bytes; M is the largest event the
// output port's empty buffer takes (with --send); and
// where F = S + O is the event's absolute JACK frame (32-bit, wrapping), so
// a round trip that lands two periods later at the same offset shows
// recv.frame - sent.frame == 2 * P and equal offsets.
// Exit status: 0 when done (cycles run or expected events received),
// 1 on a usage or setup error, 3 on timeout.
#include "sysex_pattern.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct scheduled {
    uint64_t cycle; // for --every: the period
    jack_nframes_t offset;
    std::vector<unsigned char> bytes;
    bool every;
};

// One record per event seen, process thread -> main thread.
struct record {
    char kind; // 's' sent, 'r' received
    uint64_t cycle;
    jack_nframes_t cycle_start;
    jack_nframes_t offset;
    uint32_t size; // bytes kept, at most 32
    uint32_t full_size;
    uint32_t digest;
    jack_time_t usecs; // jack_frames_to_time of the event's frame
    jack_time_t cycle_usecs; // jack_get_time as the cycle's callback began
    unsigned char bytes[32];
};

struct probe {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::vector<scheduled> sends;
    jack_ringbuffer_t* records = nullptr; // process thread writes, main thread reads
    std::atomic<int> armed{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<size_t> max_event{0};
    std::atomic<int> freewheeling{0};
};

probe the_probe;
bool print_usecs = false;
bool print_cycle_usecs = false;
// jack_get_time as the current cycle's callback began; process thread only.
jack_time_t cycle_began_us = 0;
// JACK's microsecond clock less the monotonic clock's: the two differ by a
// constant within a boot.
long long jack_clock_ahead = 0;

// The difference read a few times, kept from the pair read closest
// together.
long long jack_clock_difference()
{
    using namespace std::chrono;
    long long best = 0, best_gap = -1;
    for (int i = 0; i < 8; ++i) {
        const auto before = steady_clock::now();
        const long long jack = static_cast<long long>(jack_get_time());
        const auto after = steady_clock::now();
        const long long gap = duration_cast<microseconds>(after - before).count();
        const long long mid = duration_cast<microseconds>((before + (after - before) / 2).time_since_epoch()).count();
        if (best_gap < 0 || gap < best_gap) {
            best_gap = gap;
            best = jack - mid;
        }
    }
    return best;
}

void push(probe* p, char kind, uint64_t cycle, jack_nframes_t start, jack_nframes_t offset,
          const unsigned char* bytes, size_t size)
{
    record r{};
    r.kind = kind;
    r.cycle = cycle;
    r.cycle_start = start;
    r.offset = offset;
    r.usecs = jack_frames_to_time(p->client, start + offset);
    r.cycle_usecs = cycle_began_us;
    r.size = static_cast<uint32_t>(size < sizeof r.bytes ? size : sizeof r.bytes);
    r.full_size = static_cast<uint32_t>(size);
    r.digest = sysex_pattern::digest(bytes, size);
    std::memcpy(r.bytes, bytes, r.size);
    if (jack_ringbuffer_write_space(p->records) >= sizeof r)
        jack_ringbuffer_write(p->records, reinterpret_cast<const char*>(&r), sizeof r);
    else
        p->lost.fetch_add(1);
}

int process(jack_nframes_t nframes, void* arg)
{
    auto* p = static_cast<probe*>(arg);
    cycle_began_us = jack_get_time();
    void* out_buf = p->out ? jack_port_get_buffer(p->out, nframes) : nullptr;
    void* in_buf = p->in ? jack_port_get_buffer(p->in, nframes) : nullptr;
    if (out_buf) {
        jack_midi_clear_buffer(out_buf);
        p->max_event.store(jack_midi_max_event_size(out_buf), std::memory_order_relaxed);
    }
    if (!p->armed.load(std::memory_order_acquire))
        return 0;

    const uint64_t cycle = p->cycles.load(std::memory_order_relaxed);
    const jack_nframes_t start = jack_last_frame_time(p->client);
    if (out_buf) {
        // Offsets must be written in time order; the list is sorted by offset.
        for (const scheduled& s : p->sends) {
            bool due = s.every ? (cycle % s.cycle == 0) : (cycle == s.cycle);
            if (!due || s.offset >= nframes)
                continue;
            if (jack_midi_event_write(out_buf, s.offset, s.bytes.data(), s.bytes.size()) == 0)
                push(p, 's', cycle, start, s.offset, s.bytes.data(), s.bytes.size());
        }
    }
    if (in_buf) {
        uint32_t n = jack_midi_get_event_count(in_buf);
        for (uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, in_buf, i) == 0)
                push(p, 'r', cycle, start, ev.time, ev.buffer, ev.size);
        }
    }
    p->cycles.store(cycle + 1, std::memory_order_release);
    return 0;
}

void on_freewheel(int starting, void* arg)
{
    static_cast<probe*>(arg)->freewheeling.store(starting ? 1 : 0, std::memory_order_release);
}

bool parse_hex(const std::string& hex, std::vector<unsigned char>& out)
{
    if (hex.rfind("sysex:", 0) == 0) {
        long n = std::atol(hex.c_str() + 6);
        if (n < 2)
            return false;
        out = sysex_pattern::make(static_cast<size_t>(n));
        return true;
    }
    if (hex.empty() || hex.size() % 2 || hex.size() > 65536)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        std::string byte = hex.substr(i, 2);
        long v = std::strtol(byte.c_str(), &end, 16);
        if (*end)
            return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

bool parse_schedule(const char* text, bool every, scheduled& s)
{
    unsigned long long c = 0;
    unsigned o = 0;
    int at = 0;
    if (std::sscanf(text, "%llu:%u:%n", &c, &o, &at) != 2 || at == 0)
        return false;
    const std::string hex(text + at);
    if (every && c == 0)
        return false;
    s.cycle = c;
    s.offset = o;
    s.every = every;
    return parse_hex(hex, s.bytes);
}

// A system exclusive message of total bytes, or its head or tail.
bool parse_sysex(const char* text, scheduled& s)
{
    unsigned long long c = 0;
    unsigned o = 0, total = 0;
    char part[8] = {};
    const int n = std::sscanf(text, "%llu:%u:%u:%7s", &c, &o, &total, part);
    if (n < 3 || total < 2 || total > (1u << 20))
        return false;
    const std::string which = n == 4 ? part : "";
    if (!which.empty() && which != "head" && which != "tail")
        return false;
    s.cycle = c;
    s.offset = o;
    s.every = false;
    s.bytes = sysex_pattern::make(total);
    if (which == "head")
        s.bytes.pop_back();
    else if (which == "tail")
        s.bytes.erase(s.bytes.begin());
    return true;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: pf_jack_probe [-j SERVER] [-c NAME] [--send PORT] [--recv PORT]\n"
                 "       [--at CYCLE:OFFSET:HEX]... [--every N:OFFSET:HEX] [--cycles N]\n"
                 "       [--sysex CYCLE:OFFSET:BYTES[:head|tail]]...\n"
                 "       [--expect N] [--timeout SECONDS] [--usecs] [--cycle-usecs]\n");
}

bool wait_for_port(jack_client_t* client, const char* name,
                   std::chrono::steady_clock::time_point deadline)
{
    while (!jack_port_by_name(client, name)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Two probes wired to each other both try the same connection; the second
// finds it made.
bool connected(int result)
{
    return result == 0 || result == EEXIST;
}

void print_record(const record& r)
{
    std::printf("%s frame=%u cycle=%llu cycle_start=%u offset=%u ", r.kind == 's' ? "sent" : "recv",
                static_cast<unsigned>(r.cycle_start + r.offset), static_cast<unsigned long long>(r.cycle),
                r.cycle_start, r.offset);
    if (print_usecs)
        std::printf("usecs=%lld ", static_cast<long long>(r.usecs) - jack_clock_ahead);
    if (print_cycle_usecs)
        std::printf("cycle_usecs=%lld ", static_cast<long long>(r.cycle_usecs) - jack_clock_ahead);
    if (r.full_size > sizeof r.bytes)
        std::printf("size=%u digest=%08x ", r.full_size, r.digest);
    std::printf("bytes=");
    for (uint32_t i = 0; i < r.size; ++i)
        std::printf(i ? " %02x" : "%02x", r.bytes[i]);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    const char* server = nullptr;
    const char* name = "pf_probe";
    std::vector<const char*> send_to;
    std::vector<const char*> recv_from;
    long long cycles = -1;
    long long expect = -1;
    double timeout = 30;
    probe* p = &the_probe;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--usecs") {
            print_usecs = true;
            continue;
        }
        if (a == "--cycle-usecs") {
            print_cycle_usecs = true;
            continue;
        }
        bool has = i + 1 < argc;
        if (!has) {
            usage();
            return 1;
        }
        const char* v = argv[++i];
        scheduled s;
        if (a == "-j")
            server = v;
        else if (a == "-c")
            name = v;
        else if (a == "--send")
            send_to.push_back(v);
        else if (a == "--recv")
            recv_from.push_back(v);
        else if ((a == "--at" || a == "--every") && parse_schedule(v, a == "--every", s))
            p->sends.push_back(s);
        else if (a == "--sysex" && parse_sysex(v, s))
            p->sends.push_back(s);
        else if (a == "--cycles")
            cycles = std::atoll(v);
        else if (a == "--expect")
            expect = std::atoll(v);
        else if (a == "--timeout")
            timeout = std::atof(v);
        else {
            usage();
            return 1;
        }
    }
    if ((!p->sends.empty() && send_to.empty()) || (send_to.empty() && recv_from.empty())) {
        usage();
        return 1;
    }
    // Stable by offset, so sends at one offset keep their command-line order
    // (an insertion sort: std::stable_sort's temporary buffer is deprecated
    // under clang with this standard library).
    for (size_t i = 1; i < p->sends.size(); ++i)
        for (size_t j = i; j > 0 && p->sends[j].offset < p->sends[j - 1].offset; --j)
            std::swap(p->sends[j], p->sends[j - 1]);
    if (cycles < 0 && expect < 0) {
        uint64_t last = 0;
        bool any_at = false;
        for (const scheduled& s : p->sends)
            if (!s.every) {
                any_at = true;
                last = std::max(last, s.cycle);
            }
        if (any_at)
            cycles = static_cast<long long>(last) + 16;
    }

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    jack_status_t status;
    int options = JackNoStartServer | (server ? JackServerName : 0);
    p->client = jack_client_open(name, static_cast<jack_options_t>(options), &status, server);
    if (!p->client) {
        std::fprintf(stderr, "pf_jack_probe: cannot open a JACK client (status 0x%x)\n", status);
        return 1;
    }
    // Room for some seconds of a dense stream, which the main thread prints
    // more slowly than it comes on an emulated machine.
    p->records = jack_ringbuffer_create(65536 * sizeof(record));
    if (!send_to.empty())
        p->out = jack_port_register(p->client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!recv_from.empty())
        p->in = jack_port_register(p->client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if ((!send_to.empty() && !p->out) || (!recv_from.empty() && !p->in)) {
        std::fprintf(stderr, "pf_jack_probe: cannot register ports\n");
        return 1;
    }
    jack_set_process_callback(p->client, process, p);
    jack_set_freewheel_callback(p->client, on_freewheel, p);
    if (jack_activate(p->client) != 0) {
        std::fprintf(stderr, "pf_jack_probe: cannot activate\n");
        return 1;
    }

    int rc = 0;
    for (const char* port : send_to) {
        if (!wait_for_port(p->client, port, deadline)) {
            std::fprintf(stderr, "pf_jack_probe: no port %s\n", port);
            rc = 3;
        } else if (!connected(jack_connect(p->client, jack_port_name(p->out), port))) {
            std::fprintf(stderr, "pf_jack_probe: cannot connect to %s\n", port);
            rc = 1;
        }
        if (rc)
            break;
    }
    for (const char* port : recv_from) {
        if (rc)
            break;
        if (!wait_for_port(p->client, port, deadline)) {
            std::fprintf(stderr, "pf_jack_probe: no port %s\n", port);
            rc = 3;
        } else if (!connected(jack_connect(p->client, port, jack_port_name(p->in)))) {
            std::fprintf(stderr, "pf_jack_probe: cannot connect from %s\n", port);
            rc = 1;
        }
    }
    if (rc) {
        jack_client_close(p->client);
        return rc;
    }

    jack_clock_ahead = jack_clock_difference();
    std::printf("ready rate=%u period=%u", jack_get_sample_rate(p->client), jack_get_buffer_size(p->client));
    if (p->out)
        std::printf(" max_event=%zu", p->max_event.load());
    std::printf("\n");
    std::fflush(stdout);
    p->armed.store(1, std::memory_order_release);

    long long sent = 0, received = 0;
    int freewheel_shown = 0;
    for (;;) {
        record r;
        bool any = false;
        while (jack_ringbuffer_read_space(p->records) >= sizeof r) {
            jack_ringbuffer_read(p->records, reinterpret_cast<char*>(&r), sizeof r);
            print_record(r);
            (r.kind == 's' ? sent : received)++;
            any = true;
        }
        if (int fw = p->freewheeling.load(std::memory_order_acquire); fw != freewheel_shown) {
            std::printf("freewheel %s\n", fw ? "on" : "off");
            freewheel_shown = fw;
            any = true;
        }
        if (any)
            std::fflush(stdout);
        uint64_t done_cycles = p->cycles.load(std::memory_order_acquire);
        if (expect >= 0 && received >= expect)
            break;
        if (cycles >= 0 && done_cycles >= static_cast<uint64_t>(cycles) &&
            jack_ringbuffer_read_space(p->records) == 0)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "pf_jack_probe: timeout after %llu cycles\n",
                         static_cast<unsigned long long>(done_cycles));
            rc = 3;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (p->lost.load())
        std::fprintf(stderr, "pf_jack_probe: %llu records lost\n",
                     static_cast<unsigned long long>(p->lost.load()));
    std::printf("done sent=%lld received=%lld\n", sent, received);
    std::fflush(stdout);
    jack_client_close(p->client);
    jack_ringbuffer_free(p->records);
    return rc;
}
