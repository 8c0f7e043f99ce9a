// The mirrored ports: discovery of the sequencer's ports, creation and
// freeing of port records, and the port thread. Runs on the port thread and
// on the thread that calls the lifecycle operations; the process thread's
// operations on the port tables are in seq_process.cpp.
#include "cuelane_internal.h"
#include "jack_requests.h"
#include "monotonic_clock.h"
#include "port_filter.h"
#include "port_name.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

namespace cuelane_internal {

// One row per direction: capture (a foreign port that can be read, mirrored
// by the "in" port) and playback (one that can be written, the "out" port).
// JACK names a port's direction from the side of the JACK graph: a capture
// port hands MIDI to JACK clients, so it is a JACK output port; a playback
// port takes what they write, so it is a JACK input port.
const port_type_row port_type[2] = {
    {SND_SEQ_PORT_CAP_SUBS_READ, JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal, "in",
     do_jack_input},
    {SND_SEQ_PORT_CAP_SUBS_WRITE, JackPortIsInput | JackPortIsPhysical | JackPortIsTerminal, "out",
     do_jack_output},
};
static_assert((JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal) == 0x16);
static_assert((JackPortIsInput | JackPortIsPhysical | JackPortIsTerminal) == 0x15);

namespace {

void make_port_name(char* name, const char* prefix, snd_seq_addr_t addr, const char* alsa_name)
{
    std::snprintf(name, name_size, "%s-%d-%d-%s", prefix, addr.client, addr.port,
                  alsa_name ? alsa_name : "");
    port_name_sanitise(name);
}

// What the alias of a sequencer port is made of. The texts of source point
// into client_info and info, which the caller keeps, and into the parts.
struct seq_alias_parts {
    char tag[16];
    char hardware[16];
    port_alias_source source;
};

int seq_alias_source(snd_seq_t* seq, const snd_seq_port_info_t* info, snd_seq_client_info_t* client_info,
                     seq_alias_parts* parts)
{
    const int client_number = snd_seq_port_info_get_client(info);
    const int port_number = snd_seq_port_info_get_port(info);
    if (const int err = snd_seq_get_any_client_info(seq, client_number, client_info); err < 0)
        return err;
    std::snprintf(parts->tag, sizeof parts->tag, "%d", port_number);
    // Only ports that a kernel driver offers for a device are hardware.
    parts->hardware[0] = '\0';
    if (snd_seq_port_info_get_type(info) & SND_SEQ_PORT_TYPE_HARDWARE)
        std::snprintf(parts->hardware, sizeof parts->hardware, "%d:%d", client_number, port_number);
    parts->source = port_alias_source{"seq",
                                      snd_seq_client_info_get_name(client_info),
                                      client_number,
                                      snd_seq_port_info_get_name(info),
                                      parts->tag,
                                      parts->hardware};
    return 0;
}

// Whether the user's patterns take the port of this direction, from the JACK
// name and the alias that it would get; decided before anything is made.
bool filter_admits(const cuelane* self, bool capture_side, const char* name, const snd_seq_port_info_t* info)
{
    if (!port_filter_has_patterns(self->filter))
        return true;
    snd_seq_client_info_t* client_info;
    snd_seq_client_info_alloca(&client_info);
    seq_alias_parts parts;
    char alias[port_alias_size] = "";
    if (seq_alias_source(self->seq, info, client_info, &parts) == 0)
        (void)port_alias_format(&self->aliases, &parts.source, capture_side, alias);
    return port_filter_admits(self->filter, name, alias);
}

// -H: only the clients that the kernel makes for a sound card (USB, PCI and
// virtual MIDI cards) belong to a card; Midi Through and applications do not.
bool client_admitted(const cuelane* self, int client)
{
    if (!self->filter || !self->filter->hardware_only)
        return true;
    snd_seq_client_info_t* client_info;
    snd_seq_client_info_alloca(&client_info);
    return snd_seq_get_any_client_info(self->seq, client, client_info) == 0 &&
           snd_seq_client_info_get_card(client_info) >= 0;
}

int alsa_connect_from(cuelane* self, int client, int port)
{
    snd_seq_port_subscribe_t* subs;
    snd_seq_port_subscribe_alloca(&subs);
    snd_seq_addr_t sender{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
    snd_seq_addr_t dest{static_cast<unsigned char>(self->client_id),
                        static_cast<unsigned char>(self->port_id)};
    snd_seq_port_subscribe_set_sender(subs, &sender);
    snd_seq_port_subscribe_set_dest(subs, &dest);
    snd_seq_port_subscribe_set_time_update(subs, 1);
    snd_seq_port_subscribe_set_queue(subs, self->queue);
    snd_seq_port_subscribe_set_time_real(subs, 1);
    int err = snd_seq_subscribe_port(self->seq, subs);
    // The kernel keeps a subscription when the port that it came from loses
    // its read capability (the JACK port went then), and refuses to make it
    // twice when the capability is back; one that someone else made (aconnect)
    // lacks the time stamps. Either is replaced by this one.
    if (err == -EBUSY && snd_seq_unsubscribe_port(self->seq, subs) == 0)
        err = snd_seq_subscribe_port(self->seq, subs);
    if (err != 0)
        std::fprintf(stderr, "can't subscribe to %d:%d - %s\n", client, port, snd_strerror(err));
    return err;
}

// The playback subscription; one left from before the port lost its write
// capability is taken as it is.
int alsa_connect_to(cuelane* self, int client, int port)
{
    int err = snd_seq_connect_to(self->seq, self->port_id, client, port);
    return err == -EBUSY ? 0 : err;
}

// Drops from the stream's unlinked list the ports that the process thread
// has taken out of new_ports since the last look: it gives an entry back
// only once the port is linked, oldest first, so every port but the last
// ones still in the ring is in the table now, and (by the fence of the
// space query) visible to port_get.
void forget_linked(seq_stream* stream)
{
    jack_ringbuffer_t* ring = stream->new_ports;
    // The ring was made with new_ports_bytes and holds one byte less.
    const size_t waiting = (new_ports_bytes - 1 - ring_write_space(ring)) / sizeof(seq_port*);
    assert(waiting <= stream->unlinked_count);
    const size_t linked = stream->unlinked_count - waiting;
    for (size_t i = 0; i < waiting; ++i)
        stream->unlinked[i] = stream->unlinked[linked + i];
    stream->unlinked_count = waiting;
}

// The port of addr that the stream has, in its table or still on its way
// there; null when there is none.
seq_port* known_port(seq_stream* stream, snd_seq_addr_t addr)
{
    forget_linked(stream);
    if (seq_port* port = port_get(stream->ports, addr))
        return port;
    for (size_t i = 0; i < stream->unlinked_count; ++i) {
        seq_port* port = stream->unlinked[i];
        if (port->addr.client == addr.client && port->addr.port == addr.port)
            return port;
    }
    return nullptr;
}

// Room in new_ports, and in the list that mirrors it, for one more port.
bool has_room_for_port(seq_stream* stream)
{
    forget_linked(stream);
    return ring_write_space(stream->new_ports) >= sizeof(seq_port*) &&
           stream->unlinked_count < std::size(stream->unlinked);
}

// False when the port of this address should be made but new_ports has no
// room for it: 31 ports made since the process thread last linked any.
bool update_port_type(cuelane* self, int index, snd_seq_addr_t addr, unsigned int caps,
                      const snd_seq_port_info_t* info)
{
    const port_type_row& row = port_type[index];
    seq_stream* stream = &self->streams[index];
    bool suitable = (caps & row.required_caps) == row.required_caps;
    // A port made but not linked yet counts as present too: a start and a
    // change of one address in a row make its port once.
    if (seq_port* present = known_port(stream, addr)) {
        if (!suitable)
            present->dead.store(1, std::memory_order_release);
        return true;
    }
    if (!suitable)
        return true;
    char name[name_size];
    make_port_name(name, row.name, addr, snd_seq_port_info_get_name(info));
    if (!filter_admits(self, index == capture, name, info))
        return true;
    if (!has_room_for_port(stream))
        return false;
    seq_port* port = new (std::nothrow) seq_port{};
    if (!port)
        return true;
    port->addr = addr;
    port->pace.on = index == playback && paced_port(info);
    std::memcpy(port->name, name, sizeof name);
    {
        jack_request_guard hold(jack_request_mutex);
        port->jack_port = jack_port_register(self->client, port->name, JACK_DEFAULT_MIDI_TYPE,
                                             row.jack_flags, 0);
    }
    if (!port->jack_port) {
        port_free(self, port);
        return true;
    }
    // A port without its alias still works under its own name.
    (void)port_alias_attach_seq(&self->aliases, self->client, port->jack_port, self->seq, info);
    int err = index == capture ? alsa_connect_from(self, addr.client, addr.port)
                               : alsa_connect_to(self, addr.client, addr.port);
    if (err != 0) {
        port_free(self, port);
        return true;
    }
    port->early_ring = jack_ringbuffer_create(early_ring_bytes);
    if (index == capture)
        port->sysex = new (std::nothrow) unsigned char[sysex_bytes];
    if (port->pace.on) {
        port->pace.held = jack_ringbuffer_create(held_bytes);
        find_device_buffer(self, port);
    }
    // The capture side relies on the ring and the SysEx buffer, a paced
    // port on its held ring; the playback side never uses the early ring
    // but is built the same way.
    if (!port->early_ring || (index == capture && !port->sysex) || (port->pace.on && !port->pace.held)) {
        port_free(self, port);
        return true;
    }
    // From here the process thread owns the port. The list takes it first,
    // so that it never holds fewer ports than the ring. The room for both
    // was checked above and only this thread writes the ring, so the write
    // cannot fail; if it did, the walk would stop and come back to the port.
    stream->unlinked[stream->unlinked_count++] = port;
    if (!ring_write_record(stream->new_ports, &port, sizeof port)) {
        --stream->unlinked_count;
        port_free(self, port);
        return false;
    }
    // Printed once the port is on its way to the process thread, which links
    // it in its next cycle; only this thread frees it, so its name stays.
    std::fprintf(stderr, "port created: %s\n", port->name);
    // An exit of the foreign port that the process thread read before this
    // port was in the ring found nothing to mark. Only this thread frees
    // ports, so it may still mark this one: if the port is gone already, it
    // leaves again; if it goes later, its exit finds it.
    snd_seq_port_info_t* now;
    snd_seq_port_info_alloca(&now);
    if (snd_seq_get_any_port_info(self->seq, addr.client, addr.port, now) < 0)
        port->dead.store(1, std::memory_order_release);
    return true;
}

// False when a port could not be made for want of room in new_ports; the
// address is to be examined again once the process thread has linked what
// the ring holds.
bool update_port(cuelane* self, snd_seq_addr_t addr, const snd_seq_port_info_t* info)
{
    unsigned int caps = snd_seq_port_info_get_capability(info);
    if (caps & SND_SEQ_PORT_CAP_NO_EXPORT)
        return true;
    if (!client_admitted(self, addr.client))
        return true;
    return update_port_type(self, capture, addr, caps, info) &&
           update_port_type(self, playback, addr, caps, info);
}

} // namespace

bool add_existing_ports(cuelane* self)
{
    snd_seq_client_info_t* client_info;
    snd_seq_port_info_t* port_info;
    snd_seq_client_info_alloca(&client_info);
    snd_seq_port_info_alloca(&port_info);
    snd_seq_client_info_set_client(client_info, -1);
    while (snd_seq_query_next_client(self->seq, client_info) >= 0) {
        int client = snd_seq_client_info_get_client(client_info);
        if (client == SND_SEQ_CLIENT_SYSTEM || client == self->client_id)
            continue;
        snd_seq_port_info_set_client(port_info, client);
        snd_seq_port_info_set_port(port_info, -1);
        while (snd_seq_query_next_port(self->seq, port_info) >= 0) {
            snd_seq_addr_t addr{static_cast<unsigned char>(client),
                                static_cast<unsigned char>(snd_seq_port_info_get_port(port_info))};
            if (!update_port(self, addr, port_info))
                return false;
        }
    }
    return true;
}

bool update_ports(cuelane* self)
{
    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    for (;;) {
        snd_seq_addr_t addr;
        size_t size = ring_peek(self->port_add, &addr, sizeof addr);
        if (size == 0)
            return true;
        assert(size == sizeof(addr));
        assert(addr.client != self->client_id);
        // An address whose port found no room stays at the head of the
        // ring, so that announcements are still examined in their order.
        if (snd_seq_get_any_port_info(self->seq, addr.client, addr.port, info) >= 0 &&
            !update_port(self, addr, info))
            return false;
        ring_skip(self->port_add, sizeof addr);
    }
}

int port_alias_attach_seq(port_alias_registry* registry, jack_client_t* client,
                          jack_port_t* jack_port, snd_seq_t* seq, const snd_seq_port_info_t* info)
{
    if (!seq || !info)
        return -EINVAL;
    snd_seq_client_info_t* client_info;
    snd_seq_client_info_alloca(&client_info);
    seq_alias_parts parts;
    if (const int err = seq_alias_source(seq, info, client_info, &parts); err < 0)
        return err;
    return port_alias_attach(registry, client, jack_port, &parts.source);
}

namespace {

constexpr int64_t report_interval_ns = ns_per_second;

void print_refused(const seq_port* port, unsigned n)
{
    std::fprintf(stderr, "%u event(s) dropped, the sequencer was full: %s\n", n, port->name);
}

} // namespace

unsigned long input_refusals(int client_id)
{
    std::FILE* f = std::fopen("/proc/asound/seq/clients", "r");
    if (!f)
        return 0;
    char line[512];
    bool mine = false, input = false;
    unsigned long failures = 0;
    int id;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "Client %d :", &id) == 1) {
            mine = id == client_id;
            input = false;
        } else if (mine && std::strstr(line, "Input pool :")) {
            input = true;
        } else if (mine && std::strstr(line, "Output pool :")) {
            input = false;
        } else if (mine && input && std::sscanf(line, " Alloc failures : %lu", &failures) == 1) {
            break;
        }
    }
    std::fclose(f);
    return failures;
}

namespace {

// The events lost at the input queue since the last report: those that the
// kernel threw away at each overflow, as the process thread counted them,
// and those that it refused while the queue was full. The input queue is
// the client's, not a port's: the line names the sequencer client.
void print_input_lost(cuelane* self)
{
    unsigned long n = self->input_lost.exchange(0, std::memory_order_acquire);
    const unsigned long refused = input_refusals(self->client_id);
    if (refused > self->input_refused_seen)
        n += refused - self->input_refused_seen;
    self->input_refused_seen = refused;
    if (n != 0)
        std::fprintf(stderr, "%lu event(s) lost, the sequencer's input queue overflowed: %s\n", n,
                     self->client_name);
}

// While a paced port is busy, its device's buffer is looked at this often.
constexpr int64_t look_interval_ns = 2 * ns_per_second / 1000;

// Waits for the next wake, while refused events wait for their report no
// longer than until it is due, and while device buffers are watched no
// longer than look_interval_ns.
void wait_for_work(cuelane* self)
{
    const bool watching = self->watching.load(std::memory_order_acquire);
    if (!self->refusals.load(std::memory_order_acquire) && !watching) {
        while (sem_wait(&self->port_wake) != 0) {
        }
        return;
    }
    int64_t due_ns = self->refusals.load(std::memory_order_acquire)
                         ? self->refusals_reported_ns + report_interval_ns
                         : INT64_MAX;
    if (watching && monotonic_ns() + look_interval_ns < due_ns)
        due_ns = monotonic_ns() + look_interval_ns;
    const timespec due{static_cast<time_t>(due_ns / ns_per_second), static_cast<long>(due_ns % ns_per_second)};
    while (sem_clockwait(&self->port_wake, CLOCK_MONOTONIC, &due) != 0 && errno == EINTR) {
    }
}

} // namespace

void report_refusals(cuelane* self)
{
    if (!self->refusals.load(std::memory_order_acquire))
        return;
    const int64_t now = monotonic_ns();
    if (self->refusals_reported_ns != 0 && now - self->refusals_reported_ns < report_interval_ns)
        return;
    self->refusals.store(0, std::memory_order_relaxed);
    // Only this thread frees ports, so the chains can be walked here while
    // the process thread unlinks from them.
    for (auto& head : self->streams[playback].ports)
        for (seq_port* port = head.load(std::memory_order_acquire); port;
             port = port->next.load(std::memory_order_acquire))
            if (const unsigned n = port->refused.exchange(0, std::memory_order_acquire); n != 0)
                print_refused(port, n);
    print_input_lost(self);
    self->refusals_reported_ns = now;
}

void port_free(cuelane* self, seq_port* port)
{
    if (const unsigned n = port->refused.exchange(0, std::memory_order_acquire); n != 0)
        print_refused(port, n);
    // A SysEx that was still being put together when the port went (its
    // device was pulled out, or the backend stopped for good in the middle
    // of it) is lost.
    if (port->gathering)
        std::fprintf(stderr, "message of %zu bytes dropped: %s\n", port->sysex_total, port->name);
    if (const unsigned n = port->pace.gone_lost.load(std::memory_order_acquire); n != 0)
        std::fprintf(stderr, "%u event(s) dropped, the device went away: %s\n", n, port->name);
    if (port->early_ring)
        jack_ringbuffer_free(port->early_ring);
    if (port->pace.held)
        jack_ringbuffer_free(port->pace.held);
    delete[] port->sysex;
    if (port->jack_port)
        port_alias_unregister(&self->aliases, self->client, port->jack_port);
    std::fprintf(stderr, "port deleted: %s\n", port->name);
    delete port;
}

void free_ports(cuelane* self, jack_ringbuffer_t* ring)
{
    for (;;) {
        seq_port* port;
        size_t sz = ring_read(ring, &port, sizeof port);
        if (sz == 0)
            return;
        assert(sz == sizeof(port));
        port_free(self, port);
    }
}

void stream_detach(cuelane* self, int index)
{
    seq_stream& stream = self->streams[index];
    free_ports(self, stream.new_ports);
    stream.unlinked_count = 0;
    for (auto& head : stream.ports) {
        seq_port* port = head.load(std::memory_order_acquire);
        while (port) {
            seq_port* next = port->next.load(std::memory_order_acquire);
            port_free(self, port);
            port = next;
        }
        head.store(nullptr, std::memory_order_release);
    }
}

void print_reports(cuelane* self)
{
    drop_report report;
    while (ring_read(self->reports, &report, sizeof report) == sizeof report)
        std::fprintf(stderr, "message of %u bytes dropped: %.*s\n", report.size,
                     name_size, report.name);
}

void report_input_lost(cuelane* self)
{
    print_input_lost(self);
}

void* port_thread(void* arg)
{
    cuelane* self = static_cast<cuelane*>(arg);
    if (!self->running.load(std::memory_order_acquire))
        return nullptr;
    for (;;) {
        wait_for_work(self);
        if (self->watching.load(std::memory_order_acquire))
            look_at_device_buffers(self);
        free_ports(self, self->dead_ports);
        print_reports(self);
        report_refusals(self);
        // Announcements that did not fit into port_add were dropped by the
        // process thread; one walk of the whole sequencer makes up for all
        // of them. Either stops where new_ports is full and goes on at a
        // later wake: the process thread wakes this thread whenever it has
        // linked ports out of a new_ports ring.
        if (update_ports(self) && self->rescan.exchange(0, std::memory_order_acq_rel) &&
            !add_existing_ports(self))
            self->rescan.store(1, std::memory_order_release);
        if (!self->running.load(std::memory_order_acquire))
            return nullptr;
    }
}

} // namespace cuelane_internal
