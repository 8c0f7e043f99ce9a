// pf_seq_tool: a small ALSA sequencer client (and one JACK sender) for the
// burst, churn and name system tests. Single-threaded; the JACK sender's
// process callback runs on JACK's process thread.
//
// Usage (one mode per run):
//   pf_seq_tool send  [--name C] [--port P] [--to C:P] [--go FILE]
//                     [--count N] [--tail K] [--timeout S] [--stay]
//                     [--at-cycle-start JACKPORT [-j SERVER]]
//       Creates client C (default pf_seq_tool) with port P (default "burst",
//       readable and subscribable), prints "ready CLIENT:PORT", waits until
//       the port has a subscriber (or, with --to, sends straight to C:P),
//       then until FILE exists when --go is given, and sends N (default 1500)
//       numbered events in one write to the kernel. Prints "sent N refused
//       R" (R: writes the kernel cut short for lack of room at the receiver;
//       the rest is offered again until it has gone through). --tail K
//       sends the K numbered events that follow, N to N+K-1, in a write of
//       their own half a second later, and prints "tail K". With
//       --at-cycle-start the write is made at the start of a JACK cycle, by
//       a JACK client whose output feeds JACKPORT (an input port of
//       portferry), so that the burst arrives after the cycle began and
//       before portferry reads in that cycle. --stay keeps the port until
//       SIGTERM.
//   pf_seq_tool recv  [--name C] [--port P] [--from C:P] [--count N]
//                     [--timeout S] [--idle S] [--stamps]
//       Creates port P (default "sink", writable and subscribable) with an
//       input pool of 2000 events, subscribes it to C:P when given, prints
//       "ready CLIENT:PORT" and reads numbered events until N arrived, the
//       timeout passed, or nothing came for --idle seconds after the first
//       one. Prints "late N" for every event N that came after a later one
//       and "again N" for every one that came again, then "received N
//       in_order K overflows O first_bad I backwards B repeats R" (K:
//       events in order before the first deviation, at index I, or -1; O:
//       -ENOSPC reports of the kernel, which threw waiting events away; B:
//       events that came after a later one; R: events that came again) and
//       exits 0 only when exactly the N events 0..N-1 came, each once, in
//       order. --stamps prints "at N U" for each numbered event N: U is the
//       time at which the kernel delivered it, which the port has stamped
//       with a queue's real time, turned into microseconds of the monotonic
//       clock (as pf_jack_probe --usecs). With --count 0 it reads until --idle or the timeout and
//       exits 0 when nothing came out of order and nothing overflowed.
//   pf_seq_tool churn [--name C] [--count N] [--batch B] [--hold-ms H]
//                     [--go FILE]
//       Creates and deletes N ports (default 200) as fast as it can: B at a
//       time (default 1), each batch kept H ms (default 0) before it is
//       deleted. Prints "churned N" and stays until SIGTERM when --stay.
//   pf_seq_tool names --client NAME [--port NAME]... [--caps in|out|both]
//       Creates a client and ports with the given names (escapes \xHH, \n,
//       \t, \\ are decoded, so control and non-ASCII bytes can be given),
//       prints "ready CLIENT" and one "port CLIENT:PORT" line per port, and
//       stays until SIGTERM or SIGINT.
//   pf_seq_tool check FILE N
//       Reads the "recv ... bytes=" lines that pf_jack_probe printed into
//       FILE, takes them as numbered events and prints "count M in_order K
//       first_bad I backwards B repeats R cycles C" (as recv; C: cycles the
//       events came in).
//       Exits 0 when exactly the N events 0..N-1 came, each once, in order;
//       with N 0, when none came out of order.
//   pf_seq_tool sysex-send --to C:P --sizes N[,N...] [--name C] [--pause-ms M]
//       Creates client C with one port and sends straight to C:P, for each
//       size, a SysEx of that size (tests/clients/sysex_pattern.h) and then
//       a note-on whose note is the size's place in the list, waiting M ms
//       (default 300) after each pair. Prints "sent sysex size=N digest=D"
//       and "sent note K" for each.
//   pf_seq_tool params-send --to C:P [--name C]
//       Sends straight to C:P the events that the MIDI coder turns into
//       several messages or none: a 14-bit controller (channel 1,
//       controller 7, value 0x1234), an NRPN (channel 2, parameter 0x0123,
//       value 0x0456), an RPN (channel 3, parameter 0, value 0x0100), an
//       empty SysEx, and then a note-on (channel 1, note 60, velocity 100).
//   pf_seq_tool sysex-file --sizes N --go FILE
//       Writes the SysEx of N bytes that sysex-send sends into FILE (for
//       amidi -s) and prints "size=N digest=D".
//   pf_seq_tool sysex-recv --from C:P [--name C] [--count N] [--idle S]
//                     [--timeout S]
//       Creates a port that takes events of up to 56 KB, subscribes it to
//       C:P, prints "ready CLIENT:PORT" and then "recv sysex size=N
//       digest=D" for each SysEx and "recv note K" for each note-on, until N
//       events came, nothing came for --idle seconds, or the timeout.
//   pf_seq_tool jack-send --to JACKPORT [-j SERVER] [-c NAME] [--count N]
//                     [--per-cycle K] [--timeout S]
//       A JACK client whose output port, connected to JACKPORT, writes N
//       (default 20000) numbered events, K per cycle (default 0: as many as
//       the cycle's MIDI buffer takes), spread over the cycle in time order.
//       Prints "xrun at N" for every xrun that JACK reported meanwhile (N:
//       the events written when the report came), then "sent N cycles C
//       max_per_cycle M".
//
// Numbered events: event i is a 3-byte control change, status
// 0xB0 | ((i >> 14) & 0x0f), controller (i >> 7) & 0x7f, value i & 0x7f, so
// numbers are counted modulo 2^18. tests/system scripts decode the same form
// from pf_jack_probe's "bytes=" field.
// Exit status: 0 done, 1 usage or set-up error, 2 check failed, 3 timeout.
#include "sysex_pattern.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned seq_modulo = 1u << 18;
constexpr int receive_pool = 2000;

std::atomic<int> stop_requested{0};

void on_signal(int)
{
    stop_requested.store(1);
}

struct options {
    std::string mode;
    std::string name = "pf_seq_tool";
    std::vector<std::string> ports;
    std::string addr; // --to / --from
    std::string go_file;
    std::string jack_server;
    std::string jack_name = "pf_seq_send";
    std::string caps = "both";
    std::string trigger_port;
    std::vector<size_t> sizes;
    long pause_ms = 300;
    long count = -1;
    long batch = 1;
    long hold_ms = 0;
    long per_cycle = 0;
    long tail = 0;
    double timeout = 60;
    double idle = 0;
    bool stay = false;
    bool stamps = false;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: pf_seq_tool send|recv|churn|names|jack-send|sysex-send|params-send|sysex-file|sysex-recv [options]\n"
                 "  (see the header of tests/clients/pf_seq_tool.cpp)\n");
}

// Decodes \xHH, \n, \t, \r and \\ so that a test can pass any byte but NUL.
std::string unescape(const std::string& in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < in.size()) {
            std::string hex = in.substr(i + 1, 2);
            char* end = nullptr;
            long v = std::strtol(hex.c_str(), &end, 16);
            if (hex.size() == 2 && !*end && v != 0) {
                out += static_cast<char>(v);
                i += 2;
            } else {
                out += "\\x";
            }
        } else {
            out += c;
        }
    }
    return out;
}

bool parse(int argc, char** argv, options& o)
{
    if (argc < 2)
        return false;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--stay") {
            o.stay = true;
            continue;
        }
        if (a == "--stamps") {
            o.stamps = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (a == "--name" || a == "--client")
            o.name = unescape(v);
        else if (a == "--port")
            o.ports.push_back(unescape(v));
        else if (a == "--to" || a == "--from")
            o.addr = v;
        else if (a == "--go")
            o.go_file = v;
        else if (a == "-j")
            o.jack_server = v;
        else if (a == "-c")
            o.jack_name = v;
        else if (a == "--caps")
            o.caps = v;
        else if (a == "--at-cycle-start")
            o.trigger_port = v;
        else if (a == "--count")
            o.count = std::atol(v.c_str());
        else if (a == "--batch")
            o.batch = std::atol(v.c_str());
        else if (a == "--hold-ms")
            o.hold_ms = std::atol(v.c_str());
        else if (a == "--sizes") {
            for (size_t at = 0; at < v.size();) {
                size_t comma = v.find(',', at);
                o.sizes.push_back(std::strtoul(v.substr(at, comma - at).c_str(), nullptr, 10));
                at = comma == std::string::npos ? v.size() : comma + 1;
            }
        } else if (a == "--pause-ms")
            o.pause_ms = std::atol(v.c_str());
        else if (a == "--per-cycle")
            o.per_cycle = std::atol(v.c_str());
        else if (a == "--tail")
            o.tail = std::atol(v.c_str());
        else if (a == "--timeout")
            o.timeout = std::atof(v.c_str());
        else if (a == "--idle")
            o.idle = std::atof(v.c_str());
        else
            return false;
    }
    return o.batch > 0;
}

clock_type::time_point deadline_after(double seconds)
{
    return clock_type::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void numbered(unsigned i, unsigned char out[3])
{
    out[0] = static_cast<unsigned char>(0xB0 | ((i >> 14) & 0x0f));
    out[1] = static_cast<unsigned char>((i >> 7) & 0x7f);
    out[2] = static_cast<unsigned char>(i & 0x7f);
}

// Counts numbered events and how they deviate from 0, 1, 2, ...: a number
// seen before is a repeat; one not seen before but behind the highest so
// far came out of order (numbers within one pass of the 2^18 space).
struct order_check {
    long received = 0;
    long in_order = 0;
    long first_bad = -1;
    long backwards = 0;
    long repeats = 0;
    unsigned expected = 0;
    long highest = -1;
    std::vector<bool> seen = std::vector<bool>(seq_modulo);
    // Prints each deviation as it is found ("late N", "again N").
    bool list = false;

    void add(unsigned n)
    {
        if (n == expected && first_bad < 0)
            ++in_order;
        else if (first_bad < 0)
            first_bad = received;
        if (seen[n]) {
            ++repeats;
            if (list)
                std::printf("again %u\n", n);
        } else if (static_cast<long>(n) < highest) {
            ++backwards;
            if (list)
                std::printf("late %u\n", n);
        }
        seen[n] = true;
        if (static_cast<long>(n) > highest)
            highest = n;
        expected = (n + 1) % seq_modulo;
        ++received;
    }
};

snd_seq_t* open_seq(const std::string& name, int mode)
{
    snd_seq_t* seq = nullptr;
    int err = snd_seq_open(&seq, "hw", mode, 0);
    if (err < 0) {
        std::fprintf(stderr, "pf_seq_tool: cannot open the sequencer: %s\n", snd_strerror(err));
        return nullptr;
    }
    snd_seq_set_client_name(seq, name.c_str());
    return seq;
}

bool wait_file(const std::string& path, clock_type::time_point deadline)
{
    while (access(path.c_str(), F_OK) != 0) {
        if (clock_type::now() > deadline || stop_requested.load())
            return false;
        sleep_ms(10);
    }
    return true;
}

bool has_subscriber(snd_seq_t* seq, int client, int port)
{
    snd_seq_query_subscribe_t* q;
    snd_seq_query_subscribe_alloca(&q);
    snd_seq_addr_t root{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
    snd_seq_query_subscribe_set_root(q, &root);
    snd_seq_query_subscribe_set_type(q, SND_SEQ_QUERY_SUBS_READ);
    snd_seq_query_subscribe_set_index(q, 0);
    return snd_seq_query_port_subscribers(seq, q) == 0;
}

// Writes the burst from inside a JACK process callback, at the start of a
// cycle: its JACK port feeds one of portferry's input ports, so JACK runs
// this client before portferry in every cycle, and the whole burst reaches
// the sequencer after the cycle began but before portferry reads.
struct burst_trigger {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    snd_seq_t* seq = nullptr;
    std::atomic<int> armed{0};
    std::atomic<int> fired{0};

    static int process(jack_nframes_t nframes, void* arg)
    {
        auto* t = static_cast<burst_trigger*>(arg);
        jack_midi_clear_buffer(jack_port_get_buffer(t->port, nframes));
        if (t->armed.load(std::memory_order_acquire) && !t->fired.load(std::memory_order_relaxed)) {
            // A test client: the one write may block this cycle a little.
            snd_seq_drain_output(t->seq);
            t->fired.store(1, std::memory_order_release);
        }
        return 0;
    }

    bool open(const options& o, snd_seq_t* s, clock_type::time_point deadline)
    {
        seq = s;
        jack_status_t status;
        int flags = JackNoStartServer | (o.jack_server.empty() ? 0 : JackServerName);
        client = jack_client_open("pf_burst_trigger", static_cast<jack_options_t>(flags), &status,
                                  o.jack_server.empty() ? nullptr : o.jack_server.c_str());
        if (!client) {
            std::fprintf(stderr, "pf_seq_tool: cannot open a JACK client (status 0x%x)\n", status);
            return false;
        }
        port = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!port || jack_set_process_callback(client, process, this) != 0 || jack_activate(client) != 0) {
            std::fprintf(stderr, "pf_seq_tool: cannot set up the JACK trigger\n");
            return false;
        }
        while (!jack_port_by_name(client, o.trigger_port.c_str())) {
            if (clock_type::now() > deadline) {
                std::fprintf(stderr, "pf_seq_tool: no JACK port %s\n", o.trigger_port.c_str());
                return false;
            }
            sleep_ms(20);
        }
        int err = jack_connect(client, jack_port_name(port), o.trigger_port.c_str());
        if (err != 0 && err != EEXIST) {
            std::fprintf(stderr, "pf_seq_tool: cannot connect to %s\n", o.trigger_port.c_str());
            return false;
        }
        return true;
    }

    bool fire(clock_type::time_point deadline)
    {
        // A few cycles first, so that JACK has ordered the graph anew.
        sleep_ms(200);
        armed.store(1, std::memory_order_release);
        while (!fired.load(std::memory_order_acquire)) {
            if (clock_type::now() > deadline) {
                std::fprintf(stderr, "pf_seq_tool: the JACK trigger never ran\n");
                return false;
            }
            sleep_ms(1);
        }
        return true;
    }

    ~burst_trigger()
    {
        if (client)
            jack_client_close(client);
    }
};

int run_send(const options& o)
{
    long count = o.count < 0 ? 1500 : o.count;
    snd_seq_t* seq = open_seq(o.name, SND_SEQ_OPEN_OUTPUT);
    if (!seq)
        return 1;
    std::string pname = o.ports.empty() ? "burst" : o.ports[0];
    int port = snd_seq_create_simple_port(seq, pname.c_str(),
                                          SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        std::fprintf(stderr, "pf_seq_tool: cannot create the port: %s\n", snd_strerror(port));
        return 1;
    }
    int self = snd_seq_client_id(seq);
    snd_seq_addr_t dest{};
    if (!o.addr.empty() && snd_seq_parse_address(seq, &dest, o.addr.c_str()) < 0) {
        std::fprintf(stderr, "pf_seq_tool: bad address %s\n", o.addr.c_str());
        return 1;
    }
    std::printf("ready %d:%d\n", self, port);
    std::fflush(stdout);

    auto deadline = deadline_after(o.timeout);
    if (o.addr.empty()) {
        while (!has_subscriber(seq, self, port)) {
            if (clock_type::now() > deadline || stop_requested.load()) {
                std::fprintf(stderr, "pf_seq_tool: nobody subscribed to %d:%d\n", self, port);
                return 3;
            }
            sleep_ms(10);
        }
    }
    // The whole burst goes to the kernel in one write: all of it is in the
    // library's output buffer first.
    snd_seq_set_output_buffer_size(seq, static_cast<size_t>(count + 1) * sizeof(snd_seq_event_t));
    snd_midi_event_t* coder = nullptr;
    snd_midi_event_new(16, &coder);
    // Buffers the numbered events from..to-1; false when the library refuses.
    auto buffer_numbered = [&](long from, long to) {
        for (long i = from; i < to; ++i) {
            unsigned char bytes[3];
            numbered(static_cast<unsigned>(i) % seq_modulo, bytes);
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            snd_midi_event_reset_encode(coder);
            snd_midi_event_encode(coder, bytes, 3, &ev);
            snd_seq_ev_set_source(&ev, port);
            if (o.addr.empty())
                snd_seq_ev_set_subs(&ev);
            else
                snd_seq_ev_set_dest(&ev, dest.client, dest.port);
            snd_seq_ev_set_direct(&ev);
            int err = snd_seq_event_output_buffer(seq, &ev);
            if (err < 0) {
                std::fprintf(stderr, "pf_seq_tool: buffering event %ld: %s\n", i, snd_strerror(err));
                return false;
            }
        }
        return true;
    };
    if (!buffer_numbered(0, count))
        return 1;
    burst_trigger trigger;
    if (!o.trigger_port.empty() && !trigger.open(o, seq, deadline))
        return 1;
    if (!o.go_file.empty() && !wait_file(o.go_file, deadline)) {
        std::fprintf(stderr, "pf_seq_tool: %s did not appear\n", o.go_file.c_str());
        return 3;
    }
    if (!o.trigger_port.empty() && !trigger.fire(deadline))
        return 3;
    // A receiver without room refuses the rest of a write (-EAGAIN,
    // counted); what is left is offered again until it has gone through.
    long refused = 0;
    for (;;) {
        int left = snd_seq_drain_output(seq);
        if (left == 0)
            break;
        if (left < 0 && left != -EAGAIN && left != -ENOSPC && left != -ENOMEM) {
            std::fprintf(stderr, "pf_seq_tool: sending: %s\n", snd_strerror(left));
            return 1;
        }
        if (left < 0)
            ++refused;
        if (clock_type::now() > deadline) {
            std::printf("sent %ld refused %ld\n", count - static_cast<long>(snd_seq_event_output_pending(seq) / sizeof(snd_seq_event_t)),
                        refused);
            std::fprintf(stderr, "pf_seq_tool: timeout while sending\n");
            return 3;
        }
        std::this_thread::yield();
    }
    std::printf("sent %ld refused %ld\n", count, refused);
    std::fflush(stdout);
    // The tail, half a second later: what a receiver takes once the burst
    // is behind it.
    if (o.tail > 0) {
        sleep_ms(500);
        if (!buffer_numbered(count, count + o.tail))
            return 1;
        for (int left; (left = snd_seq_drain_output(seq)) != 0;) {
            if (left < 0 && left != -EAGAIN && left != -ENOSPC && left != -ENOMEM) {
                std::fprintf(stderr, "pf_seq_tool: sending: %s\n", snd_strerror(left));
                return 1;
            }
            std::this_thread::yield();
        }
        std::printf("tail %ld\n", o.tail);
        std::fflush(stdout);
    }
    snd_midi_event_free(coder);
    // Staying lets the receiver read everything before the port goes away.
    while (o.stay && !stop_requested.load())
        sleep_ms(50);
    snd_seq_close(seq);
    return 0;
}

// Numbers the event, or -1 for anything else (the Midi Through port, for
// one, sends resets of its own when its last subscriber leaves).
long number_of(const snd_seq_event_t& ev)
{
    if (ev.type != SND_SEQ_EVENT_CONTROLLER)
        return -1;
    unsigned ch = ev.data.control.channel & 0x0f;
    unsigned param = ev.data.control.param & 0x7f;
    unsigned value = static_cast<unsigned>(ev.data.control.value) & 0x7f;
    return static_cast<long>((ch << 14) | (param << 7) | value);
}

long long queue_us(snd_seq_t* seq, int queue)
{
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq, queue, status) < 0)
        return -1;
    const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
    return static_cast<long long>(t->tv_sec) * 1000000 + t->tv_nsec / 1000;
}

// Has the kernel stamp what reaches port with the real time of a queue of
// its own, started now; returns the monotonic clock's microseconds less the
// queue's (the pair read closest together of a few), or -1.
long long stamp_on_a_queue(snd_seq_t* seq, int port)
{
    int queue = snd_seq_alloc_queue(seq);
    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    if (queue < 0 || snd_seq_get_port_info(seq, port, info) < 0) {
        std::fprintf(stderr, "pf_seq_tool: cannot allocate a queue\n");
        return -1;
    }
    snd_seq_port_info_set_timestamping(info, 1);
    snd_seq_port_info_set_timestamp_real(info, 1);
    snd_seq_port_info_set_timestamp_queue(info, queue);
    if (snd_seq_set_port_info(seq, port, info) < 0 || snd_seq_start_queue(seq, queue, nullptr) < 0 ||
        snd_seq_drain_output(seq) < 0) {
        std::fprintf(stderr, "pf_seq_tool: cannot stamp on a queue\n");
        return -1;
    }
    using namespace std::chrono;
    long long best = -1, best_gap = -1;
    for (int i = 0; i < 8; ++i) {
        const auto before = clock_type::now();
        const long long q = queue_us(seq, queue);
        const auto after = clock_type::now();
        const long long gap = duration_cast<microseconds>(after - before).count();
        const long long mid = duration_cast<microseconds>((before + (after - before) / 2).time_since_epoch()).count();
        if (q >= 0 && (best_gap < 0 || gap < best_gap)) {
            best_gap = gap;
            best = mid - q;
        }
    }
    return best;
}

int run_recv(const options& o)
{
    long count = o.count < 0 ? 1500 : o.count;
    snd_seq_t* seq = open_seq(o.name, o.stamps ? SND_SEQ_OPEN_DUPLEX : SND_SEQ_OPEN_INPUT);
    if (!seq)
        return 1;
    snd_seq_set_client_pool_input(seq, receive_pool);
    std::string pname = o.ports.empty() ? "sink" : o.ports[0];
    int port = snd_seq_create_simple_port(seq, pname.c_str(),
                                          SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        std::fprintf(stderr, "pf_seq_tool: cannot create the port: %s\n", snd_strerror(port));
        return 1;
    }
    if (!o.addr.empty()) {
        snd_seq_addr_t src{};
        int err = snd_seq_parse_address(seq, &src, o.addr.c_str());
        if (err >= 0)
            err = snd_seq_connect_from(seq, port, src.client, src.port);
        if (err < 0) {
            std::fprintf(stderr, "pf_seq_tool: cannot subscribe to %s: %s\n", o.addr.c_str(),
                         snd_strerror(err));
            return 1;
        }
    }
    long long queue_behind_us = 0;
    if (o.stamps && (queue_behind_us = stamp_on_a_queue(seq, port)) < 0)
        return 1;
    snd_seq_nonblock(seq, 1);
    std::printf("ready %d:%d\n", snd_seq_client_id(seq), port);
    std::fflush(stdout);

    int npfd = snd_seq_poll_descriptors_count(seq, POLLIN);
    std::vector<pollfd> pfd(static_cast<size_t>(npfd));
    snd_seq_poll_descriptors(seq, pfd.data(), static_cast<unsigned>(npfd), POLLIN);

    auto deadline = deadline_after(o.timeout);
    auto last_event = clock_type::now();
    order_check check;
    check.list = true;
    long overflows = 0;
    int rc = 0;
    while (check.received < count || count == 0) {
        if (stop_requested.load())
            break;
        auto now = clock_type::now();
        if (now > deadline) {
            rc = 3;
            break;
        }
        if (o.idle > 0 && check.received > 0 &&
            now - last_event > std::chrono::milliseconds(static_cast<long long>(o.idle * 1000)))
            break;
        poll(pfd.data(), pfd.size(), 50);
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            int r = snd_seq_event_input(seq, &ev);
            if (r == -ENOSPC) {
                ++overflows;
                continue;
            }
            if (r < 0 || !ev)
                break;
            long n = number_of(*ev);
            if (n < 0)
                continue;
            last_event = clock_type::now();
            if (o.stamps)
                std::printf("at %ld %lld\n", n,
                            static_cast<long long>(ev->time.time.tv_sec) * 1000000 + ev->time.time.tv_nsec / 1000 +
                                queue_behind_us);
            check.add(static_cast<unsigned>(n));
        }
    }
    std::printf("received %ld in_order %ld overflows %ld first_bad %ld backwards %ld repeats %ld\n",
                check.received, check.in_order, overflows, check.first_bad, check.backwards,
                check.repeats);
    std::fflush(stdout);
    snd_seq_close(seq);
    if (count == 0)
        return check.backwards || check.repeats || overflows ? 2 : 0;
    if (rc == 0 && !(check.received == count && check.in_order == count && overflows == 0))
        rc = 2;
    return rc;
}

int run_churn(const options& o)
{
    long count = o.count < 0 ? 200 : o.count;
    snd_seq_t* seq = open_seq(o.name, SND_SEQ_OPEN_DUPLEX);
    if (!seq)
        return 1;
    std::printf("ready %d\n", snd_seq_client_id(seq));
    std::fflush(stdout);
    if (!o.go_file.empty() && !wait_file(o.go_file, deadline_after(o.timeout))) {
        std::fprintf(stderr, "pf_seq_tool: %s did not appear\n", o.go_file.c_str());
        return 3;
    }
    const unsigned caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE |
                          SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_SUBS_WRITE;
    long done = 0;
    std::vector<int> batch;
    while (done < count && !stop_requested.load()) {
        batch.clear();
        for (long b = 0; b < o.batch && done + static_cast<long>(batch.size()) < count; ++b) {
            char name[32];
            std::snprintf(name, sizeof name, "churn %ld", done + b);
            int p = snd_seq_create_simple_port(seq, name, caps, SND_SEQ_PORT_TYPE_MIDI_GENERIC);
            if (p < 0) {
                std::fprintf(stderr, "pf_seq_tool: cannot create port %s: %s\n", name, snd_strerror(p));
                return 1;
            }
            batch.push_back(p);
        }
        if (o.hold_ms > 0)
            sleep_ms(static_cast<int>(o.hold_ms));
        for (int p : batch)
            snd_seq_delete_simple_port(seq, p);
        done += static_cast<long>(batch.size());
    }
    std::printf("churned %ld\n", done);
    std::fflush(stdout);
    while (o.stay && !stop_requested.load())
        sleep_ms(50);
    snd_seq_close(seq);
    return done == count ? 0 : 2;
}

int run_names(const options& o)
{
    snd_seq_t* seq = open_seq(o.name, SND_SEQ_OPEN_DUPLEX);
    if (!seq)
        return 1;
    unsigned caps = 0;
    if (o.caps == "in" || o.caps == "both")
        caps |= SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    if (o.caps == "out" || o.caps == "both")
        caps |= SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    int self = snd_seq_client_id(seq);
    std::printf("ready %d\n", self);
    for (const std::string& pname : o.ports) {
        int p = snd_seq_create_simple_port(seq, pname.c_str(), caps, SND_SEQ_PORT_TYPE_MIDI_GENERIC);
        if (p < 0) {
            std::fprintf(stderr, "pf_seq_tool: cannot create a port: %s\n", snd_strerror(p));
            return 1;
        }
        std::printf("port %d:%d\n", self, p);
    }
    std::fflush(stdout);
    while (!stop_requested.load())
        sleep_ms(50);
    snd_seq_close(seq);
    return 0;
}

int run_check(int argc, char** argv)
{
    if (argc != 4) {
        usage();
        return 1;
    }
    FILE* f = std::fopen(argv[2], "r");
    if (!f) {
        std::fprintf(stderr, "pf_seq_tool: cannot read %s\n", argv[2]);
        return 1;
    }
    long want = std::atol(argv[3]);
    order_check check;
    long cycles = 0;
    unsigned long long last_cycle = ~0ull;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long cycle = 0;
        unsigned b0 = 0, b1 = 0, b2 = 0;
        const char* bytes = std::strstr(line, "bytes=");
        if (std::strncmp(line, "recv ", 5) != 0 || !bytes ||
            std::sscanf(line, "recv frame=%*u cycle=%llu", &cycle) != 1 ||
            std::sscanf(bytes, "bytes=%x %x %x", &b0, &b1, &b2) != 3)
            continue;
        if (cycle != last_cycle)
            ++cycles;
        last_cycle = cycle;
        check.add(((b0 & 0x0f) << 14) | ((b1 & 0x7f) << 7) | (b2 & 0x7f));
    }
    std::fclose(f);
    std::printf("count %ld in_order %ld first_bad %ld backwards %ld repeats %ld cycles %ld\n",
                check.received, check.in_order, check.first_bad, check.backwards, check.repeats,
                cycles);
    if (want == 0)
        return check.backwards || check.repeats ? 2 : 0;
    return check.received == want && check.in_order == want ? 0 : 2;
}

// The JACK sender: the process thread writes, the main thread waits.
struct jack_sender {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    long total = 0;
    long per_cycle = 0;
    std::atomic<int> armed{0};
    std::atomic<long> sent{0};
    std::atomic<long> cycles{0};
    std::atomic<long> max_per_cycle{0};
    // The events written when JACK reported each xrun, notification thread
    // -> main thread; reports beyond the array are counted only.
    std::atomic<long> xrun_at[256];
    std::atomic<int> xruns{0};
};

int jack_sender_xrun(void* arg)
{
    auto* s = static_cast<jack_sender*>(arg);
    int i = s->xruns.load(std::memory_order_relaxed);
    if (i < 256)
        s->xrun_at[i].store(s->sent.load(std::memory_order_acquire), std::memory_order_relaxed);
    s->xruns.store(i + 1, std::memory_order_release);
    return 0;
}

int jack_sender_process(jack_nframes_t nframes, void* arg)
{
    auto* s = static_cast<jack_sender*>(arg);
    void* buf = jack_port_get_buffer(s->port, nframes);
    jack_midi_clear_buffer(buf);
    if (!s->armed.load(std::memory_order_acquire))
        return 0;
    s->cycles.fetch_add(1, std::memory_order_release);
    long sent = s->sent.load(std::memory_order_relaxed);
    if (sent >= s->total)
        return 0;
    long want = s->total - sent;
    if (s->per_cycle > 0 && want > s->per_cycle)
        want = s->per_cycle;
    // As many as the buffer takes: each event of 3 bytes at a frame that
    // never decreases, spread over the cycle.
    long n = 0;
    for (; n < want; ++n) {
        jack_nframes_t frame = static_cast<jack_nframes_t>(
            (static_cast<uint64_t>(n) * nframes) / static_cast<uint64_t>(want));
        jack_midi_data_t* data = jack_midi_event_reserve(buf, frame, 3);
        if (!data)
            break;
        numbered(static_cast<unsigned>(sent + n) % seq_modulo, data);
    }
    s->sent.store(sent + n, std::memory_order_release);
    if (n > s->max_per_cycle.load(std::memory_order_relaxed))
        s->max_per_cycle.store(n, std::memory_order_relaxed);
    return 0;
}

int run_jack_send(const options& o)
{
    static jack_sender s;
    s.total = o.count < 0 ? 20000 : o.count;
    s.per_cycle = o.per_cycle;
    if (o.addr.empty())
        return 1;
    jack_status_t status;
    int flags = JackNoStartServer | (o.jack_server.empty() ? 0 : JackServerName);
    s.client = jack_client_open(o.jack_name.c_str(), static_cast<jack_options_t>(flags), &status,
                                o.jack_server.empty() ? nullptr : o.jack_server.c_str());
    if (!s.client) {
        std::fprintf(stderr, "pf_seq_tool: cannot open a JACK client (status 0x%x)\n", status);
        return 1;
    }
    s.port = jack_port_register(s.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!s.port) {
        std::fprintf(stderr, "pf_seq_tool: cannot register the JACK port\n");
        return 1;
    }
    jack_set_process_callback(s.client, jack_sender_process, &s);
    jack_set_xrun_callback(s.client, jack_sender_xrun, &s);
    if (jack_activate(s.client) != 0) {
        std::fprintf(stderr, "pf_seq_tool: cannot activate\n");
        return 1;
    }
    auto deadline = deadline_after(o.timeout);
    while (!jack_port_by_name(s.client, o.addr.c_str())) {
        if (clock_type::now() > deadline) {
            std::fprintf(stderr, "pf_seq_tool: no JACK port %s\n", o.addr.c_str());
            return 3;
        }
        sleep_ms(20);
    }
    int err = jack_connect(s.client, jack_port_name(s.port), o.addr.c_str());
    if (err != 0 && err != EEXIST) {
        std::fprintf(stderr, "pf_seq_tool: cannot connect to %s\n", o.addr.c_str());
        return 1;
    }
    std::printf("ready rate=%u period=%u max_event=%zu\n", jack_get_sample_rate(s.client),
                jack_get_buffer_size(s.client),
                jack_midi_max_event_size(jack_port_get_buffer(s.port, jack_get_buffer_size(s.client))));
    std::fflush(stdout);
    // One cycle after the connection, so that nothing is written into a
    // cycle that does not reach the peer yet.
    long c0 = s.cycles.load();
    s.armed.store(1, std::memory_order_release);
    int rc = 0;
    while (s.sent.load(std::memory_order_acquire) < s.total) {
        if (clock_type::now() > deadline || stop_requested.load()) {
            rc = 3;
            break;
        }
        sleep_ms(5);
    }
    // Two more cycles carry the last events out of JACK's buffers.
    long c1 = s.cycles.load();
    while (s.cycles.load() < c1 + 2 && clock_type::now() < deadline)
        sleep_ms(5);
    int xruns = s.xruns.load(std::memory_order_acquire);
    for (int i = 0; i < xruns && i < 256; ++i)
        std::printf("xrun at %ld\n", s.xrun_at[i].load(std::memory_order_relaxed));
    std::printf("sent %ld cycles %ld max_per_cycle %ld\n", s.sent.load(), c1 - c0,
                s.max_per_cycle.load());
    std::fflush(stdout);
    jack_client_close(s.client);
    return rc;
}

// A SysEx of up to the pool's 56 KB in one event, both ways.
constexpr size_t large_buffer = 64 * 1024;

int run_sysex_send(const options& o)
{
    snd_seq_t* seq = open_seq(o.name, SND_SEQ_OPEN_OUTPUT);
    if (!seq)
        return 1;
    snd_seq_set_output_buffer_size(seq, large_buffer);
    int port = snd_seq_create_simple_port(seq, "sysex", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_addr_t dest{};
    if (port < 0 || o.addr.empty() || snd_seq_parse_address(seq, &dest, o.addr.c_str()) < 0) {
        std::fprintf(stderr, "pf_seq_tool: no port, or no address to send to\n");
        return 1;
    }
    int rc = 0;
    for (size_t k = 0; k < o.sizes.size(); ++k) {
        std::vector<unsigned char> m = sysex_pattern::make(o.sizes[k]);
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_source(&ev, port);
        snd_seq_ev_set_dest(&ev, dest.client, dest.port);
        snd_seq_ev_set_direct(&ev);
        snd_seq_ev_set_sysex(&ev, m.size(), m.data());
        int err = snd_seq_event_output(seq, &ev);
        if (err >= 0)
            err = snd_seq_drain_output(seq);
        std::printf("sent sysex ");
        sysex_pattern::print(stdout, m.data(), m.size());
        std::printf(err < 0 ? " failed %s\n" : "\n", snd_strerror(err));
        if (err < 0)
            rc = 2;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_source(&ev, port);
        snd_seq_ev_set_dest(&ev, dest.client, dest.port);
        snd_seq_ev_set_direct(&ev);
        snd_seq_ev_set_noteon(&ev, 0, static_cast<unsigned char>(k), 100);
        snd_seq_event_output(seq, &ev);
        snd_seq_drain_output(seq);
        std::printf("sent note %zu\n", k);
        std::fflush(stdout);
        sleep_ms(static_cast<int>(o.pause_ms));
    }
    snd_seq_close(seq);
    return rc;
}

int run_sysex_file(const options& o)
{
    if (o.sizes.size() != 1 || o.go_file.empty())
        return 1;
    std::vector<unsigned char> m = sysex_pattern::make(o.sizes[0]);
    FILE* f = std::fopen(o.go_file.c_str(), "wb");
    if (!f || std::fwrite(m.data(), 1, m.size(), f) != m.size() || std::fclose(f) != 0)
        return 1;
    sysex_pattern::print(stdout, m.data(), m.size());
    std::printf("\n");
    return 0;
}

int run_params_send(const options& o)
{
    snd_seq_t* seq = open_seq(o.name, SND_SEQ_OPEN_OUTPUT);
    if (!seq)
        return 1;
    int port = snd_seq_create_simple_port(seq, "params", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_addr_t dest{};
    if (port < 0 || o.addr.empty() || snd_seq_parse_address(seq, &dest, o.addr.c_str()) < 0) {
        std::fprintf(stderr, "pf_seq_tool: no port, or no address to send to\n");
        return 1;
    }
    auto send = [&](snd_seq_event_t ev) {
        snd_seq_ev_set_source(&ev, port);
        snd_seq_ev_set_dest(&ev, dest.client, dest.port);
        snd_seq_ev_set_direct(&ev);
        snd_seq_event_output(seq, &ev);
    };
    auto control = [&](snd_seq_event_type_t type, int channel, unsigned param, int value) {
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        ev.type = type;
        snd_seq_ev_set_fixed(&ev);
        ev.data.control.channel = static_cast<unsigned char>(channel);
        ev.data.control.param = param;
        ev.data.control.value = value;
        send(ev);
    };
    control(SND_SEQ_EVENT_CONTROL14, 0, 7, 0x1234);
    control(SND_SEQ_EVENT_NONREGPARAM, 1, 0x0123, 0x0456);
    control(SND_SEQ_EVENT_REGPARAM, 2, 0, 0x0100);
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_sysex(&ev, 0, nullptr);
    send(ev);
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_noteon(&ev, 0, 60, 100);
    send(ev);
    int err = snd_seq_drain_output(seq);
    snd_seq_close(seq);
    return err < 0 ? 2 : 0;
}

int run_sysex_recv(const options& o)
{
    snd_seq_t* seq = open_seq(o.name, SND_SEQ_OPEN_INPUT);
    if (!seq)
        return 1;
    snd_seq_set_client_pool_input(seq, receive_pool);
    snd_seq_set_input_buffer_size(seq, large_buffer);
    int port = snd_seq_create_simple_port(seq, "sysex", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_addr_t src{};
    if (port < 0 || o.addr.empty() || snd_seq_parse_address(seq, &src, o.addr.c_str()) < 0 ||
        snd_seq_connect_from(seq, port, src.client, src.port) < 0) {
        std::fprintf(stderr, "pf_seq_tool: cannot subscribe to %s\n", o.addr.c_str());
        return 1;
    }
    snd_seq_nonblock(seq, 1);
    std::printf("ready %d:%d\n", snd_seq_client_id(seq), port);
    std::fflush(stdout);
    int npfd = snd_seq_poll_descriptors_count(seq, POLLIN);
    std::vector<pollfd> pfd(static_cast<size_t>(npfd));
    snd_seq_poll_descriptors(seq, pfd.data(), static_cast<unsigned>(npfd), POLLIN);
    auto deadline = deadline_after(o.timeout);
    auto last_event = clock_type::now();
    long received = 0;
    int rc = 0;
    while (o.count <= 0 || received < o.count) {
        auto now = clock_type::now();
        if (stop_requested.load())
            break;
        if (now > deadline) {
            rc = 3;
            break;
        }
        if (o.idle > 0 && received > 0 &&
            now - last_event > std::chrono::milliseconds(static_cast<long long>(o.idle * 1000)))
            break;
        poll(pfd.data(), pfd.size(), 50);
        snd_seq_event_t* ev = nullptr;
        while (snd_seq_event_input(seq, &ev) >= 0 && ev) {
            if (ev->type == SND_SEQ_EVENT_SYSEX) {
                std::printf("recv sysex ");
                sysex_pattern::print(stdout, static_cast<const unsigned char*>(ev->data.ext.ptr),
                                     ev->data.ext.len);
                std::printf("\n");
            } else if (ev->type == SND_SEQ_EVENT_NOTEON) {
                std::printf("recv note %d\n", ev->data.note.note);
            } else {
                std::printf("recv type %d\n", ev->type);
            }
            ++received;
            last_event = clock_type::now();
            ev = nullptr;
        }
        std::fflush(stdout);
    }
    snd_seq_close(seq);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "check") == 0)
        return run_check(argc, argv);
    options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 1;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    if (o.mode == "send")
        return run_send(o);
    if (o.mode == "recv")
        return run_recv(o);
    if (o.mode == "churn")
        return run_churn(o);
    if (o.mode == "names")
        return run_names(o);
    if (o.mode == "jack-send")
        return run_jack_send(o);
    if (o.mode == "sysex-send")
        return run_sysex_send(o);
    if (o.mode == "sysex-recv")
        return run_sysex_recv(o);
    if (o.mode == "params-send")
        return run_params_send(o);
    if (o.mode == "sysex-file")
        return run_sysex_file(o);
    if (o.mode == "check")
        return run_check(argc, argv);
    usage();
    return 1;
}
