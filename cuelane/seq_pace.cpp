// Playback toward MIDI devices, paced to what a device's output buffer
// holds. The sending and the model run on the JACK process thread; the
// looks at a device's buffer run on the port thread, the end of a dump cut
// by a stop on the lifecycle thread.
//
// The kernel's sequencer client of a sound card writes every event, when it
// is due, into the card's raw MIDI output buffer (4096 bytes) and silently
// cuts out whatever does not fit into the buffer's free space at that
// moment. Pacing exists only to keep that from happening: toward such a
// port the buffer is modelled as a leaky bucket that what this backend
// sent fills and that drains from then on at paced_bytes_per_s, a little
// below a MIDI cable's rate. A message goes out at its own time whenever
// the model has room for it then (up to whole_fill_bytes), as ordinary
// traffic always finds; only what would overflow the buffer waits.
//
// What waits is held in the backend, per port (held, made with the port),
// never on the queue: each cycle schedules only the pieces that are due
// before the cycle after next, so the client's output pool and the
// library's output buffer hold a few pieces at a time, and no port's
// messages wait behind another port's dump there. A SysEx that does not
// fit goes as pieces of at most piece_bytes, filling the model up to
// paced_fill_bytes, half the device's buffer: the other half takes queue
// timer lateness, real-time bytes that pass a dump and bytes that other
// clients send to the same device, and it keeps what waits in the device's
// buffer short. Real-time bytes (clock, start, stop) go at their own time,
// between the pieces, as on a cable. Any other message to a port whose
// dump is being paced waits for the dump's end: inside a SysEx a cable
// carries real-time bytes only.
//
// A device that drains faster than a cable (a USB device) is seen to: the
// kernel shows each opened raw MIDI output substream's buffer in
// /proc/asound/cardC/midiD ("Buffer size", "Avail"). While the model counts
// bytes in a device's buffer, the port thread reads that file every
// look_interval_ns and publishes the bytes in use; the process thread takes
// the look up as the buffer's fill at its time and works the model forward
// from there with what it put in since. A USB device thus takes a dump as
// fast as it empties its buffer, up to whole_fill_bytes a cycle once a look
// has shown it to drain faster than a cable; a cable takes it at its own
// rate, as the model says, filled to paced_fill_bytes.
//
// When the port goes away, the pieces still waiting are taken off the
// queue and the held messages forgotten, so that a device plugged in again
// under the same address never gets the tail of a dump without its head.
// A stop (exit, or freewheeling) ends a dump that is being paced with its
// end byte, so that the device is not left inside a SysEx, and says so.
#include "cuelane_internal.h"
#include "seq_rt_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "monotonic_clock.h"

namespace cuelane_internal {

namespace {

constexpr int64_t device_buffer_bytes = 4096;
constexpr int64_t whole_fill_bytes = device_buffer_bytes - 512;
constexpr int64_t paced_fill_bytes = 2048;
constexpr int64_t paced_bytes_per_s = 3000;
// 18 cells of the pool's 28 bytes each, and one for the event.
constexpr size_t piece_bytes = 504;
// Longer than any modelled fill takes to drain: the bucket is empty.
constexpr int64_t drained_ns = 60 * ns_per_second;
// A look at a device's buffer older than this is not taken up.
constexpr int64_t look_max_age_ns = ns_per_second;
// A held piece is due this long after the cycle's snapshot at the
// earliest, well after the cycle's drain.
constexpr int64_t piece_lead_ns = 2 * ns_per_second / 1000;
// A device whose buffer a look finds this much emptier than a cable would
// have left it drains fast: its dump pieces fill the model up to
// whole_fill_bytes, since what waits in its buffer leaves at once.
constexpr int64_t fast_margin_bytes = 256;
// A look is placed this much before the moment it was taken, so that a
// byte put into the buffer just before it is counted rather than missed.
constexpr int64_t look_margin_ns = ns_per_second / 1000;

bool is_realtime(const unsigned char* bytes, size_t size) PF_PROCESS_THREAD
{
    return size == 1 && bytes[0] >= 0xF8;
}

// The modelled fill at time t, from level at level_ns on.
int64_t drained_to(int64_t level, int64_t level_ns, int64_t t) PF_PROCESS_THREAD
{
    int64_t gone_ns = t - level_ns;
    if (gone_ns <= 0)
        return level;
    if (gone_ns >= drained_ns)
        return 0;
    int64_t drained = gone_ns * paced_bytes_per_s / ns_per_second;
    return drained >= level ? 0 : level - drained;
}

int64_t level_at(const playback_pace& pace, int64_t t) PF_PROCESS_THREAD
{
    return drained_to(pace.level, pace.level_ns, t);
}

// The earliest time from from on at which n bytes fit into the bucket
// below limit (n at most limit).
int64_t fit_time(const playback_pace& pace, int64_t from, int64_t n, int64_t limit) PF_PROCESS_THREAD
{
    int64_t at = from > pace.level_ns ? from : pace.level_ns;
    int64_t level = level_at(pace, at);
    if (level + n > limit) {
        // Still above 0 until then, so it drains at the full rate.
        int64_t excess = level + n - limit;
        at += (excess * ns_per_second + paced_bytes_per_s - 1) / paced_bytes_per_s;
    }
    return at;
}

// Puts n bytes into the bucket at time at, and into the log.
void put(playback_pace* pace, int64_t at, int64_t n) PF_PROCESS_THREAD
{
    if (at >= pace->level_ns) {
        pace->level = level_at(*pace, at) + n;
        pace->level_ns = at;
    } else {
        pace->level += n;
    }
    pace->log[(pace->log_next + pace->log_count) % pace_log_size] = {at, n};
    if (pace->log_count < pace_log_size)
        ++pace->log_count;
    else
        pace->log_next = (pace->log_next + 1) % pace_log_size;
}

// Takes up the port thread's latest look at the device's buffer: its fill
// then, and what the model put in after it.
void take_look(playback_pace* pace, const process_info* info) PF_PROCESS_THREAD
{
    const buffer_seen seen = pace->seen.load(std::memory_order_acquire);
    if (seen == 0 || seen == pace->seen_taken)
        return;
    pace->seen_taken = seen;
    const int64_t looked_ns = static_cast<int64_t>(seen >> 16) * 1000;
    const auto used = static_cast<int64_t>(seen & 0xFFFF);
    int64_t age = seq_rt::monotonic_now_ns() - looked_ns;
    if (age < 0)
        age = 0;
    if (age > look_max_age_ns)
        return;
    const int64_t t = info->seq_now_ns - age - look_margin_ns;
    // Without the whole log since the look the model cannot be worked
    // forward from it, and stays as it is.
    if (pace->log_count == pace_log_size && pace->log[pace->log_next].at_ns > t)
        return;
    // What the model, worked forward from the look before, says the fill
    // was at t; a device that drained well beyond it is a fast one.
    int64_t expected = pace->look_used;
    int64_t expected_ns = pace->look_ns;
    int64_t level = used;
    int64_t level_ns = t;
    for (size_t i = 0; i < pace->log_count; ++i) {
        const pace_entry& e = pace->log[(pace->log_next + i) % pace_log_size];
        if (e.at_ns > expected_ns && e.at_ns <= t) {
            expected = drained_to(expected, expected_ns, e.at_ns) + e.bytes;
            expected_ns = e.at_ns;
        }
        if (e.at_ns <= t)
            continue;
        if (e.at_ns >= level_ns) {
            level = drained_to(level, level_ns, e.at_ns) + e.bytes;
            level_ns = e.at_ns;
        } else {
            level += e.bytes;
        }
    }
    if (pace->look_ns != 0 && t > pace->look_ns && drained_to(expected, expected_ns, t) - used > fast_margin_bytes)
        pace->fast = true;
    pace->look_used = used;
    pace->look_ns = t;
    pace->level = level;
    pace->level_ns = level_ns;
    // What was put in by t is in the look; every later look is later, so
    // the log keeps only what came after it, and stays short.
    while (pace->log_count != 0 && pace->log[pace->log_next].at_ns <= t) {
        pace->log_next = (pace->log_next + 1) % pace_log_size;
        --pace->log_count;
    }
}

// Holds a message for the pump; false when held has no room for it.
bool hold(seq_port* port, const snd_seq_event_t* ev, const unsigned char* bytes, size_t size,
          int64_t candidate) PF_PROCESS_THREAD
{
    held_header header{*ev, candidate, static_cast<uint32_t>(size)};
    header.ev.data.ext.ptr = nullptr;
    const bool sysex = ev->type == SND_SEQ_EVENT_SYSEX;
    return ring_write_record(port->pace.held, &header, sizeof header, sysex ? bytes : nullptr, sysex ? size : 0);
}

// The bytes of the first held SysEx from offset at on that lie in one
// piece of the ring: where they start, and how many (at most want).
const unsigned char* held_bytes_at(jack_ringbuffer_t* ring, size_t at, size_t want, size_t* len) PF_PROCESS_THREAD
{
    jack_ringbuffer_data_t vec[2];
    ring_read_vector(ring, vec);
    const char* from;
    size_t contiguous;
    if (at < vec[0].len) {
        from = vec[0].buf + at;
        contiguous = vec[0].len - at;
    } else {
        from = vec[1].buf + (at - vec[0].len);
        contiguous = vec[1].len - (at - vec[0].len);
    }
    *len = want < contiguous ? want : contiguous;
    return reinterpret_cast<const unsigned char*>(from);
}

int64_t period_ns(const process_info* info) PF_PROCESS_THREAD
{
    return static_cast<int64_t>(frames_to_ns(info->nframes, info->sample_rate));
}

} // namespace

// Ports of the kernel's clients of sound cards (and of any client that
// says its port is hardware) lead to a device's buffer; a sequencer
// application's port takes each event whole and is not paced.
bool paced_port(const snd_seq_port_info_t* info)
{
    return (snd_seq_port_info_get_type(info) & SND_SEQ_PORT_TYPE_HARDWARE) != 0;
}

void send_paced(cuelane* self, seq_port* port, snd_seq_event_t* ev, const unsigned char* bytes, size_t size,
                int64_t candidate) PF_PROCESS_THREAD
{
    playback_pace& pace = port->pace;
    const bool waiting = ring_read_space(pace.held) != 0;
    if (is_realtime(bytes, size)) {
        // A real-time byte goes at its own time, between the pieces of a
        // dump too, after the port's previous real-time byte.
        const int64_t at = candidate > pace.rt_ns ? candidate : pace.rt_ns;
        pace.rt_ns = at;
        if (!waiting && at >= port->last_out_ns)
            port->last_out_ns = at;
        put(&pace, at, 1);
        if (output_at(self, ev, at) < 0)
            count_refused(self, port);
        return;
    }
    const bool sysex = ev->type == SND_SEQ_EVENT_SYSEX;
    const int64_t from = candidate > port->last_out_ns ? candidate : port->last_out_ns;
    const auto n = static_cast<int64_t>(size);
    if (!waiting && level_at(pace, from) + n <= whole_fill_bytes) {
        port->last_out_ns = from;
        put(&pace, from, n);
        if (output_at(self, ev, from) < 0) {
            if (sysex)
                report_drop(self, port, size);
            else
                count_refused(self, port);
        }
        return;
    }
    if (!hold(port, ev, bytes, size, candidate)) {
        if (sysex)
            report_drop(self, port, size);
        else
            count_refused(self, port);
    }
}

void look_paced(seq_port* port, const process_info* info) PF_PROCESS_THREAD
{
    take_look(&port->pace, info);
}

void pump_paced(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD
{
    playback_pace& pace = port->pace;
    take_look(&pace, info);
    // Never at a time that has passed by this cycle's drain: the kernel
    // would deliver such a piece at once, inside this thread's drain, and
    // call the device's driver from it.
    const int64_t earliest = info->seq_now_ns + piece_lead_ns;
    const int64_t horizon = info->seq_now_ns + 2 * period_ns(info);
    held_header header;
    while (ring_peek(pace.held, &header, sizeof header) == sizeof header) {
        const bool sysex = header.ev.type == SND_SEQ_EVENT_SYSEX;
        int64_t from = header.due_ns > port->last_out_ns ? header.due_ns : port->last_out_ns;
        if (from < earliest)
            from = earliest;
        size_t len = header.size;
        snd_seq_event_t ev = header.ev;
        int64_t at;
        if (sysex) {
            const size_t left = header.size - pace.head_done;
            const unsigned char* piece = held_bytes_at(pace.held, sizeof header + pace.head_done,
                                                       left < piece_bytes ? left : piece_bytes, &len);
            ev.data.ext.len = static_cast<unsigned int>(len);
            ev.data.ext.ptr = const_cast<unsigned char*>(piece);
            at = fit_time(pace, from, static_cast<int64_t>(len), pace.fast ? whole_fill_bytes : paced_fill_bytes);
        } else {
            at = fit_time(pace, from, static_cast<int64_t>(len), whole_fill_bytes);
        }
        if (at > horizon)
            break;
        // Without room in the library's buffer it goes in a later cycle.
        if (output_at(self, &ev, at) < 0)
            break;
        put(&pace, at, static_cast<int64_t>(len));
        port->last_out_ns = at;
        if (sysex) {
            pace.head_done += static_cast<uint32_t>(len);
            if (pace.head_done < header.size)
                continue;
        }
        ring_skip(pace.held, sizeof header + (sysex ? header.size : 0));
        pace.head_done = 0;
    }
    // Only a port whose device's buffer the kernel shows is looked at.
    const bool busy = pace.proc_path[0] != '\0' &&
                      (ring_read_space(pace.held) != 0 || level_at(pace, info->seq_now_ns) > 0);
    pace.busy.store(busy ? 1 : 0, std::memory_order_relaxed);
    if (busy && !self->watching.load(std::memory_order_relaxed)) {
        self->watching.store(1, std::memory_order_release);
        seq_rt::wake(&self->port_wake);
    }
}

void forget_paced(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD
{
    if (!port->pace.on)
        return;
    port->pace.on = false;
    port->pace.busy.store(0, std::memory_order_relaxed);
    // What waited for the device is lost with it, and said so: each SysEx
    // (the one on its way too) with its line, the other messages counted.
    held_header header;
    while (ring_peek(port->pace.held, &header, sizeof header) == sizeof header) {
        const bool sysex = header.ev.type == SND_SEQ_EVENT_SYSEX;
        if (sysex)
            report_drop(self, port, header.size);
        else
            port->pace.gone_lost.fetch_add(1, std::memory_order_relaxed);
        ring_skip(port->pace.held, sizeof header + (sysex ? header.size : 0));
    }
    port->pace.head_done = 0;
    if (port->pace.level_ns > info->seq_now_ns)
        seq_rt::remove_output_to(self->seq, self->queue, port->addr);
}

void cut_paced(cuelane* self, seq_port* port)
{
    playback_pace& pace = port->pace;
    if (!pace.on)
        return;
    held_header header;
    if (pace.head_done != 0 && ring_peek(pace.held, &header, sizeof header) == sizeof header) {
        // The pieces on the queue are due within two cycles; the end byte
        // goes straight after the last of them, while the queue still runs.
        unsigned char end = 0xF7;
        snd_seq_event_t ev = header.ev;
        ev.data.ext.len = 1;
        ev.data.ext.ptr = &end;
        output_at(self, &ev, port->last_out_ns);
        snd_seq_drain_output(self->seq);
        std::fprintf(stderr, "dump of %u bytes cut at stop after %u bytes: %s\n", header.size, pace.head_done,
                     port->name);
        // Until the end byte has left the queue: the backend's client may
        // be closed next, which would take it off.
        const int64_t until = port->last_out_ns;
        for (int i = 0; i < 200; ++i) {
            if (real_time_ns(seq_rt::queue_real_time(self->seq, self->queue)) > until)
                break;
            usleep(1000);
        }
        ring_skip(pace.held, sizeof header + header.size);
    }
    // What still waited for the device is lost with the stop: each SysEx
    // with its own line, the other messages counted in one.
    unsigned events = 0;
    while (ring_peek(pace.held, &header, sizeof header) == sizeof header) {
        const bool sysex = header.ev.type == SND_SEQ_EVENT_SYSEX;
        if (sysex)
            std::fprintf(stderr, "message of %u bytes dropped: %s\n", header.size, port->name);
        else
            ++events;
        ring_skip(pace.held, sizeof header + (sysex ? header.size : 0));
    }
    if (events != 0)
        std::fprintf(stderr, "%u event(s) dropped at stop: %s\n", events, port->name);
    pace.head_done = 0;
    pace.busy.store(0, std::memory_order_relaxed);
}

void find_device_buffer(cuelane* self, seq_port* port)
{
    port->pace.proc_path[0] = '\0';
    snd_seq_client_info_t* client;
    snd_seq_client_info_alloca(&client);
    if (snd_seq_get_any_client_info(self->seq, port->addr.client, client) < 0)
        return;
    const int card = snd_seq_client_info_get_card(client);
    if (card < 0)
        return;
    // The kernel's client of a card numbers its ports by raw MIDI device and
    // substream: 32 ports for each device. The card's control interface
    // says whether that substream is there.
    const int device = port->addr.port / 32;
    const int subdevice = port->addr.port % 32;
    char name[16];
    std::snprintf(name, sizeof name, "hw:%d", card);
    snd_ctl_t* ctl;
    if (snd_ctl_open(&ctl, name, 0) < 0)
        return;
    snd_rawmidi_info_t* info;
    snd_rawmidi_info_alloca(&info);
    snd_rawmidi_info_set_device(info, static_cast<unsigned int>(device));
    snd_rawmidi_info_set_subdevice(info, static_cast<unsigned int>(subdevice));
    snd_rawmidi_info_set_stream(info, SND_RAWMIDI_STREAM_OUTPUT);
    const bool there = snd_ctl_rawmidi_info(ctl, info) == 0;
    snd_ctl_close(ctl);
    if (!there)
        return;
    std::snprintf(port->pace.proc_path, sizeof port->pace.proc_path, "/proc/asound/card%d/midi%d", card, device);
    port->pace.subdevice = subdevice;
}

namespace {

// The bytes in use in the buffer of output substream sub that the kernel's
// file at path shows; -1 when it shows none (the substream is not open).
long buffer_used(const char* path, int sub)
{
    char text[4096];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char heading[24];
    std::snprintf(heading, sizeof heading, "Output %d\n", sub);
    const char* section = std::strstr(text, heading);
    if (!section)
        return -1;
    section += std::strlen(heading);
    const char* next = std::strstr(section, "Output ");
    const char* size = std::strstr(section, "Buffer size  : ");
    const char* avail = std::strstr(section, "Avail        : ");
    if (!size || !avail || (next && avail > next))
        return -1;
    const long total = std::strtol(size + 15, nullptr, 10);
    const long free_bytes = std::strtol(avail + 15, nullptr, 10);
    if (total <= 0 || free_bytes < 0 || free_bytes > total)
        return -1;
    return total - free_bytes;
}

} // namespace

void look_at_device_buffers(cuelane* self)
{
    int busy = 0;
    // Only this thread frees ports, so the chains can be walked here while
    // the process thread unlinks from them.
    for (auto& head : self->streams[playback].ports)
        for (seq_port* port = head.load(std::memory_order_acquire); port;
             port = port->next.load(std::memory_order_acquire)) {
            playback_pace& pace = port->pace;
            if (!pace.proc_path[0] || !pace.busy.load(std::memory_order_relaxed))
                continue;
            ++busy;
            const long used = buffer_used(pace.proc_path, pace.subdevice);
            if (used < 0 || used > 0xFFFF)
                continue;
            const auto looked_us = static_cast<uint64_t>(monotonic_ns() / 1000);
            pace.seen.store((looked_us << 16) | static_cast<uint64_t>(used), std::memory_order_release);
        }
    if (!busy)
        self->watching.store(0, std::memory_order_relaxed);
}

} // namespace cuelane_internal
