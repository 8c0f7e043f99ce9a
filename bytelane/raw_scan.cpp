// The raw backend's device scan: finds every raw MIDI substream of every
// sound card, keeps one port record per substream in the sorted port list,
// opens new ports and hands them to the JACK process thread, and deletes the
// ports that the other threads have given up. Runs on the scan thread, and
// through scan_port_del on the thread that calls detach once all others
// have ended.
#include "jack_requests.h"
#include "port_filter.h"
#include "port_name.h"
#include "raw_records.h"
#include "ring_io.h"

#include <unistd.h>

#include <alloca.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bytelane_internal {
namespace {

constexpr int scan_interval_ms = 2000;

struct scan_context {
    bytelane* owner;
    raw_port** cursor; // the link at which the sorted merge goes on
    snd_ctl_t* control;
    snd_rawmidi_info_t* info;
};

// The process thread drops messages that are too large whole, and the
// kernel drops input that the substream's buffer has no room for; the other
// threads only count them, and they are reported here, off the real-time
// path, in one line of each kind per port and scan (every 2 seconds at
// most). Playback events that found a port's queue full are reported with
// its stalls (report_output).
void report_dropped(raw_port* port)
{
    if (const unsigned lost = count_take(port->lost); lost != 0)
        std::fprintf(stderr, "midi_in: port %s: %u byte(s) of input lost, the device's buffer was full\n",
                     port->name, lost);
    const unsigned n = count_take(port->dropped);
    if (n == 0)
        return;
    if (port->id.is_output)
        std::fprintf(stderr, "midi_out: port %s: dropped %u event(s) too large for the device queue\n",
                     port->name, n);
    else
        std::fprintf(stderr,
                     "midi_in: port %s: dropped %u system exclusive message(s) too large for one JACK event\n",
                     port->name, n);
}

// A playback device that has stopped taking bytes is reported once when its
// MIDI thread marks it stalled, and once more when it takes bytes again,
// with the events that found its queue full over the whole stall. Such drops
// are reported at most once a scan (every 2 seconds) as they happen, also
// while the device is stalled, so that a device that never recovers does not
// hide them; outside a stall they come from a device fed faster than it
// sends. At deletion (gone) whatever was dropped is reported as well.
void report_output(raw_port* head, bool gone)
{
    if (!head->id.is_output || port_state_load(head) == PORT_SCANNED)
        return;
    auto* port = reinterpret_cast<output_port*>(head);
    const bool stalled = stalled_load(port) != 0;
    if (stalled && !port->stall_reported && !gone) {
        port->stall_reported = 1;
        port->stall_drops = 0;
        std::fprintf(stderr, "midi_out: port %s: the device has taken no bytes for a second; its events wait\n",
                     head->name);
    }
    if (port->stall_reported && !stalled) {
        port->stall_reported = 0;
        std::fprintf(stderr, "midi_out: port %s: the device takes bytes again; %u event(s) dropped meanwhile\n",
                     head->name, port->stall_drops + queue_drops_take(port));
        return;
    }
    if (const unsigned n = queue_drops_take(port); n != 0) {
        std::fprintf(stderr, "midi_out: port %s: dropped %u event(s) that found its queue full\n", head->name, n);
        if (port->stall_reported)
            port->stall_drops += n;
    }
}

// A failed query of a card's control device. The line reads the ALSA error
// text followed by "() failed" ("No such device() failed"): an odd line,
// but a fixed text that scripts may rely on, so it stays exactly as it is.
void report_control_failure(int err)
{
    std::fprintf(stderr, "%s() failed\n", snd_strerror(err));
}

// Ports of the direction of `port` that hold a place in service: every one
// that was handed over and not yet deleted. The process thread and the MIDI
// thread take at most max_side_ports each; a port opened beyond them would
// be listed in JACK and never carry anything.
int ports_in_service(const bytelane* self, const raw_port* port)
{
    int n = 0;
    for (const raw_port* p = self->port_list; p; p = p->next)
        if (p->id.is_output == port->id.is_output && port_state_load(p) != PORT_SCANNED)
            ++n;
    return n;
}

// Whether the user's patterns take a substream, from the name and the alias
// that its JACK port would get now; asked right before its first open, so
// that the ports opened before it in the same scan hold their aliases.
bool filter_admits(const bytelane* self, const raw_port* port)
{
    char* card_name = nullptr;
    if (snd_card_get_name(port->id.card, &card_name) < 0)
        card_name = nullptr;
    char tag[24];
    std::snprintf(tag, sizeof tag, "%d-%d", port->id.device, port->id.subdevice);
    const port_alias_source source{"raw", card_name, port->id.card, port->alsa_name, tag, port->device};
    char alias[port_alias_size] = "";
    (void)port_alias_format(&self->aliases, &source, port->id.is_output == 0, alias);
    std::free(card_name);
    return port_filter_admits(self->filter, port->name, alias);
}

// Whether the opening pass may open the port now. A new port is reported
// added when it is found, or with patterns only once they have taken it.
bool may_open(bytelane* self, raw_port* port)
{
    if (!port->filter_asked) {
        port->filter_asked = true;
        port->left_out = !filter_admits(self, port);
        if (!port->left_out)
            std::fprintf(stderr, "scan: added port %s %s\n", port->device, port->name);
    }
    return !port->left_out;
}

void scan_device(scan_context* scan)
{
    bytelane* self = scan->owner;
    snd_rawmidi_info_t* info = scan->info;
    const int count = static_cast<int>(snd_rawmidi_info_get_subdevices_count(info));
    for (int s = 0; s < count; ++s) {
        snd_rawmidi_info_set_subdevice(info, static_cast<unsigned>(s));
        if (int err = snd_ctl_rawmidi_info(scan->control, info); err < 0) {
            report_control_failure(err);
            continue;
        }
        alsa_id id;
        id.card = snd_rawmidi_info_get_card(info);
        id.device = static_cast<int>(snd_rawmidi_info_get_device(info));
        id.is_output = snd_rawmidi_info_get_stream(info) == SND_RAWMIDI_STREAM_OUTPUT ? 1 : 0;
        id.subdevice = static_cast<int>(snd_rawmidi_info_get_subdevice(info));

        raw_port** link = scan->cursor;
        bool found = false;
        while (raw_port* p = *link) {
            if (alsa_id_before(p->id, id)) {
                link = scan_port_del(self, link);
            } else if (alsa_id_before(id, p->id)) {
                break;
            } else {
                scan->cursor = &p->next;
                p->seen = 1;
                found = true;
                break;
            }
        }
        if (found)
            continue;

        raw_stream* stream = &self->streams[id.is_output];
        auto* port = static_cast<raw_port*>(std::calloc(1, static_cast<size_t>(stream->port_bytes)));
        if (!port) {
            scan->cursor = link;
            continue;
        }
        port->id = id;
        std::snprintf(port->device, sizeof port->device, "hw:%d,%d,%d", id.card, id.device,
                      id.subdevice);
        const char* subname = snd_rawmidi_info_get_subdevice_name(info);
        if (subname[0] == '\0')
            subname = snd_rawmidi_info_get_name(info);
        std::snprintf(port->alsa_name, sizeof port->alsa_name, "%s", subname);
        std::snprintf(port->name, sizeof port->name, "%s %s %s", id.is_output ? "out" : "in",
                      port->device, subname);
        port_name_sanitise(port->name);
        port_state_store(port, PORT_SCANNED);
        port->seen = 1;
        port->next = *link;
        *link = port;
        scan->cursor = &port->next;
        if (!port_filter_has_patterns(self->filter)) {
            port->filter_asked = true;
            std::fprintf(stderr, "scan: added port %s %s\n", port->device, port->name);
        }
    }
}

// The kernel's input buffer of a capture substream holds 4096 bytes unless
// told otherwise, and what arrives while it is full is lost. A peer that
// hands over a whole bank dump at once (a sequencer application through a
// virtual device, a fast USB device) would lose all but its first 4 KB
// before the MIDI thread can read; so the buffer is made to hold the
// longest message that a capture port carries. A refusal leaves the port
// as it was, with the smaller buffer.
void size_input_buffer(snd_rawmidi_t* handle)
{
    snd_rawmidi_params_t* params;
    snd_rawmidi_params_alloca(&params);
    if (snd_rawmidi_params_current(handle, params) < 0)
        return;
    if (snd_rawmidi_params_set_buffer_size(handle, params, capture_message_bytes) < 0)
        return;
    (void)snd_rawmidi_params(handle, params);
}

// Every registration holds the JACK request lock (jack_requests.h).
jack_port_t* register_port(jack_client_t* client, const char* name, unsigned long flags)
{
    jack_request_guard hold(jack_request_mutex);
    return jack_port_register(client, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
}

// Opens, registers and hands over one port in PORT_SCANNED. On failure it
// returns why, leaving what it made in the record for the caller to release
// (scan_port_reset), which keeps the record for the next scan; only the
// direction's set-up is undone here, by close_hook once init_hook has run.
// Null on success.
const char* scan_port_open(bytelane* self, raw_port* port)
{
    raw_stream* stream = stream_of(self, port);
    static_assert(max_side_ports == 63, "the reasons below name the number");
    if (ports_in_service(self, port) >= max_side_ports)
        return port->id.is_output ? "63 out ports in service already" : "63 in ports in service already";
    // The scan thread is the ring's only writer, so room now is room at the
    // write below; without it the device is not even opened.
    if (ring_write_space(stream->jack_side.new_ports) < sizeof(raw_port*))
        return "no room to hand it over";
    snd_rawmidi_t** in = port->id.is_output ? nullptr : &port->handle;
    snd_rawmidi_t** out = port->id.is_output ? &port->handle : nullptr;
    if (const int err = snd_rawmidi_open(in, out, port->device, SND_RAWMIDI_NONBLOCK); err < 0) {
        port->handle = nullptr;
        return snd_strerror(err);
    }
    if (in)
        size_input_buffer(port->handle);
    // JACK names a port's direction from the side of the JACK graph: a
    // playback port (JACK to the device) takes what JACK clients write, so
    // it is a JACK input port; a capture port is a JACK output port.
    const unsigned long flags = (port->id.is_output ? JackPortIsInput : JackPortIsOutput) |
                                JackPortIsPhysical | JackPortIsTerminal;
    port->jack_port = register_port(self->client, port->name, flags);
    if (!port->jack_port) {
        char name[sizeof port->name];
        // A long name loses its tail, as the port's own name does.
        if (std::snprintf(name, sizeof name, "%s %d", port->name,
                          port->id.subdevice ? port->id.subdevice : port->id.device) < 0)
            return "JACK refused its name";
        port->jack_port = register_port(self->client, name, flags);
        if (!port->jack_port)
            return "JACK refused its name";
    }
    // A port without its alias still works under its own name.
    (void)port_alias_attach_raw(&self->aliases, self->client, port);
    port->header_ring = jack_ringbuffer_create(port_ring_bytes);
    if (!port->header_ring)
        return std::strerror(ENOMEM);
    port->byte_ring = jack_ringbuffer_create(port_ring_bytes);
    if (!port->byte_ring)
        return std::strerror(ENOMEM);
    if (stream->init_hook(self, port) != 0) {
        stream->close_hook(self, port);
        return "its set-up failed";
    }
    // The state is set before the pointer goes into the ring.
    port_state_store(port, PORT_ADDED_TO_JACK);
    if (!ring_write_record(stream->jack_side.new_ports, &port, sizeof port)) {
        port_state_store(port, PORT_SCANNED);
        stream->close_hook(self, port);
        return "no room to hand it over";
    }
    return nullptr;
}

// Releases what a failed open made and leaves the record as the scan
// created it, still in PORT_SCANNED, to be tried again at the next scan.
void scan_port_reset(bytelane* self, raw_port* port)
{
    midi_port_close(self, port);
    port->jack_port = nullptr;
    port->handle = nullptr;
    port->header_ring = nullptr;
    port->byte_ring = nullptr;
}

// The kernel's close of an output substream waits, up to 10 s, until the
// device has sent all that its buffer holds; a device that has stopped
// taking bytes would hold up the scan thread, or the program's exit, that
// long. So the wait is ours: as long as the device goes on sending (a DIN
// cable takes 1.3 s for a full 4 KB buffer), up to half a second, and what
// it has not taken after 20 ms without progress, or by then, is dropped.
void let_output_go(snd_rawmidi_t* handle)
{
    constexpr int step_ms = 5;
    constexpr int idle_limit_ms = 20;
    constexpr int wait_limit_ms = 500;
    snd_rawmidi_params_t* params;
    snd_rawmidi_params_alloca(&params);
    snd_rawmidi_status_t* status;
    snd_rawmidi_status_alloca(&status);
    if (snd_rawmidi_params_current(handle, params) == 0) {
        const size_t size = snd_rawmidi_params_get_buffer_size(params);
        size_t last = SIZE_MAX;
        int idle_ms = 0;
        for (int waited_ms = 0; waited_ms < wait_limit_ms && snd_rawmidi_status(handle, status) == 0;
             waited_ms += step_ms) {
            const size_t avail = snd_rawmidi_status_get_avail(status);
            if (avail >= size)
                return; // all sent
            const size_t held = size - avail;
            if (held < last) {
                last = held;
                idle_ms = 0;
            } else if ((idle_ms += step_ms) >= idle_limit_ms) {
                break;
            }
            const timespec step{0, step_ms * 1000000L};
            nanosleep(&step, nullptr);
        }
    }
    (void)snd_rawmidi_drop(handle);
}

// The library calls this instead of printing; it prints nothing.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

} // namespace

void quiet_alsa_library()
{
    (void)snd_lib_error_set_handler(ignore_alsa_error);
}

int alsa_id_before(const alsa_id& a, const alsa_id& b)
{
    const int left[4] = {a.card, a.device, a.is_output, a.subdevice};
    const int right[4] = {b.card, b.device, b.is_output, b.subdevice};
    for (int i = 0; i < 4; ++i)
        if (left[i] != right[i])
            return left[i] < right[i] ? 1 : 0;
    return 0;
}

int port_alias_attach_raw(port_alias_registry* registry, jack_client_t* client, const raw_port* port)
{
    char* card_name = nullptr;
    int err = snd_card_get_name(port->id.card, &card_name);
    if (err < 0)
        return err;
    char tag[24];
    std::snprintf(tag, sizeof tag, "%d-%d", port->id.device, port->id.subdevice);
    port_alias_source source{"raw", card_name, port->id.card, port->alsa_name, tag, port->device};
    err = port_alias_attach(registry, client, port->jack_port, &source);
    std::free(card_name);
    return err;
}

void midi_port_close(bytelane* self, raw_port* port)
{
    if (port->byte_ring)
        jack_ringbuffer_free(port->byte_ring);
    if (port->header_ring)
        jack_ringbuffer_free(port->header_ring);
    if (port->jack_port)
        port_alias_unregister(&self->aliases, self->client, port->jack_port);
    if (port->handle) {
        if (port->id.is_output)
            let_output_go(port->handle);
        snd_rawmidi_close(port->handle);
    }
}

raw_port** scan_port_del(bytelane* self, raw_port** link)
{
    raw_port* port = *link;
    if (port_state_load(port) != PORT_REMOVED_FROM_JACK)
        return &port->next;
    report_dropped(port);
    report_output(port, true);
    // A record that never got its JACK port (its substream could not be
    // opened, detach deletes it) was never reported opened either.
    if (port->jack_port)
        std::fprintf(stderr, "scan: deleted port %s %s\n", port->device, port->name);
    *link = port->next;
    raw_stream* stream = stream_of(self, port);
    stream->close_hook(self, port);
    midi_port_close(self, port);
    std::free(port);
    return link;
}

void scan_cycle(bytelane* self)
{
    for (raw_port* port = self->port_list; port; port = port->next) {
        report_dropped(port);
        report_output(port, false);
    }
    for (raw_port** link = &self->port_list; *link;)
        link = scan_port_del(self, link);

    scan_context scan{};
    scan.owner = self;
    scan.cursor = &self->port_list;
    snd_rawmidi_info_alloca(&scan.info);

    int card = -1;
    while (snd_card_next(&card) >= 0 && card >= 0) {
        char name[32];
        std::snprintf(name, sizeof name, "hw:%d", card);
        if (int err = snd_ctl_open(&scan.control, name, SND_CTL_NONBLOCK); err < 0) {
            report_control_failure(err);
            continue;
        }
        int device = -1;
        while (snd_ctl_rawmidi_next_device(scan.control, &device) >= 0 && device >= 0) {
            snd_rawmidi_info_set_device(scan.info, static_cast<unsigned>(device));
            for (snd_rawmidi_stream_t direction : {SND_RAWMIDI_STREAM_INPUT, SND_RAWMIDI_STREAM_OUTPUT}) {
                snd_rawmidi_info_set_stream(scan.info, direction);
                snd_rawmidi_info_set_subdevice(scan.info, 0);
                const int err = snd_ctl_rawmidi_info(scan.control, scan.info);
                if (err >= 0)
                    scan_device(&scan);
                else if (err != -ENOENT)
                    report_control_failure(err);
            }
        }
        snd_ctl_close(scan.control);
        scan.control = nullptr;
    }

    // Opening pass. A substream that can't be opened keeps its record,
    // which is tried again at every scan: it is reported once with the
    // reason, again only when the reason changes, when it opens at last, or
    // when its substream has gone.
    for (raw_port** link = &self->port_list; raw_port* port = *link;) {
        const bool seen = port->seen != 0;
        port->seen = 0;
        if (port_state_load(port) != PORT_SCANNED) {
            link = &port->next;
            continue;
        }
        if (!seen) {
            *link = port->next;
            if (!port->left_out)
                std::fprintf(stderr, "scan: port %s %s has gone\n", port->device, port->name);
            std::free(port);
            continue;
        }
        if (!may_open(self, port)) {
            link = &port->next;
            continue;
        }
        const char* failure = scan_port_open(self, port);
        if (!failure) {
            port->open_failure[0] = '\0';
            std::fprintf(stderr, "scan: opened port %s %s\n", port->device, port->name);
        } else {
            scan_port_reset(self, port);
            if (std::strncmp(port->open_failure, failure, sizeof port->open_failure - 1) != 0)
                std::fprintf(stderr, "scan: can't open port %s %s: %s\n", port->device, port->name, failure);
            std::snprintf(port->open_failure, sizeof port->open_failure, "%s", failure);
        }
        link = &port->next;
    }
}

void* scan_thread(void* arg)
{
    auto* self = static_cast<bytelane*>(arg);
    pollfd wake{self->wake_fds[0], POLLIN | POLLERR | POLLNVAL, 0};
    while (running_load(self)) {
        scan_cycle(self);
        const int n = poll(&wake, 1, scan_interval_ms);
        if (n > 0) {
            unsigned char byte;
            (void)!read(wake.fd, &byte, 1);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    return nullptr;
}

} // namespace bytelane_internal
