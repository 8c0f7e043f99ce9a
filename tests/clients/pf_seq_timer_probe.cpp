// pf_seq_timer_probe: measures how late a sequencer queue delivers the events
// scheduled on it, with the kernel alone (no JACK). Single-threaded.
//
// Usage:
//   pf_seq_timer_probe [--dest CLIENT:PORT] [--count N] [--timer-hz HZ]
//                      [--lead-us US] [--list FILE] [--timeout SECONDS]
//
//   --dest C:P     a port that passes what it receives straight back
//                  (default 14:0, "Midi Through Port-0")
//   --count N      events to schedule (default 200)
//   --timer-hz HZ  drive the queue with the high-resolution timer at HZ
//                  ticks per second; without it the queue keeps the kernel's
//                  default timer. A refused request is an error.
//   --lead-us US   how far ahead of the queue's clock each event is
//                  scheduled, at least (default 2000)
//   --list FILE    write each event's delay in microseconds, one per line
//   --timeout S    give up when an event has not come back within S seconds
//                  (default 5)
//
// The probe owns a real-time queue and a port that stamps what it receives
// with that queue's real time. One event at a time is scheduled at an
// absolute real time on the queue, addressed to the destination, which sends
// it back; its delay is the delivery stamp minus the scheduled time. The
// lead of event i grows by (i * 617) mod 1000 microseconds beyond --lead-us,
// so the scheduled times fall evenly over every phase of a timer tick of up
// to a millisecond instead of always on the same one.
//
// Output on standard output:
//   timer type=T class=C device=D resolution=R    (the queue's timer as the
//                                                  kernel reports it)
//   result sent=N received=M min_us=.. mean_us=.. p50_us=.. p95_us=..
//          p99_us=.. max_us=..                    (one line)
// Exit status: 0 when every event came back, 1 on a usage or set-up error,
// 3 on timeout.
#include <alsa/asoundlib.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Controller number that marks the probe's own events; the destination may
// send others (Midi Through resets all controllers when its last subscriber
// leaves).
constexpr unsigned int probe_param = 16;

struct options {
    const char* dest = "14:0";
    long count = 200;
    unsigned int timer_hz = 0;
    long lead_us = 2000;
    const char* list = nullptr;
    double timeout_s = 5;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: pf_seq_timer_probe [--dest CLIENT:PORT] [--count N] [--timer-hz HZ]\n"
                 "       [--lead-us US] [--list FILE] [--timeout SECONDS]\n");
}

bool parse_long(const char* text, long lo, long hi, long& out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool parse_options(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        long n = 0;
        if (a == "--dest")
            o.dest = v;
        else if (a == "--count" && parse_long(v, 1, 100000, n))
            o.count = n;
        else if (a == "--timer-hz" && parse_long(v, 1, 100000, n))
            o.timer_hz = static_cast<unsigned int>(n);
        else if (a == "--lead-us" && parse_long(v, 0, 10000000, n))
            o.lead_us = n;
        else if (a == "--list")
            o.list = v;
        else if (a == "--timeout" && parse_long(v, 1, 3600, n))
            o.timeout_s = static_cast<double>(n);
        else
            return false;
    }
    return true;
}

int64_t to_ns(const snd_seq_real_time_t& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

snd_seq_real_time_t from_ns(int64_t ns)
{
    snd_seq_real_time_t t;
    t.tv_sec = static_cast<unsigned int>(ns / 1000000000);
    t.tv_nsec = static_cast<unsigned int>(ns % 1000000000);
    return t;
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t queue_now_ns(snd_seq_t* seq, int queue)
{
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq, queue, status) < 0)
        return -1;
    return to_ns(*snd_seq_queue_status_get_real_time(status));
}

// Puts the queue on the global high-resolution timer at hz ticks a second.
int raise_queue_timer(snd_seq_t* seq, int queue, unsigned int hz)
{
    snd_seq_queue_timer_t* timer;
    snd_seq_queue_timer_alloca(&timer);
    int err = snd_seq_get_queue_timer(seq, queue, timer);
    if (err < 0)
        return err;
    snd_timer_id_t* id;
    snd_timer_id_alloca(&id);
    snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
    snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
    snd_timer_id_set_card(id, -1);
    snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
    snd_timer_id_set_subdevice(id, 0);
    snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
    snd_seq_queue_timer_set_id(timer, id);
    snd_seq_queue_timer_set_resolution(timer, hz);
    return snd_seq_set_queue_timer(seq, queue, timer);
}

void print_queue_timer(snd_seq_t* seq, int queue)
{
    snd_seq_queue_timer_t* timer;
    snd_seq_queue_timer_alloca(&timer);
    if (snd_seq_get_queue_timer(seq, queue, timer) < 0) {
        std::printf("timer unknown\n");
        return;
    }
    // The getters of snd_timer_id_t take a non-const pointer; they only read.
    auto* id = const_cast<snd_timer_id_t*>(snd_seq_queue_timer_get_id(timer));
    std::printf("timer type=%d class=%d device=%d resolution=%u\n",
                static_cast<int>(snd_seq_queue_timer_get_type(timer)), snd_timer_id_get_class(id),
                snd_timer_id_get_device(id), snd_seq_queue_timer_get_resolution(timer));
}

// Waits for the probe's event number `index` to come back and returns its
// delivery stamp in nanoseconds, or -1 when the deadline passes first.
int64_t wait_for_echo(snd_seq_t* seq, long index, int64_t deadline_ns)
{
    int nfds = snd_seq_poll_descriptors_count(seq, POLLIN);
    std::vector<pollfd> fds(static_cast<size_t>(nfds));
    snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned int>(nfds), POLLIN);
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        int r = snd_seq_event_input(seq, &ev);
        if (r >= 0 && ev) {
            if (ev->type == SND_SEQ_EVENT_CONTROLLER && ev->data.control.param == probe_param &&
                ev->data.control.value == index)
                return to_ns(ev->time.time);
            continue;
        }
        if (r != -EAGAIN && r != -ENOSPC)
            return -1;
        int64_t left_ms = (deadline_ns - monotonic_ns()) / 1000000;
        if (left_ms <= 0)
            return -1;
        poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left_ms, 1000)));
    }
}

double quantile_us(const std::vector<int64_t>& sorted, double q)
{
    size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[i]) / 1000.0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse_options(argc, argv, o)) {
        usage();
        return 1;
    }

    snd_seq_t* seq = nullptr;
    int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (err < 0) {
        std::fprintf(stderr, "pf_seq_timer_probe: cannot open the sequencer: %s\n", snd_strerror(err));
        return 1;
    }
    snd_seq_set_client_name(seq, "pf_seq_timer_probe");
    snd_seq_addr_t dest;
    if ((err = snd_seq_parse_address(seq, &dest, o.dest)) < 0) {
        std::fprintf(stderr, "pf_seq_timer_probe: bad destination %s: %s\n", o.dest, snd_strerror(err));
        snd_seq_close(seq);
        return 1;
    }
    int queue = snd_seq_alloc_named_queue(seq, "pf_seq_timer_probe");
    if (queue < 0) {
        std::fprintf(stderr, "pf_seq_timer_probe: cannot allocate a queue: %s\n", snd_strerror(queue));
        snd_seq_close(seq);
        return 1;
    }
    // The timer is chosen while the queue is stopped.
    if (o.timer_hz && (err = raise_queue_timer(seq, queue, o.timer_hz)) < 0) {
        std::fprintf(stderr, "pf_seq_timer_probe: the queue refused the timer at %u Hz: %s\n", o.timer_hz,
                     snd_strerror(err));
        snd_seq_close(seq);
        return 1;
    }

    snd_seq_port_info_t* pinfo;
    snd_seq_port_info_alloca(&pinfo);
    snd_seq_port_info_set_name(pinfo, "probe");
    snd_seq_port_info_set_capability(pinfo, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE |
                                                SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_SUBS_WRITE);
    snd_seq_port_info_set_type(pinfo, SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_port_info_set_timestamping(pinfo, 1);
    snd_seq_port_info_set_timestamp_real(pinfo, 1);
    snd_seq_port_info_set_timestamp_queue(pinfo, queue);
    if ((err = snd_seq_create_port(seq, pinfo)) < 0) {
        std::fprintf(stderr, "pf_seq_timer_probe: cannot create the port: %s\n", snd_strerror(err));
        snd_seq_close(seq);
        return 1;
    }
    int port = snd_seq_port_info_get_port(pinfo);
    if ((err = snd_seq_connect_to(seq, port, dest.client, dest.port)) < 0 ||
        (err = snd_seq_connect_from(seq, port, dest.client, dest.port)) < 0) {
        std::fprintf(stderr, "pf_seq_timer_probe: cannot connect to %s: %s\n", o.dest, snd_strerror(err));
        snd_seq_close(seq);
        return 1;
    }
    snd_seq_control_queue(seq, queue, SND_SEQ_EVENT_START, 0, nullptr);
    snd_seq_drain_output(seq);
    print_queue_timer(seq, queue);
    std::fflush(stdout);

    std::vector<int64_t> delays;
    delays.reserve(static_cast<size_t>(o.count));
    const int64_t timeout_ns = static_cast<int64_t>(o.timeout_s * 1e9);
    int rc = 0;
    long sent = 0;
    for (long i = 0; i < o.count; ++i) {
        int64_t now = queue_now_ns(seq, queue);
        if (now < 0) {
            std::fprintf(stderr, "pf_seq_timer_probe: cannot read the queue's clock\n");
            rc = 1;
            break;
        }
        const int64_t due = now + (o.lead_us + (i * 617) % 1000) * 1000;
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_source(&ev, port);
        snd_seq_ev_set_dest(&ev, dest.client, dest.port);
        snd_seq_ev_set_controller(&ev, 0, probe_param, static_cast<int>(i));
        snd_seq_real_time_t at = from_ns(due);
        snd_seq_ev_schedule_real(&ev, queue, 0, &at);
        if ((err = snd_seq_event_output_direct(seq, &ev)) < 0) {
            std::fprintf(stderr, "pf_seq_timer_probe: cannot schedule event %ld: %s\n", i, snd_strerror(err));
            rc = 1;
            break;
        }
        ++sent;
        int64_t stamp = wait_for_echo(seq, i, monotonic_ns() + timeout_ns + o.lead_us * 1000);
        if (stamp < 0) {
            std::fprintf(stderr, "pf_seq_timer_probe: event %ld did not come back\n", i);
            rc = 3;
            break;
        }
        delays.push_back(stamp - due);
    }

    if (o.list) {
        FILE* f = std::fopen(o.list, "w");
        if (!f) {
            std::fprintf(stderr, "pf_seq_timer_probe: cannot write %s: %s\n", o.list, std::strerror(errno));
            rc = rc ? rc : 1;
        } else {
            for (int64_t d : delays)
                std::fprintf(f, "%.3f\n", static_cast<double>(d) / 1000.0);
            std::fclose(f);
        }
    }
    std::printf("result sent=%ld received=%zu", sent, delays.size());
    if (!delays.empty()) {
        std::vector<int64_t> sorted = delays;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (int64_t d : sorted)
            sum += static_cast<double>(d);
        std::printf(" min_us=%.1f mean_us=%.1f p50_us=%.1f p95_us=%.1f p99_us=%.1f max_us=%.1f",
                    static_cast<double>(sorted.front()) / 1000.0, sum / static_cast<double>(sorted.size()) / 1000.0,
                    quantile_us(sorted, 0.5), quantile_us(sorted, 0.95), quantile_us(sorted, 0.99),
                    static_cast<double>(sorted.back()) / 1000.0);
    }
    std::printf("\n");
    snd_seq_close(seq);
    return rc;
}
