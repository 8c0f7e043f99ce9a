// pf_raw_loop_probe: measures a raw MIDI loop with the kernel alone (no
// JACK): how late a scheduled writer thread writes, how long the kernel takes
// from that write to the receive stamp on the other device, and how late the
// reader thread wakes up after that stamp.
//
// Usage:
//   pf_raw_loop_probe [--out DEVICE] [--in DEVICE] [--count N]
//                     [--interval-us US] [--rt PRIORITY] [--list FILE]
//                     [--timeout SECONDS] [--drain each|none]
//
//   --out DEVICE    raw MIDI output substream written to (default hw:0,0,0)
//   --in DEVICE     raw MIDI input device read from (default hw:0,1); every
//                   input substream of it is opened, as portferry opens them,
//                   and its first substream is measured
//   --count N       notes to send (default 200)
//   --interval-us U time between two notes (default 15000)
//   --rt PRIORITY   run both threads SCHED_FIFO at PRIORITY (portferry's MIDI
//                   threads run at 80 under a real-time JACK server)
//   --list FILE     one line per note that came back: writer lateness, kernel
//                   path and reader wake-up, in microseconds
//   --timeout S     give up when a note has not come back S seconds after
//                   the last was sent (default 5)
//   --drain MODE    each (default): wait after each note until the device
//                   has sent it (snd_rawmidi_drain), as portferry's output
//                   thread does; none: write and go on, so that the loop
//                   is measured also where a driver's drain waits longer
//                   than its bytes take (a USB MIDI gadget's output)
//
// The writer sleeps to an absolute time on CLOCK_MONOTONIC for each note and
// writes it (a note-on whose two data bytes number it), then drains as
// --drain says. The input and output may be any raw MIDI devices, for
// instance a loop over USB (the MIDI gadget's output, the USB device's input:
// --out hw:1,0,0 --in hw:2,0). The reader polls the
// input substreams, which are in receive-stamp mode on CLOCK_MONOTONIC, and
// reads each run of equally stamped bytes. Per note:
//   writer  = write time - scheduled time
//   kernel  = receive stamp - write time
//   reader  = reader's wake-up - receive stamp
//   floor   = writer + kernel, what a bridge that stamps input in the kernel
//             and writes output on time cannot do better than
//   drain   = how long snd_rawmidi_drain took after the write (--drain each)
// Output on standard output, one line each:
//   result sent=N received=M
//   writer p50_us=.. p95_us=.. max_us=..
//   kernel p50_us=.. p95_us=.. max_us=..
//   reader p50_us=.. p95_us=.. max_us=..
//   floor p50_us=.. p95_us=.. max_us=.. p50_frames=.. (at 48000 Hz)
//   drain p50_us=.. p95_us=.. max_us=.. (with --drain each)
// Exit status: 0 when every note came back, 1 on a usage or set-up error,
// 3 on timeout.
#include <alsa/asoundlib.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct options {
    std::string out = "hw:0,0,0";
    std::string in = "hw:0,1";
    long count = 200;
    long interval_us = 15000;
    int rt = 0;
    const char* list = nullptr;
    long timeout_s = 5;
    bool drain = true;
};

struct note_times {
    int64_t scheduled = 0;
    int64_t written = 0;
    int64_t drained = 0;
    int64_t stamped = 0;
    int64_t woken = 0;
    bool back = false;
};

struct probe {
    options opt;
    snd_rawmidi_t* out = nullptr;
    std::vector<snd_rawmidi_t*> ins;
    std::vector<note_times> notes;
    std::atomic<bool> writer_done{false};
    std::atomic<int64_t> last_sent{0};
    long received = 0;
    bool failed = false;
};

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec ts_of(int64_t ns)
{
    return {time_t(ns / 1000000000), long(ns % 1000000000)};
}

bool parse_long(const char* text, long lo, long hi, long& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

void usage()
{
    std::fprintf(stderr, "usage: pf_raw_loop_probe [--out DEVICE] [--in DEVICE] [--count N]\n"
                         "       [--interval-us US] [--rt PRIORITY] [--list FILE] [--timeout SECONDS]\n"
                         "       [--drain each|none]\n");
}

bool stamp_input(snd_rawmidi_t* handle)
{
    snd_rawmidi_params_t* params;
    snd_rawmidi_params_alloca(&params);
    return snd_rawmidi_params_current(handle, params) == 0 &&
           snd_rawmidi_params_set_read_mode(handle, params, SND_RAWMIDI_READ_TSTAMP) == 0 &&
           snd_rawmidi_params_set_clock_type(handle, params, SND_RAWMIDI_CLOCK_MONOTONIC) == 0 &&
           snd_rawmidi_params(handle, params) == 0;
}

bool open_devices(probe& p)
{
    int err = snd_rawmidi_open(nullptr, &p.out, p.opt.out.c_str(), 0);
    if (err < 0) {
        std::fprintf(stderr, "pf_raw_loop_probe: can't open %s: %s\n", p.opt.out.c_str(), snd_strerror(err));
        return false;
    }
    unsigned int subdevices = 1;
    for (unsigned int s = 0; s < subdevices; ++s) {
        const std::string name = p.opt.in + "," + std::to_string(s);
        snd_rawmidi_t* in = nullptr;
        err = snd_rawmidi_open(&in, nullptr, name.c_str(), SND_RAWMIDI_NONBLOCK);
        if (err < 0) {
            std::fprintf(stderr, "pf_raw_loop_probe: can't open %s: %s\n", name.c_str(), snd_strerror(err));
            return false;
        }
        if (!stamp_input(in)) {
            std::fprintf(stderr, "pf_raw_loop_probe: %s takes no receive stamps\n", name.c_str());
            return false;
        }
        p.ins.push_back(in);
        if (s == 0) {
            snd_rawmidi_info_t* info;
            snd_rawmidi_info_alloca(&info);
            if (snd_rawmidi_info(in, info) == 0)
                subdevices = std::max(1u, snd_rawmidi_info_get_subdevices_count(info));
        }
    }
    return true;
}

void* writer(void* arg)
{
    auto& p = *static_cast<probe*>(arg);
    const int64_t start = now_ns() + 100000000;
    for (long i = 0; i < p.opt.count; ++i) {
        note_times& n = p.notes[size_t(i)];
        n.scheduled = start + i * p.opt.interval_us * 1000;
        const timespec at = ts_of(n.scheduled);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const unsigned char note[3] = {0x90, static_cast<unsigned char>(i % 128),
                                       static_cast<unsigned char>(i / 128 % 127 + 1)};
        n.written = now_ns();
        p.last_sent.store(n.written, std::memory_order_release);
        if (snd_rawmidi_write(p.out, note, sizeof note) != sizeof note) {
            std::fprintf(stderr, "pf_raw_loop_probe: writing note %ld failed\n", i);
            p.failed = true;
            break;
        }
        if (p.opt.drain) {
            snd_rawmidi_drain(p.out);
            n.drained = now_ns();
        }
    }
    p.writer_done.store(true, std::memory_order_release);
    return nullptr;
}

// Takes note-ons apart across running status; a note's number is in its two
// data bytes.
struct note_parser {
    int data[2] = {};
    int have = 0;
    bool note_on = false;
};

void* reader(void* arg)
{
    auto& p = *static_cast<probe*>(arg);
    std::vector<pollfd> pfds;
    std::vector<int> owner;
    for (size_t i = 0; i < p.ins.size(); ++i) {
        const int n = snd_rawmidi_poll_descriptors_count(p.ins[i]);
        std::vector<pollfd> mine(size_t(std::max(n, 0)));
        snd_rawmidi_poll_descriptors(p.ins[i], mine.data(), unsigned(n));
        for (auto& fd : mine) {
            pfds.push_back(fd);
            owner.push_back(int(i));
        }
    }
    note_parser parser;
    unsigned char buf[256];
    for (;;) {
        if (p.received == p.opt.count)
            break;
        if (p.writer_done.load(std::memory_order_acquire) &&
            now_ns() - p.last_sent.load(std::memory_order_acquire) > p.opt.timeout_s * 1000000000)
            break;
        if (poll(pfds.data(), nfds_t(pfds.size()), 100) <= 0)
            continue;
        const int64_t woken = now_ns();
        for (size_t f = 0; f < pfds.size(); ++f) {
            if (!pfds[f].revents)
                continue;
            snd_rawmidi_t* in = p.ins[size_t(owner[f])];
            for (;;) {
                timespec stamp{};
                const ssize_t got = snd_rawmidi_tread(in, &stamp, buf, sizeof buf);
                if (got <= 0)
                    break;
                if (owner[f] != 0)
                    continue; // the other substreams only get their copies
                const int64_t stamped = int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
                for (ssize_t b = 0; b < got; ++b) {
                    const int byte = buf[b];
                    if (byte >= 0xF8)
                        continue;
                    if (byte & 0x80) {
                        parser.note_on = (byte & 0xF0) == 0x90;
                        parser.have = 0;
                        continue;
                    }
                    parser.data[parser.have++] = byte;
                    if (parser.have < 2)
                        continue;
                    parser.have = 0;
                    if (!parser.note_on || parser.data[1] == 0)
                        continue;
                    const long i = parser.data[0] + 128L * (parser.data[1] - 1);
                    if (i >= p.opt.count || p.notes[size_t(i)].back)
                        continue;
                    note_times& n = p.notes[size_t(i)];
                    n.stamped = stamped;
                    n.woken = woken;
                    n.back = true;
                    ++p.received;
                }
            }
        }
    }
    return nullptr;
}

bool start_thread(pthread_t* thread, void* (*run)(void*), probe& p)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (p.opt.rt > 0) {
        sched_param param{};
        param.sched_priority = p.opt.rt;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &param);
    }
    const int err = pthread_create(thread, &attr, run, &p);
    pthread_attr_destroy(&attr);
    if (err != 0)
        std::fprintf(stderr, "pf_raw_loop_probe: can't start a thread: %s\n", std::strerror(err));
    return err == 0;
}

void print_quantiles(const char* name, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    auto q = [&](double f) { return us.empty() ? 0.0 : us[size_t(f * double(us.size() - 1) + 0.5)]; };
    std::printf("%s p50_us=%.1f p95_us=%.1f max_us=%.1f", name, q(0.5), q(0.95), us.empty() ? 0.0 : us.back());
}

} // namespace

int main(int argc, char** argv)
{
    probe p;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 1;
        }
        const char* v = argv[++i];
        long n = 0;
        if (a == "--out")
            p.opt.out = v;
        else if (a == "--in")
            p.opt.in = v;
        else if (a == "--count" && parse_long(v, 1, 16256, n))
            p.opt.count = n;
        else if (a == "--interval-us" && parse_long(v, 100, 10000000, n))
            p.opt.interval_us = n;
        else if (a == "--rt" && parse_long(v, 1, 99, n))
            p.opt.rt = int(n);
        else if (a == "--list")
            p.opt.list = v;
        else if (a == "--timeout" && parse_long(v, 1, 3600, n))
            p.opt.timeout_s = n;
        else if (a == "--drain" && (std::strcmp(v, "each") == 0 || std::strcmp(v, "none") == 0))
            p.opt.drain = std::strcmp(v, "each") == 0;
        else {
            usage();
            return 1;
        }
    }
    if (!open_devices(p))
        return 1;
    p.notes.resize(size_t(p.opt.count));
    pthread_t read_thread, write_thread;
    if (!start_thread(&read_thread, reader, p))
        return 1;
    if (!start_thread(&write_thread, writer, p)) {
        p.writer_done.store(true);
        pthread_join(read_thread, nullptr);
        return 1;
    }
    pthread_join(write_thread, nullptr);
    pthread_join(read_thread, nullptr);

    std::vector<double> late, kernel, wake, floor_us, drain;
    FILE* list = p.opt.list ? std::fopen(p.opt.list, "w") : nullptr;
    if (p.opt.list && !list) {
        std::fprintf(stderr, "pf_raw_loop_probe: can't write %s\n", p.opt.list);
        return 1;
    }
    for (const note_times& n : p.notes) {
        if (!n.back)
            continue;
        late.push_back(double(n.written - n.scheduled) / 1000);
        kernel.push_back(double(n.stamped - n.written) / 1000);
        wake.push_back(double(n.woken - n.stamped) / 1000);
        floor_us.push_back(double(n.stamped - n.scheduled) / 1000);
        if (p.opt.drain)
            drain.push_back(double(n.drained - n.written) / 1000);
        if (list)
            std::fprintf(list, "%.1f %.1f %.1f\n", late.back(), kernel.back(), wake.back());
    }
    if (list)
        std::fclose(list);
    std::printf("result sent=%ld received=%ld\n", p.opt.count, p.received);
    print_quantiles("writer", late);
    std::printf("\n");
    print_quantiles("kernel", kernel);
    std::printf("\n");
    print_quantiles("reader", wake);
    std::printf("\n");
    print_quantiles("floor", floor_us);
    std::vector<double> sorted = floor_us;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[size_t(0.5 * double(sorted.size() - 1) + 0.5)];
    std::printf(" p50_frames=%.1f\n", median * 48000 / 1000000);
    if (p.opt.drain) {
        print_quantiles("drain", drain);
        std::printf("\n");
    }
    for (snd_rawmidi_t* in : p.ins)
        snd_rawmidi_close(in);
    snd_rawmidi_close(p.out);
    if (p.failed)
        return 1;
    return p.received == p.opt.count ? 0 : 3;
}
