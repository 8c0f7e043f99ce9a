// The ALSA sequencer simulation behind alsa_seq_sim.h. It stands for the
// kernel: every call takes one lock, and may allocate, so its cost is not
// the backend's; the backend makes the calls of its process cycle through
// its real-time helper, which tells RealtimeSanitizer so. Info records are
// filled with the library's own accessors, so their layout is the real one.
#include "alsa_seq_sim.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#if defined(ALSA_SEQ_SIM_THREAD_HOOK)
#include <dlfcn.h>
#include <pthread.h>
#endif

namespace {

// An event held by value. A variable-length event's data lives in ext, and its pointer in ev is
// null while it waits, so nothing here refers to the sender's memory. snd_seq_event_input points
// it at ext again when it hands the event out.
struct queued_event {
    snd_seq_event_t ev;
    std::vector<unsigned char> ext;
};

struct sim_port {
    std::string name;
    unsigned int caps = 0;
    unsigned int type = 0;
};

// One entry of the client table, whether a test added it or snd_seq_open did. The two kinds differ
// in the handle.
struct sim_client {
    std::string name;
    int card = -1; // a kernel client of a sound card has its number
    std::map<int, sim_port> ports;
    // Null for a client that a test added. Such a client can own ports and be subscribed to, but
    // to_inbox drops what is sent to it. snd_seq_open creates the handle and snd_seq_close deletes
    // it.
    snd_seq_t* handle = nullptr;
};

// The library has no setter for what the kernel alone fills in; its client
// record is the kernel's struct snd_seq_client_info (<sound/asequencer.h>,
// which clashes with the library's headers), so the card goes where the
// kernel puts it.
struct kernel_client_info {
    // Only card is used; the other fields hold its place, so their order and sizes must stay as
    // they are. With four-byte ints, card falls at byte 4 + 4 + 64 + 4 + 8 + 32 + 4 + 4 = 124.
    int client;
    int type;
    char name[64];
    unsigned int filter;
    unsigned char multicast_filter[8];
    unsigned char event_filter[32];
    int num_ports;
    int event_lost;
    int card;
    int pid;
    unsigned int midi_version;
    char reserved[52];
};

// Writes the card through the record's assumed layout. The size is checked before the write, and
// the library's own accessor must then read the same number back, so a different layout stops the
// test at this point.
void set_card(snd_seq_client_info_t* info, int card)
{
    assert(snd_seq_client_info_sizeof() == sizeof(kernel_client_info));
    reinterpret_cast<kernel_client_info*>(info)->card = card;
    assert(snd_seq_client_info_get_card(info) == card);
}

} // namespace

// The library declares snd_seq_t as this struct without defining it, so the tag must keep this
// name and stay outside the unnamed namespace. What snd_seq_open returns is a pointer to one of
// these. Apart from client, which is set once at opening, the fields are read and written under
// the simulation's lock.
struct _snd_seq {
    int client = -1;
    bool nonblock = false;
    // Set by snd_seq_alloc_queue. The timer, status and event removal calls refuse a queue number
    // that differs from it.
    int queue = -1;
    bool queue_running = false;
    alsa_seq_sim::queue_timer timer{SND_SEQ_TIMER_ALSA, SND_TIMER_CLASS_GLOBAL,
                                    SND_TIMER_GLOBAL_SYSTEM, 0};
    int pool_input = 200;
    int pool_output = 500;
    // The library's buffers, with its defaults: 500 events in, 16 KB out.
    size_t input_buffer = 500 * sizeof(snd_seq_event_t);
    size_t output_buffer = 16 * 1024;
    // Bytes, not events: the record size plus the data of a variable-length event. It is compared
    // with output_buffer, and a drain recomputes it from what stays behind.
    size_t output_used = 0;
    std::deque<queued_event> input;
    // The event last handed out by snd_seq_event_input. The caller holds a pointer into it, which
    // stays good until a later read returns another event.
    queued_event current{};
    // Set when an event is refused; it stays set until the next read reports it or
    // snd_seq_drop_input clears it.
    bool overflow = false;
    // Counts two losses apart: refused are the events that found no room in the pool, thrown_away
    // those that were waiting when the overflow was reported.
    alsa_seq_sim::input_loss lost{};
    std::vector<queued_event> output;
    // The client's output pool: the cells that each event drained into the
    // kernel holds until the queue delivers it.
    struct pool_entry {
        // The queue time from which the cells count as free again. They are given back at the next
        // drain, not at the moment the clock passes it.
        int64_t due_ns;
        size_t cells;
        // Lets snd_seq_remove_events give back the cells of the events toward one address.
        snd_seq_addr_t dest;
    };
    std::vector<pool_entry> pool;
};

namespace {

// The state shared by all handles and by the test's control functions.
struct sequencer {
    // Covers this struct and the handles' contents. The helpers of the unnamed namespace that
    // touch either take no lock themselves, so their caller must hold it.
    std::recursive_mutex lock;
    std::map<int, sim_client> clients;
    std::vector<alsa_seq_sim::subscription> subs;
    std::map<int, alsa_seq_sim::queue_timer> timers;
    std::map<int, std::pair<int, int>> pools;
    std::map<int, bool> queues_running;
    // What each client has drained into the kernel, by client number. An entry outlives its
    // client's closing, so a test can still look at it afterwards.
    std::map<int, std::vector<alsa_seq_sim::sent_event>> sent;
    int next_client = 128;
    int next_queue = 0;
    // The clock of every queue, in nanoseconds. It moves only when a test sets it, and what is due
    // is worked out against it in the later calls.
    int64_t queue_time = 0;
    // An error for one opening: snd_seq_open returns it and sets it back to zero.
    int fail_open = 0;
    // Unlike fail_open, these entries are not used up: each subscription that touches the address
    // fails until reset().
    std::vector<std::pair<snd_seq_addr_t, int>> fail_subscribe;
    // Each hook runs once, after the first successful snd_seq_subscribe_port that has its address
    // at either end.
    std::vector<std::pair<snd_seq_addr_t, std::function<void()>>> after_subscribe;
    bool refuse_timer = false;
    bool refuse_pool = false;
    // Calls that the simulation answers but the backend should not have made. They are collected
    // as text for the test to check, and most of them do not make the call fail.
    std::vector<std::string> misuse;
    // Created by the first reset() and kept by later ones. A drain decodes with it, so reset() has
    // to run before the first drain.
    snd_midi_event_t* decoder = nullptr;
};

// The object is created on first use and not destroyed, so a thread that still makes calls while
// the process exits finds it intact.
sequencer& sim()
{
    static sequencer* s = new sequencer;
    return *s;
}

using guard = std::lock_guard<std::recursive_mutex>;

bool same(snd_seq_addr_t a, snd_seq_addr_t b)
{
    return a.client == b.client && a.port == b.port;
}

snd_seq_addr_t address(int client, int port)
{
    return {static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
}

// The data.ext member of the event's union means something only when this holds; for other events
// the same bytes are a note, a controller and so on.
bool is_variable(const snd_seq_event_t& ev)
{
    return (ev.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE;
}

// A deep copy: the data moves into ext before the pointer is cleared, so the caller may free or
// reuse its buffer as soon as this returns.
queued_event copy_event(const snd_seq_event_t& ev)
{
    queued_event q{ev, {}};
    if (is_variable(ev)) {
        const auto* p = static_cast<const unsigned char*>(ev.data.ext.ptr);
        q.ext.assign(p, p + ev.data.ext.len);
        q.ev.data.ext.ptr = nullptr;
    }
    return q;
}

// The cells of the client's input pool that an event takes, as the kernel
// counts them: one, and for a variable-length event one more for every
// event's size of its data or part of it.
int cells_of(const queued_event& q)
{
    // Division rounded up. With a 28-byte event record, a note without data takes 1 cell, 28 bytes
    // of data make 2, and 29 bytes make 1 + (29 + 27) / 28 = 3.
    return 1 + static_cast<int>((q.ext.size() + sizeof(snd_seq_event_t) - 1) / sizeof(snd_seq_event_t));
}

int cells_waiting(const snd_seq_t* seq)
{
    int cells = 0;
    for (const auto& q : seq->input)
        cells += cells_of(q);
    return cells;
}

// As the kernel: an event for which the input pool has no room is refused,
// and the next read throws away everything waiting and reports the
// overflow.
void to_inbox(int client, queued_event q)
{
    auto it = sim().clients.find(client);
    if (it == sim().clients.end() || !it->second.handle)
        return;
    snd_seq_t* h = it->second.handle;
    // The refused event is not kept, but those already waiting stay until the next read. With a
    // pool of 200 and 199 cells taken, an event of two cells is refused, while a later one of a
    // single cell would still fit.
    if (cells_waiting(h) + cells_of(q) > h->pool_input) {
        h->overflow = true;
        h->lost.refused += 1;
        return;
    }
    h->input.push_back(std::move(q));
}

// The system client's announcement, to every subscriber of 0:1.
void announce_locked(int type, snd_seq_addr_t addr)
{
    // Iterating over the live list is sound because to_inbox changes inboxes and no subscriptions.
    for (const auto& s : sim().subs) {
        if (!same(s.sender, address(SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE)))
            continue;
        snd_seq_event_t ev{};
        ev.type = static_cast<snd_seq_event_type_t>(type);
        ev.source = s.sender;
        ev.dest = s.dest;
        ev.queue = SND_SEQ_QUEUE_DIRECT;
        ev.data.addr = addr;
        to_inbox(s.dest.client, {ev, {}});
    }
}

// The pointer leads into the map's node: it stays valid while other ports come and go, and ends
// with this port's removal.
sim_port* find_port(snd_seq_addr_t a)
{
    auto c = sim().clients.find(a.client);
    if (c == sim().clients.end())
        return nullptr;
    auto p = c->second.ports.find(a.port);
    return p == c->second.ports.end() ? nullptr : &p->second;
}

// Subscribe as the kernel does: both ports exist, the sender can be read and
// the destination written, and a foreign client's port allows subscription.
int subscribe_locked(int requester, alsa_seq_sim::subscription s)
{
    sequencer& q = sim();
    // Injected errors come before all other checks, so they are returned even when a port does not
    // exist.
    for (const auto& [foreign, error] : q.fail_subscribe)
        if (same(foreign, s.sender) || same(foreign, s.dest))
            return error;
    sim_port* sender = find_port(s.sender);
    sim_port* dest = find_port(s.dest);
    if (!sender || !dest)
        return -EINVAL;
    // A client needs no subscription right on its own port. When client 128 connects 20:0 to
    // 128:0, the sender must have READ and SUBS_READ, and the destination just WRITE.
    unsigned int need_read = SND_SEQ_PORT_CAP_READ |
                             (s.sender.client != requester ? SND_SEQ_PORT_CAP_SUBS_READ : 0);
    unsigned int need_write = SND_SEQ_PORT_CAP_WRITE |
                              (s.dest.client != requester ? SND_SEQ_PORT_CAP_SUBS_WRITE : 0);
    if ((sender->caps & need_read) != need_read || (dest->caps & need_write) != need_write)
        return -EPERM;
    // A pair of ports is subscribed at most once here, whatever queue or time stamp settings the
    // second request has.
    for (const auto& o : q.subs)
        if (same(o.sender, s.sender) && same(o.dest, s.dest))
            return -EBUSY;
    q.subs.push_back(s);
    return 0;
}

void drop_subscriptions_of(snd_seq_addr_t a)
{
    auto& subs = sim().subs;
    subs.erase(std::remove_if(subs.begin(), subs.end(),
                              [&](const auto& s) { return same(s.sender, a) || same(s.dest, a); }),
               subs.end());
}

// Removing a port that does not exist changes nothing and announces nothing.
void remove_port_locked(snd_seq_addr_t a)
{
    auto c = sim().clients.find(a.client);
    if (c == sim().clients.end() || !c->second.ports.erase(a.port))
        return;
    // Dropped before the announcement, so a port that itself listened to the announcements does
    // not get word of its own exit.
    drop_subscriptions_of(a);
    announce_locked(SND_SEQ_EVENT_PORT_EXIT, a);
}

void add_port_locked(int client, int port, const std::string& name, unsigned int caps,
                     unsigned int type)
{
    // Creates the client if it is missing and replaces a port of the same number, whose
    // subscriptions stay.
    sim().clients[client].ports[port] = {name, caps, type};
    announce_locked(SND_SEQ_EVENT_PORT_START, address(client, port));
}

// Null both for an unknown client and for one without a handle; the control functions then answer
// with a default or do nothing.
snd_seq_t* handle_of(int client)
{
    auto it = sim().clients.find(client);
    return it == sim().clients.end() ? nullptr : it->second.handle;
}

#if defined(ALSA_SEQ_SIM_THREAD_HOOK)
// Atomic because pthread_create reads them without the simulation's lock. The first counts down to
// the creation that fails, and zero or less means that none does.
std::atomic<int> thread_fail_in{0};
std::atomic<int> thread_fail_error{0};
#endif

} // namespace

namespace alsa_seq_sim {

// Puts everything back to the start and installs the system client. Call it with no handle open:
// handles are not deleted here, and numbering starts at 128 again, so an old handle could carry
// the number of a new client.
void reset()
{
    sequencer& q = sim();
    guard g(q.lock);
    q.clients.clear();
    q.subs.clear();
    q.timers.clear();
    q.pools.clear();
    q.queues_running.clear();
    q.sent.clear();
    q.next_client = 128;
    q.next_queue = 0;
    q.queue_time = 0;
    q.fail_open = 0;
    q.fail_subscribe.clear();
    q.after_subscribe.clear();
    q.refuse_timer = false;
    q.refuse_pool = false;
    q.misuse.clear();
    if (!q.decoder)
        snd_midi_event_new(1024, &q.decoder);
    // Client 0 has to exist for the backend to subscribe to the announcements: without these ports
    // subscribe_locked returns -EINVAL.
    q.clients[SND_SEQ_CLIENT_SYSTEM].name = "System";
    q.clients[SND_SEQ_CLIENT_SYSTEM].ports[SND_SEQ_PORT_SYSTEM_TIMER] = {
        "Timer", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_READ, 0};
    q.clients[SND_SEQ_CLIENT_SYSTEM].ports[SND_SEQ_PORT_SYSTEM_ANNOUNCE] = {
        "Announce", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, 0};
#if defined(ALSA_SEQ_SIM_THREAD_HOOK)
    thread_fail_in = 0;
#endif
}

// Adding a client that already exists changes its name and card and keeps its ports, but announces
// its start again.
void add_client(int client, const std::string& name, int card)
{
    guard g(sim().lock);
    sim().clients[client].name = name;
    sim().clients[client].card = card;
    announce_locked(SND_SEQ_EVENT_CLIENT_START, address(client, 0));
}

void add_port(int client, int port, const std::string& name, unsigned int caps, unsigned int type)
{
    guard g(sim().lock);
    // A client made on the way gets a name but no start announcement; call add_client first where
    // the test needs one.
    if (!sim().clients.count(client))
        sim().clients[client].name = "client " + std::to_string(client);
    add_port_locked(client, port, name, caps, type);
}

// Existing subscriptions are left alone: the new rights count from the next subscription on. An
// unknown port is ignored without an announcement.
void set_caps(int client, int port, unsigned int caps)
{
    guard g(sim().lock);
    if (sim_port* p = find_port(address(client, port))) {
        p->caps = caps;
        announce_locked(SND_SEQ_EVENT_PORT_CHANGE, address(client, port));
    }
}

void set_port_name(int client, int port, const std::string& name)
{
    guard g(sim().lock);
    if (sim_port* p = find_port(address(client, port))) {
        p->name = name;
        announce_locked(SND_SEQ_EVENT_PORT_CHANGE, address(client, port));
    }
}

void remove_port(int client, int port)
{
    guard g(sim().lock);
    remove_port_locked(address(client, port));
}

// Sends the announcement alone and changes no client or port, so a test can announce something
// that the tables do not show.
void announce(int type, snd_seq_addr_t addr)
{
    guard g(sim().lock);
    announce_locked(type, addr);
}

int own_client(int nth)
{
    guard g(sim().lock);
    // Goes through the open handles by ascending client number, counting from zero. The countdown
    // runs only for clients with a handle: with 128 and 130 opened and 129 added by the test, nth
    // 1 gives 130.
    for (auto& [id, c] : sim().clients)
        if (c.handle && nth-- == 0)
            return id;
    return -1;
}

bool is_open(int client)
{
    guard g(sim().lock);
    return handle_of(client) != nullptr;
}

std::string client_name(int client)
{
    guard g(sim().lock);
    auto it = sim().clients.find(client);
    return it == sim().clients.end() ? std::string() : it->second.name;
}

bool nonblocking(int client)
{
    guard g(sim().lock);
    snd_seq_t* h = handle_of(client);
    return h && h->nonblock;
}

// Moves the clock and nothing else. Pool cells of events now due come back at the next drain.
void set_queue_time(int64_t ns)
{
    guard g(sim().lock);
    sim().queue_time = ns;
}

bool queue_running(int client)
{
    guard g(sim().lock);
    snd_seq_t* h = handle_of(client);
    return h && h->queue_running;
}

queue_timer timer_of(int client)
{
    guard g(sim().lock);
    snd_seq_t* h = handle_of(client);
    return h ? h->timer : queue_timer{};
}

int pool_input(int client)
{
    guard g(sim().lock);
    snd_seq_t* h = handle_of(client);
    return h ? h->pool_input : 0;
}

int pool_output(int client)
{
    guard g(sim().lock);
    snd_seq_t* h = handle_of(client);
    return h ? h->pool_output : 0;
}

// Sends one event to every subscriber of the port, each with its own copy, since destination and
// time stamp differ from one subscription to the next.
void deliver_event(snd_seq_addr_t from, snd_seq_event_t ev, int64_t stamp_ns)
{
    guard g(sim().lock);
    ev.source = from;
    for (const auto& s : sim().subs) {
        if (!same(s.sender, from))
            continue;
        queued_event q = copy_event(ev);
        q.ev.dest = s.dest;
        // Without time_update the event keeps the stamp and queue it came with. With it the old
        // stamp flags are cleared first, which also makes the time absolute, and a time_real
        // subscription then gets stamp_ns split up: 1500000000 becomes 1 s and 500000000 ns.
        if (s.time_update) {
            q.ev.queue = static_cast<unsigned char>(s.queue);
            q.ev.flags &= static_cast<unsigned char>(~(SND_SEQ_TIME_STAMP_MASK | SND_SEQ_TIME_MODE_MASK));
            if (s.time_real) {
                q.ev.flags |= SND_SEQ_TIME_STAMP_REAL;
                q.ev.time.time.tv_sec = static_cast<unsigned int>(stamp_ns / 1000000000);
                q.ev.time.time.tv_nsec = static_cast<unsigned int>(stamp_ns % 1000000000);
            }
        }
        to_inbox(s.dest.client, std::move(q));
    }
}

// The encoder stops at the first complete event, so a call delivers at most one: pass one message
// at a time. Bytes that complete no event deliver nothing. Each call has a fresh encoder, so no
// running status or partial message carries over.
void deliver(snd_seq_addr_t from, const std::vector<unsigned char>& bytes, int64_t stamp_ns)
{
    snd_midi_event_t* coder;
    snd_midi_event_new(1024, &coder);
    snd_seq_event_t ev{};
    long consumed = snd_midi_event_encode(coder, bytes.data(), static_cast<long>(bytes.size()), &ev);
    if (consumed > 0 && ev.type != SND_SEQ_EVENT_NONE)
        deliver_event(from, ev, stamp_ns);
    // Freed after the delivery because a system exclusive event points into the encoder's own
    // buffer until deliver_event has copied it.
    snd_midi_event_free(coder);
}

// Goes straight to the destination's inbox, with no subscription needed, and leaves the source as
// the caller set it. The input pool's limit applies as usual.
void send_to(snd_seq_addr_t dest, snd_seq_event_t ev)
{
    guard g(sim().lock);
    queued_event q = copy_event(ev);
    q.ev.dest = dest;
    to_inbox(dest.client, std::move(q));
}

size_t input_pending(int client)
{
    guard g(sim().lock);
    snd_seq_t* h = handle_of(client);
    return h ? h->input.size() : 0;
}

std::vector<sent_event> sent(int client)
{
    guard g(sim().lock);
    return sim().sent[client];
}

void clear_sent()
{
    guard g(sim().lock);
    sim().sent.clear();
}

size_t output_pending(int client)
{
    guard g(sim().lock);
    snd_seq_t* h = handle_of(client);
    return h ? h->output.size() : 0;
}

// Replays what the client sent to one address into a device buffer of the given size that empties
// at a steady rate, and reports which bytes fitted and how many were cut.
device_intake device_received(int client, snd_seq_addr_t dest, size_t buffer_bytes, int64_t bytes_per_s)
{
    guard g(sim().lock);
    // In time order, and in the order sent within one time, as the queue
    // delivers them.
    std::vector<const sent_event*> events;
    for (const auto& s : sim().sent[client])
        if (same(s.ev.dest, dest))
            events.push_back(&s);
    // An event whose time had already passed when it was drained goes out on acceptance. One
    // stamped 5 ms but accepted at 8 ms is due at 8 ms.
    auto due = [](const sent_event* s) { return std::max(s->time_ns, s->accepted_ns); };
    std::sort(events.begin(), events.end(), [&](const sent_event* a, const sent_event* b) {
        // The pointers lead into one vector, so comparing them gives the order of sending.
        // std::sort is not stable, and without this tie-break events of equal time could change
        // places.
        return due(a) != due(b) ? due(a) < due(b) : a < b;
    });
    // The buffer's fill in byte-nanoseconds, so that draining loses nothing
    // to rounding.
    constexpr int64_t ns = 1000000000;
    // One byte counts as 1000000000. A gap in nanoseconds times bytes per second has the same
    // unit: at 3125 bytes per second, 1 ms drains 1000000 * 3125, which is 3.125 bytes.
    const int64_t capacity = static_cast<int64_t>(buffer_bytes) * ns;
    int64_t fill = 0;
    int64_t at = events.empty() ? 0 : events.front()->time_ns;
    device_intake intake;
    if (!events.empty())
        at = due(events.front());
    for (const sent_event* s : events) {
        fill -= (due(s) - at) * bytes_per_s;
        // An empty buffer saves up no credit for a later burst.
        if (fill < 0)
            fill = 0;
        at = due(s);
        for (unsigned char byte : s->bytes) {
            // A byte needs a whole byte of room. No time passes within an event, so after the
            // first cut the rest of it is cut too: six bytes at once into an empty buffer of four
            // leave four in and two cut.
            if (capacity - fill < ns) {
                ++intake.cut;
                continue;
            }
            fill += ns;
            intake.bytes.push_back(byte);
            // The time the last byte entered the buffer, not the time it would leave it.
            intake.last_ns = at;
        }
    }
    return intake;
}

std::vector<subscription> subscriptions()
{
    guard g(sim().lock);
    return sim().subs;
}

// Adds a subscription without the checks of subscribe_locked: ports, rights and duplicates are not
// looked at, and injected errors do not apply.
void connect(snd_seq_addr_t sender, snd_seq_addr_t dest)
{
    guard g(sim().lock);
    sim().subs.push_back({sender, dest, 0, false, false});
}

// The value is returned by snd_seq_open as it is, so pass a negative errno; zero withdraws a
// failure that has not happened yet.
void fail_open(int error)
{
    guard g(sim().lock);
    sim().fail_open = error;
}

void after_subscribe(snd_seq_addr_t foreign, std::function<void()> hook)
{
    guard g(sim().lock);
    sim().after_subscribe.push_back({foreign, std::move(hook)});
}

void fail_subscribe(snd_seq_addr_t foreign, int error)
{
    guard g(sim().lock);
    sim().fail_subscribe.push_back({foreign, error});
}

void refuse_queue_timer(bool refuse)
{
    guard g(sim().lock);
    sim().refuse_timer = refuse;
}

// Applies to the setters of both the input and the output pool, which then return -EINVAL and keep
// the old sizes.
void refuse_client_pool(bool refuse)
{
    guard g(sim().lock);
    sim().refuse_pool = refuse;
}

// Makes the next read report an overflow without having to fill the pool. It counts as one refused
// event, just as to_inbox would count it.
void overflow_input(int client)
{
    guard g(sim().lock);
    if (snd_seq_t* h = handle_of(client)) {
        h->overflow = true;
        h->lost.refused += 1;
    }
}

input_loss input_lost(int client)
{
    guard g(sim().lock);
    snd_seq_t* h = handle_of(client);
    return h ? h->lost : input_loss{};
}

// Tells a test whether fail_thread_create has any effect in this build.
bool can_fail_thread_create()
{
#if defined(ALSA_SEQ_SIM_THREAD_HOOK)
    return true;
#else
    return false;
#endif
}

void fail_thread_create(int nth, int error)
{
#if defined(ALSA_SEQ_SIM_THREAD_HOOK)
    // The error is stored before the count, so a thread that sees the count finds the right error
    // with it.
    thread_fail_error = error;
    thread_fail_in = nth;
#else
    (void)nth;
    (void)error;
#endif
}

std::vector<std::string> misuse()
{
    guard g(sim().lock);
    return sim().misuse;
}

} // namespace alsa_seq_sim

// The library calls that reach the kernel, as the backend makes them.
extern "C" {

int snd_seq_open(snd_seq_t** handle, const char* name, int streams, int mode)
{
    sequencer& q = sim();
    guard g(q.lock);
    *handle = nullptr;
    if (q.fail_open) {
        int err = q.fail_open;
        q.fail_open = 0;
        return err;
    }
    if (std::strcmp(name, "hw") != 0 && std::strcmp(name, "default") != 0)
        return -ENOENT;
    // Noted as misuse, but the client is opened all the same.
    if (streams != SND_SEQ_OPEN_DUPLEX || mode != 0)
        q.misuse.push_back("open with other streams or mode than the backend's");
    auto* h = new _snd_seq;
    // Skips numbers that a test has given to its own clients. If it added 128, the first opening
    // gets 129. Numbers of closed clients are not handed out again before reset().
    while (q.clients.count(q.next_client))
        ++q.next_client;
    h->client = q.next_client++;
    q.clients[h->client].name = "Client-" + std::to_string(h->client);
    q.clients[h->client].handle = h;
    announce_locked(SND_SEQ_EVENT_CLIENT_START, address(h->client, 0));
    *handle = h;
    return 0;
}

int snd_seq_close(snd_seq_t* seq)
{
    sequencer& q = sim();
    guard g(q.lock);
    auto it = q.clients.find(seq->client);
    if (it != q.clients.end()) {
        // The numbers are collected first because remove_port_locked erases from the very map that
        // the loop would be walking.
        std::vector<int> ports;
        for (auto& [port, p] : it->second.ports)
            ports.push_back(port);
        for (int port : ports)
            remove_port_locked(address(seq->client, port));
        q.clients.erase(it);
        // Comes after the exit of each port, with the client already gone from the table, so a
        // listener that looks it up no longer finds it.
        announce_locked(SND_SEQ_EVENT_CLIENT_EXIT, address(seq->client, 0));
    }
    delete seq;
    return 0;
}

int snd_seq_nonblock(snd_seq_t* seq, int nonblock)
{
    guard g(sim().lock);
    seq->nonblock = nonblock != 0;
    return 0;
}

int snd_seq_client_id(snd_seq_t* seq)
{
    // Needs no lock: the number is set before snd_seq_open gives the handle out and does not
    // change afterwards.
    return seq->client;
}

int snd_seq_set_client_name(snd_seq_t* seq, const char* name)
{
    guard g(sim().lock);
    // The kernel keeps 63 characters of a client name.
    sim().clients[seq->client].name = std::string(name).substr(0, 63);
    return 0;
}

int snd_seq_create_simple_port(snd_seq_t* seq, const char* name, unsigned int caps,
                               unsigned int type)
{
    guard g(sim().lock);
    auto& ports = sim().clients[seq->client].ports;
    // Takes the lowest free number, so a port created after a removal can get the removed port's
    // address.
    int port = 0;
    while (ports.count(port))
        ++port;
    add_port_locked(seq->client, port, name, caps, type);
    return port;
}

int snd_seq_alloc_queue(snd_seq_t* seq)
{
    guard g(sim().lock);
    seq->queue = sim().next_queue++;
    return seq->queue;
}

// Places the control event in the output buffer, addressed to the system timer port. A start
// therefore takes effect when snd_seq_drain_output reaches it, not here.
int snd_seq_control_queue(snd_seq_t* seq, int q, int type, int value, snd_seq_event_t* ev)
{
    guard g(sim().lock);
    if (ev)
        sim().misuse.push_back("queue control with an event template");
    snd_seq_event_t c{};
    c.type = static_cast<snd_seq_event_type_t>(type);
    c.queue = SND_SEQ_QUEUE_DIRECT;
    c.source = address(seq->client, 0);
    c.dest = address(SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_TIMER);
    c.data.queue.queue = static_cast<unsigned char>(q);
    c.data.queue.param.value = value;
    seq->output.push_back({c, {}});
    return 0;
}

int snd_seq_get_queue_timer(snd_seq_t* seq, int q, snd_seq_queue_timer_t* timer)
{
    guard g(sim().lock);
    if (q != seq->queue)
        return -EINVAL;
    snd_timer_id_t* id;
    snd_timer_id_alloca(&id);
    snd_timer_id_set_class(id, seq->timer.timer_class);
    snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
    snd_timer_id_set_card(id, -1);
    snd_timer_id_set_device(id, seq->timer.device);
    snd_timer_id_set_subdevice(id, 0);
    snd_seq_queue_timer_set_type(timer, static_cast<snd_seq_queue_timer_type_t>(seq->timer.type));
    snd_seq_queue_timer_set_id(timer, id);
    snd_seq_queue_timer_set_resolution(timer, seq->timer.resolution);
    return 0;
}

int snd_seq_set_queue_timer(snd_seq_t* seq, int q, snd_seq_queue_timer_t* timer)
{
    guard g(sim().lock);
    if (q != seq->queue)
        return -EINVAL;
    // Recorded as misuse, yet the new timer is still taken unless the test refuses it.
    if (seq->queue_running)
        sim().misuse.push_back("queue timer changed while the queue runs");
    if (sim().refuse_timer)
        return -EPERM;
    // The library returns a const pointer, but its getters for the id take a non-const one;
    // nothing is written through it.
    auto* id = const_cast<snd_timer_id_t*>(snd_seq_queue_timer_get_id(timer));
    seq->timer = {snd_seq_queue_timer_get_type(timer), snd_timer_id_get_class(id),
                  snd_timer_id_get_device(id), snd_seq_queue_timer_get_resolution(timer)};
    return 0;
}

int snd_seq_set_client_pool_input(snd_seq_t* seq, size_t size)
{
    guard g(sim().lock);
    if (sim().refuse_pool || size > 2000)
        return -EINVAL;
    seq->pool_input = static_cast<int>(size);
    return 0;
}

int snd_seq_set_client_pool_output(snd_seq_t* seq, size_t size)
{
    guard g(sim().lock);
    if (sim().refuse_pool || size > 2000)
        return -EINVAL;
    seq->pool_output = static_cast<int>(size);
    return 0;
}

int snd_seq_get_client_pool(snd_seq_t* seq, snd_seq_client_pool_t* info)
{
    guard g(sim().lock);
    snd_seq_client_pool_set_input_pool(info, static_cast<size_t>(seq->pool_input));
    snd_seq_client_pool_set_output_pool(info, static_cast<size_t>(seq->pool_output));
    // The library offers no setter for the free input cells; its record is
    // the kernel's struct snd_seq_client_pool, whose sixth int they are.
    const int input_free = seq->pool_input - cells_waiting(seq);
    // With four-byte ints the field starts at byte 20. The library's getter reads it back at once,
    // and a mismatch is recorded as misuse instead of leaving a wrong number unnoticed. With a
    // pool of 200, a waiting note and a message of 29 data bytes leave 200 - 1 - 3 = 196.
    std::memcpy(reinterpret_cast<char*>(info) + 5 * sizeof(int), &input_free, sizeof input_free);
    if (snd_seq_client_pool_get_input_free(info) != static_cast<size_t>(input_free))
        sim().misuse.push_back("the simulation does not know the pool record's layout");
    return 0;
}

int snd_seq_set_input_buffer_size(snd_seq_t* seq, size_t size)
{
    guard g(sim().lock);
    if (size < sizeof(snd_seq_event_t))
        return -EINVAL;
    seq->input_buffer = size;
    return 0;
}

size_t snd_seq_get_input_buffer_size(snd_seq_t* seq)
{
    guard g(sim().lock);
    return seq->input_buffer;
}

int snd_seq_set_output_buffer_size(snd_seq_t* seq, size_t size)
{
    guard g(sim().lock);
    if (size < sizeof(snd_seq_event_t))
        return -EINVAL;
    seq->output_buffer = size;
    return 0;
}

size_t snd_seq_get_output_buffer_size(snd_seq_t* seq)
{
    guard g(sim().lock);
    return seq->output_buffer;
}

// The one subscribing call that runs the hooks of after_subscribe; snd_seq_connect_from and
// snd_seq_connect_to do not.
int snd_seq_subscribe_port(snd_seq_t* seq, snd_seq_port_subscribe_t* sub)
{
    alsa_seq_sim::subscription s{*snd_seq_port_subscribe_get_sender(sub),
                                 *snd_seq_port_subscribe_get_dest(sub),
                                 snd_seq_port_subscribe_get_queue(sub),
                                 snd_seq_port_subscribe_get_time_update(sub) != 0,
                                 snd_seq_port_subscribe_get_time_real(sub) != 0};
    std::function<void()> hook;
    int result;
    {
        guard g(sim().lock);
        result = subscribe_locked(seq->client, s);
        auto& hooks = sim().after_subscribe;
        // Takes the first hook that matches and leaves others for later calls. It is moved out
        // before its entry is erased, and a failed subscription uses up none.
        for (auto it = hooks.begin(); result == 0 && it != hooks.end(); ++it)
            if (same(it->first, s.sender) || same(it->first, s.dest)) {
                hook = std::move(it->second);
                hooks.erase(it);
                break;
            }
    }
    // Runs with this call's lock released but before the backend sees the result. The hook can
    // thus change the simulation, even from another thread, in the moment between the subscription
    // and whatever the backend does next.
    if (hook)
        hook();
    return result;
}

int snd_seq_unsubscribe_port(snd_seq_t* seq, snd_seq_port_subscribe_t* sub)
{
    guard g(sim().lock);
    (void)seq;
    auto& subs = sim().subs;
    snd_seq_addr_t sender = *snd_seq_port_subscribe_get_sender(sub);
    snd_seq_addr_t dest = *snd_seq_port_subscribe_get_dest(sub);
    auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& s) {
        return same(s.sender, sender) && same(s.dest, dest);
    });
    if (it == subs.end())
        return -ENOENT;
    subs.erase(it);
    return 0;
}

int snd_seq_connect_from(snd_seq_t* seq, int my_port, int src_client, int src_port)
{
    guard g(sim().lock);
    // Queue 0 with both time flags off: deliver_event leaves the stamps of such a subscription's
    // events untouched.
    return subscribe_locked(seq->client, {address(src_client, src_port),
                                          address(seq->client, my_port), 0, false, false});
}

int snd_seq_connect_to(snd_seq_t* seq, int my_port, int dest_client, int dest_port)
{
    guard g(sim().lock);
    return subscribe_locked(seq->client, {address(seq->client, my_port),
                                          address(dest_client, dest_port), 0, false, false});
}

int snd_seq_disconnect_from(snd_seq_t* seq, int my_port, int src_client, int src_port)
{
    guard g(sim().lock);
    auto& subs = sim().subs;
    snd_seq_addr_t sender = address(src_client, src_port);
    snd_seq_addr_t dest = address(seq->client, my_port);
    auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& s) {
        return same(s.sender, sender) && same(s.dest, dest);
    });
    if (it == subs.end())
        return -ENOENT;
    subs.erase(it);
    return 0;
}

// Also takes back a pending overflow, so the next read does not report -ENOSPC. Events dropped
// here are not counted in lost.
int snd_seq_drop_input(snd_seq_t* seq)
{
    guard g(sim().lock);
    seq->input.clear();
    seq->overflow = false;
    return 0;
}

int snd_seq_query_next_client(snd_seq_t*, snd_seq_client_info_t* info)
{
    guard g(sim().lock);
    // Looks for a number strictly above the one in the record. A walk starts at -1 to include
    // client 0 and ends with -ENOENT.
    auto it = sim().clients.upper_bound(snd_seq_client_info_get_client(info));
    if (it == sim().clients.end())
        return -ENOENT;
    snd_seq_client_info_set_client(info, it->first);
    snd_seq_client_info_set_name(info, it->second.name.c_str());
    set_card(info, it->second.card);
    return 0;
}

int snd_seq_get_any_client_info(snd_seq_t*, int client, snd_seq_client_info_t* info)
{
    guard g(sim().lock);
    auto c = sim().clients.find(client);
    if (c == sim().clients.end())
        return -ENOENT;
    snd_seq_client_info_set_client(info, client);
    snd_seq_client_info_set_name(info, c->second.name.c_str());
    set_card(info, c->second.card);
    return 0;
}

int snd_seq_query_next_port(snd_seq_t*, snd_seq_port_info_t* info)
{
    guard g(sim().lock);
    auto c = sim().clients.find(snd_seq_port_info_get_client(info));
    // An unknown client gives -ENXIO, which keeps it apart from the -ENOENT that ends the walk
    // over the ports of a known one.
    if (c == sim().clients.end())
        return -ENXIO;
    // As the kernel: the port number is a byte, so the -1 that starts a walk
    // is 255, and the next one searched is 255 + 1 = 0.
    auto p = c->second.ports.lower_bound(static_cast<unsigned char>(snd_seq_port_info_get_port(info) + 1));
    if (p == c->second.ports.end())
        return -ENOENT;
    snd_seq_port_info_set_port(info, p->first);
    snd_seq_port_info_set_name(info, p->second.name.c_str());
    snd_seq_port_info_set_capability(info, p->second.caps);
    snd_seq_port_info_set_type(info, p->second.type);
    return 0;
}

int snd_seq_get_any_port_info(snd_seq_t*, int client, int port, snd_seq_port_info_t* info)
{
    guard g(sim().lock);
    auto c = sim().clients.find(client);
    if (c == sim().clients.end())
        return -ENXIO;
    auto p = c->second.ports.find(port);
    if (p == c->second.ports.end())
        return -ENOENT;
    snd_seq_port_info_set_client(info, client);
    snd_seq_port_info_set_port(info, port);
    snd_seq_port_info_set_name(info, p->second.name.c_str());
    snd_seq_port_info_set_capability(info, p->second.caps);
    snd_seq_port_info_set_type(info, p->second.type);
    return 0;
}

int snd_seq_get_queue_status(snd_seq_t* seq, int q, snd_seq_queue_status_t* status)
{
    guard g(sim().lock);
    if (q != seq->queue)
        return -EINVAL;
    // The library offers no setters for a status record; the accessor's
    // pointer leads into the record itself.
    auto* t = const_cast<snd_seq_real_time_t*>(snd_seq_queue_status_get_real_time(status));
    // A queue that has not started shows zero, whatever time the test has set. Just the real time
    // of the record is filled in, not its tick time.
    int64_t now = seq->queue_running ? sim().queue_time : 0;
    t->tv_sec = static_cast<unsigned int>(now / 1000000000);
    t->tv_nsec = static_cast<unsigned int>(now % 1000000000);
    return 0;
}

int snd_seq_event_input(snd_seq_t* seq, snd_seq_event_t** ev)
{
    guard g(sim().lock);
    *ev = nullptr;
    // Checked before the inbox, so the loss is reported once and ahead of any event. The inbox is
    // emptied with it, and a second read finds either newer events or nothing.
    if (seq->overflow) {
        seq->overflow = false;
        seq->lost.thrown_away += seq->input.size();
        seq->input.clear();
        return -ENOSPC;
    }
    if (seq->input.empty()) {
        // A real blocking read would wait here. The simulation records the mistake and returns, so
        // that the test does not hang.
        if (!seq->nonblock)
            sim().misuse.push_back("blocking read with nothing waiting");
        return -EAGAIN;
    }
    // The kernel hands out whole events only: one that does not fit into
    // the library's input buffer stays where it is, and every read finds
    // nothing it could take.
    if (sizeof(snd_seq_event_t) + seq->input.front().ext.size() > seq->input_buffer)
        return -EAGAIN;
    seq->current = std::move(seq->input.front());
    seq->input.pop_front();
    // Set once the event is in its final place, so that the pointer leads to the data that current
    // now owns.
    if (is_variable(seq->current.ev))
        seq->current.ev.data.ext.ptr = seq->current.ext.data();
    *ev = &seq->current.ev;
    return 1;
}

// The simulation hands events straight from the kernel's side: the
// library's input buffer is always empty.
int snd_seq_event_input_pending(snd_seq_t*, int)
{
    return 0;
}

int snd_seq_event_output_buffer(snd_seq_t* seq, snd_seq_event_t* ev)
{
    guard g(sim().lock);
    // As the library: an event must be smaller than the whole buffer, and
    // waits for a drain while the buffer lacks room for it.
    size_t len = sizeof(snd_seq_event_t) + (is_variable(*ev) ? ev->data.ext.len : 0);
    if (len >= seq->output_buffer)
        return -EINVAL;
    // Nothing is copied when the event does not fit; the caller drains and offers it again. With
    // 28-byte records, 16384 bytes hold 585 plain events (16380 bytes), and the next one gets
    // -EAGAIN.
    if (seq->output_buffer - seq->output_used < len)
        return -EAGAIN;
    seq->output_used += len;
    queued_event q = copy_event(*ev);
    // The client part of the source is filled in here; the port stays as the caller set it.
    q.ev.source.client = static_cast<unsigned char>(seq->client);
    seq->output.push_back(std::move(q));
    return static_cast<int>(seq->output.size());
}

int snd_seq_event_output(snd_seq_t* seq, snd_seq_event_t* ev)
{
    guard g(sim().lock);
    queued_event q = copy_event(*ev);
    q.ev.source.client = static_cast<unsigned char>(seq->client);
    seq->output.push_back(std::move(q));
    return static_cast<int>(seq->output.size());
}

// Only what the backend asks for: the events toward one address on its
// queue, from the library's buffer and those the queue has not delivered
// yet (scheduled after the queue's clock).
int snd_seq_remove_events(snd_seq_t* seq, snd_seq_remove_events_t* info)
{
    sequencer& q = sim();
    guard g(q.lock);
    const unsigned int mode = snd_seq_remove_events_get_condition(info);
    // The condition must match exactly. Any further flag or another queue is recorded as misuse
    // and removes nothing.
    if (mode != (SND_SEQ_REMOVE_OUTPUT | SND_SEQ_REMOVE_DEST) ||
        snd_seq_remove_events_get_queue(info) != seq->queue) {
        q.misuse.push_back("snd_seq_remove_events: other conditions than the output toward one address");
        return -EINVAL;
    }
    const snd_seq_addr_t dest = *snd_seq_remove_events_get_dest(info);
    std::erase_if(seq->output, [&](const queued_event& e) {
        if (!same(e.ev.dest, dest))
            return false;
        // Keeps the byte count in step with the buffer, by the same measure that
        // snd_seq_event_output_buffer added.
        seq->output_used -= sizeof(snd_seq_event_t) + (is_variable(e.ev) ? e.ext.size() : 0);
        return true;
    });
    // An event with a time up to the clock counts as delivered and stays in the record: at clock
    // 100, one for 100 remains and one for 101 goes.
    std::erase_if(q.sent[seq->client],
                  [&](const alsa_seq_sim::sent_event& e) { return same(e.ev.dest, dest) && e.time_ns > q.queue_time; });
    // Gives the removed events their cells back. An entry already due may go as well, which
    // changes nothing, since the next drain would free it.
    std::erase_if(seq->pool, [&](const _snd_seq::pool_entry& e) { return same(e.dest, dest); });
    return 0;
}

int snd_seq_event_output_pending(snd_seq_t* seq)
{
    guard g(sim().lock);
    return static_cast<int>(seq->output_used);
}

int snd_seq_drain_output(snd_seq_t* seq)
{
    sequencer& q = sim();
    guard g(q.lock);
    // As the kernel: events that the queue has delivered give their cells
    // back; an event takes one cell, its data one more per cell's size or
    // part of it. Without cells for the next event the drain stops there
    // (a non-blocking client gets -EAGAIN), and it and all behind it stay
    // in the library's buffer.
    std::erase_if(seq->pool, [&](const _snd_seq::pool_entry& e) { return e.due_ns <= q.queue_time; });
    size_t in_use = 0;
    for (const auto& e : seq->pool)
        in_use += e.cells;
    size_t moved = 0;
    int result = 0;
    for (auto& out : seq->output) {
        const snd_seq_event_t& ev = out.ev;
        const size_t cells = 1 + (out.ext.size() + sizeof(snd_seq_event_t) - 1) / sizeof(snd_seq_event_t);
        // Events moved earlier in this call count too. With a pool of 500 and 499 cells in use, a
        // plain event passes and the one after it stops the drain, so -EAGAIN does not mean that
        // nothing was moved.
        if (in_use + cells > static_cast<size_t>(seq->pool_output)) {
            result = -EAGAIN;
            break;
        }
        ++moved;
        // Queue control acts at once and counts as moved, but it takes up no cells afterwards and
        // does not show in sent().
        if (same(ev.dest, address(SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_TIMER))) {
            if (ev.type == SND_SEQ_EVENT_START && ev.data.queue.queue == seq->queue)
                seq->queue_running = true;
            continue;
        }
        // The clock at the drain is kept as the time of acceptance, which device_received needs
        // for events that come too late.
        alsa_seq_sim::sent_event s{ev, 0, {}, q.queue_time};
        if (is_variable(ev))
            s.ev.data.ext.ptr = out.ext.data();
        s.time_ns = static_cast<int64_t>(ev.time.time.tv_sec) * 1000000000 + ev.time.time.tv_nsec;
        if (is_variable(ev)) {
            s.bytes = out.ext;
        } else {
            unsigned char bytes[64];
            // Forgets the running status of the message before. Otherwise a second note on the
            // same channel would come out without its status byte.
            snd_midi_event_reset_decode(q.decoder);
            long n = snd_midi_event_decode(q.decoder, bytes, sizeof bytes, &s.ev);
            // An event that has no MIDI form is still recorded, with its bytes left empty.
            if (n > 0)
                s.bytes.assign(bytes, bytes + n);
        }
        // The data is in s.bytes by now, and the buffer it came from goes when the drained events
        // are erased below.
        s.ev.data.ext.ptr = nullptr;
        // Just events that lie in the future hold cells. One due now or earlier passes straight
        // through, though it still needed room in the check above.
        if (s.time_ns > q.queue_time) {
            seq->pool.push_back({s.time_ns, cells, ev.dest});
            in_use += cells;
        }
        q.sent[seq->client].push_back(std::move(s));
    }
    // Removes exactly the events that the loop accepted, control events included. Those left keep
    // their order for the next drain.
    seq->output.erase(seq->output.begin(), seq->output.begin() + static_cast<long>(moved));
    seq->output_used = 0;
    for (const auto& out : seq->output)
        seq->output_used += sizeof(snd_seq_event_t) + (is_variable(out.ev) ? out.ext.size() : 0);
    return result;
}

#if defined(ALSA_SEQ_SIM_THREAD_HOOK)
// Thread creation with an injectable failure, for the backend's port thread
// (a plain thread, not one made through JACK).
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                   void* arg)
{
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // Looks up the next definition after this one, the thread library's own; calling
    // pthread_create by name here would come back to this function.
    static create_fn real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    int n = thread_fail_in.load();
    // With a count of 2 the first creation takes it to 1 and goes through, and the second takes it
    // to 0 and fails. If two threads both see 1, just one of them gets 1 back from the subtraction
    // and fails; the other leaves the count at -1, which later calls treat as off.
    if (n > 0 && thread_fail_in.fetch_sub(1) == 1)
        return thread_fail_error.load();
    return real(thread, attr, routine, arg);
}
#endif

} // extern "C"
