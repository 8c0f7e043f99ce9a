// The JACK server simulation behind jack_sim.h. The calls that the process
// thread makes (buffers, MIDI events, the clock) take no lock and allocate
// nothing, so they pass RealtimeSanitizer like the real library's; the
// registry calls of the backends' own threads take a mutex.
#include "jack_sim.h"

#include <jack/metadata.h>
#include <jack/thread.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <regex>
#include <thread>
#include <time.h>

// The one instance lives in the server object, so every jack_client_t* here points to the same
// callbacks. These fields are plain, with no lock or atomics: a test must not drive callbacks
// through run_cycle, freewheel, latency or shutdown while another thread still registers them.
struct _jack_client {
    JackProcessCallback process = nullptr;
    void* process_arg = nullptr;
    JackFreewheelCallback freewheel = nullptr;
    void* freewheel_arg = nullptr;
    JackShutdownCallback shutdown = nullptr;
    void* shutdown_arg = nullptr;
    JackLatencyCallback latency = nullptr;
    void* latency_arg = nullptr;
};

namespace {

// Both limits size fixed arrays inside each port, which is what lets an event be written without
// allocating.
constexpr size_t max_events = 1024;
constexpr size_t max_data = 65536;

// Events are appended: each slot records where its bytes start in data, and used is the next free
// place. After events of 3 and 2 bytes the offsets are 0 and 3, and used is 5. The writes rely on
// used <= capacity <= max_data.
struct midi_buffer {
    // Stays 0 until jack_port_get_buffer or put_event sets it; until then every write is refused,
    // because no time lies below 0.
    jack_nframes_t nframes = 0;
    bool is_input = false;
    size_t capacity = 4096;
    size_t used = 0;
    uint32_t count = 0;
    struct slot {
        jack_nframes_t time;
        size_t size;
        size_t offset;
    } slots[max_events];
    unsigned char data[max_data];
};

// The order must match misuse_text, which is indexed by kind. misuse_kinds has to stay last, since
// it sizes that table and the counters.
enum misuse_kind {
    unregistered_buffer,
    wrong_nframes,
    cleared_input,
    server_call_in_notification,
    requests_at_once,
    metadata_at_close,
    misuse_kinds
};
const char* const misuse_text[misuse_kinds] = {
    "buffer of an unregistered port",
    "buffer requested with a frame count other than the cycle's",
    "input port buffer cleared",
    "port registered or unregistered, or its metadata changed, from a notification callback",
    "two threads asked the server at once (one request socket, no lock in the library)",
    "client closed while its ports still had metadata (the server blocks announcing the removals)",
};

constexpr const char* own_client_name = "tidegate";

// Set while a notification callback (freewheel, latency) runs on this thread.
thread_local bool in_notification = false;

} // namespace

// Holds the client's own ports and the foreign ones alike. The pointers handed out refer to these
// objects directly and stay valid until reset frees them.
struct _jack_port {
    // The default makes a new port the client's own; add_foreign_port overwrites it.
    std::string client_name = own_client_name;
    std::string short_name;
    std::string type;
    unsigned long flags = 0;
    // Atomic because jack_port_get_buffer reads it on the process thread without the lock.
    std::atomic<bool> registered{true};
    std::vector<std::string> aliases;
    std::map<std::string, std::string> properties;
    jack_uuid_t uuid = 0;
    // Indexed by jack_latency_callback_mode_t.
    jack_latency_range_t latency[2] = {};
    midi_buffer buffer;

    bool own() const { return client_name == own_client_name; }
    std::string full_name() const { return client_name + ":" + short_name; }
};

namespace {

// State is split by who touches it: the atomics serve calls that take no lock, while the mutex
// guards the port list, aliases, properties, latency ranges, thread records, injected faults and
// the capacity for new ports.
struct server {
    _jack_client client;
    std::atomic<jack_nframes_t> sample_rate{48000};
    std::atomic<jack_nframes_t> buffer_size{256};
    std::atomic<jack_nframes_t> cycle_start{0};
    std::atomic<jack_nframes_t> frame_now{0};
    // set_frame_readings: what jack_frame_time() gives first.
    std::atomic<jack_nframes_t> readings[8];
    std::atomic<int> reading_count{0};
    std::atomic<int> reading_next{0};
    std::atomic<bool> realtime{false};
    // The running clock (run_clock); set before the threads that read it.
    std::atomic<bool> clock_runs{false};
    std::atomic<jack_nframes_t> clock_frame{0};
    std::atomic<int64_t> clock_monotonic_ns{0};
    std::atomic<int64_t> jack_minus_monotonic_us{0};
    // Copied into a port when it is registered; ports that exist already keep the value they got.
    size_t capacity = 4096;

    std::mutex lock;
    // Unregistered ports stay allocated until reset, so a late use of one is
    // reported as misuse instead of crashing the test.
    std::vector<std::unique_ptr<_jack_port>> ports;
    std::function<bool(const std::string&)> refuse;
    std::vector<jack_sim::thread_record> threads;
    // Countdown to the injected failure of jack_client_create_thread; 0 means that none is
    // pending.
    int fail_in = 0;
    int fail_error = 0;

    // live and requests are balances that go up and down with running threads and open requests,
    // so reset leaves them alone; zeroing one in mid-flight would make it negative later.
    std::atomic<int> live{0};
    std::atomic<int> requests{0};
    std::atomic<int> requests_made{0};
    std::atomic<int> misuse[misuse_kinds]{};
    // Events that a buffer refused for want of room (full_refusals).
    std::atomic<int> full_refusals{0};
};

server& sim()
{
    // Allocated once and never deleted, so a thread or static destructor that runs late in the
    // process still finds it.
    static server* s = new server;
    return *s;
}

void note(misuse_kind kind)
{
    sim().misuse[kind].fetch_add(1, std::memory_order_relaxed);
}

// One request to the server, over the client's one socket: the real library
// neither locks it nor tells replies apart, so two requests at once are
// misuse. A request takes a round trip, during which another thread's
// request would overlap it.
struct server_request {
    // fetch_add returns the earlier value: the first request sees 0, and one that overlaps it sees
    // 1 and is noted. Callers must create this object before they take the simulation's lock;
    // otherwise the second thread would wait at the mutex and the overlap would never show.
    server_request()
    {
        sim().requests_made.fetch_add(1);
        if (sim().requests.fetch_add(1) != 0)
            note(requests_at_once);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~server_request() { sim().requests.fetch_sub(1); }
    server_request(const server_request&) = delete;
    server_request& operator=(const server_request&) = delete;
};

// C++ division rounds toward zero, which would round times before the reference point up. Here -1
// / 1000000000 gives -1 instead of 0. b must not be 0.
int64_t floor_div(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Frames from (frame, at_ns) to ns on the monotonic clock, truncated.
jack_nframes_t frames_from(jack_nframes_t frame, int64_t at_ns, int64_t ns)
{
    // At 48000 Hz, 1.5 ms after at_ns adds 72 frames, and 10 µs before it is -0.48 frames, which
    // floors to -1. The cast wraps modulo 2^32 as the frame counter does. The product must fit in
    // 64 bits, which at 48000 Hz allows a distance of about 53 hours.
    return frame + static_cast<jack_nframes_t>(floor_div((ns - at_ns) * int64_t(sim().sample_rate), 1000000000));
}

midi_buffer* as_buffer(void* port_buffer)
{
    return static_cast<midi_buffer*>(port_buffer);
}

// Lives on the heap because jack_client_create_thread may return before the new thread has read
// it; run_thread takes ownership.
struct thread_start {
    void* (*routine)(void*);
    void* arg;
};

// Copies and frees the start record before running the routine, so a long-running thread does not
// hold on to it. The live count falls only after the routine has returned.
void* run_thread(void* p)
{
    thread_start start = *static_cast<thread_start*>(p);
    delete static_cast<thread_start*>(p);
    void* result = start.routine(start.arg);
    sim().live.fetch_sub(1);
    return result;
}

} // namespace

namespace jack_sim {

// Frees every port, so all jack_port_t pointers obtained earlier become invalid, and drops the
// registered callbacks. The backend's threads should have ended before this, since the
// process-side calls do not take the lock held here.
void reset(jack_nframes_t sample_rate, jack_nframes_t buffer_size)
{
    server& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    s.client = _jack_client{};
    s.sample_rate = sample_rate;
    s.buffer_size = buffer_size;
    s.cycle_start = 0;
    s.frame_now = 0;
    s.reading_count = 0;
    s.reading_next = 0;
    s.realtime = false;
    s.clock_runs = false;
    s.jack_minus_monotonic_us = 0;
    s.capacity = 4096;
    s.ports.clear();
    s.refuse = nullptr;
    s.threads.clear();
    s.fail_in = 0;
    s.fail_error = 0;
    for (auto& m : s.misuse)
        m = 0;
    s.requests_made = 0;
    s.full_refusals = 0;
}

// The total since reset, not the number of requests under way.
int requests()
{
    return sim().requests_made.load();
}

int full_refusals()
{
    return sim().full_refusals.load();
}

jack_client_t* client()
{
    return &sim().client;
}

// Also sets the buffer size, so every jack_port_get_buffer call in the cycle has to ask for
// exactly nframes or it is noted as misuse.
void set_cycle(jack_nframes_t cycle_start, jack_nframes_t nframes, jack_nframes_t frame_now)
{
    sim().cycle_start = cycle_start;
    sim().buffer_size = nframes;
    sim().frame_now = frame_now;
}

void set_frame_time(jack_nframes_t frame_now)
{
    sim().frame_now = frame_now;
}

// Only the first eight readings are kept. jack_frame_time hands them out one per call and then
// falls back to frame_now; a running clock takes precedence over both.
void set_frame_readings(std::initializer_list<jack_nframes_t> readings)
{
    server& s = sim();
    int n = 0;
    for (jack_nframes_t r : readings)
        if (n < 8)
            s.readings[n++] = r;
    s.reading_next = 0;
    s.reading_count = n;
}

int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void run_clock(jack_nframes_t frame, int64_t monotonic_ns, int64_t jack_minus_monotonic_us)
{
    server& s = sim();
    s.clock_frame = frame;
    s.clock_monotonic_ns = monotonic_ns;
    s.jack_minus_monotonic_us = jack_minus_monotonic_us;
    // Stored last, so a thread that sees the clock running also sees the frame and time it is
    // anchored to.
    s.clock_runs = true;
}

// With the clock anchored at frame 1000 and a rate of 48000 Hz, a time 2 ms after the anchor gives
// frame 1096.
jack_nframes_t frame_at(int64_t monotonic_ns)
{
    return frames_from(sim().clock_frame, sim().clock_monotonic_ns, monotonic_ns);
}

// Runs the process callback on the calling thread and passes on its result, or 0 if none is
// registered. Port buffers are not emptied between cycles: events stay until clear or
// jack_midi_clear_buffer removes them.
int run_cycle(jack_nframes_t cycle_start, jack_nframes_t nframes, jack_nframes_t frame_now)
{
    set_cycle(cycle_start, nframes, frame_now);
    _jack_client& c = sim().client;
    return c.process ? c.process(nframes, c.process_arg) : 0;
}

void freewheel(bool starting)
{
    _jack_client& c = sim().client;
    // The flag belongs to this thread alone, so registry calls made inside the callback are noted
    // while those of other threads are still accepted.
    in_notification = true;
    if (c.freewheel)
        c.freewheel(starting ? 1 : 0, c.freewheel_arg);
    in_notification = false;
}

// Does not mark the thread as being in a notification, so registry calls from this callback are
// not noted as misuse.
void shutdown()
{
    _jack_client& c = sim().client;
    if (c.shutdown)
        c.shutdown(c.shutdown_arg);
}

// No lock is held during the callback, because it may call jack_port_get_latency_range and
// jack_port_set_latency_range, which take the mutex themselves.
void latency(jack_latency_callback_mode_t mode)
{
    _jack_client& c = sim().client;
    in_notification = true;
    if (c.latency)
        c.latency(mode, c.latency_arg);
    in_notification = false;
}

jack_latency_range_t latency_range(jack_port_t* port, jack_latency_callback_mode_t mode)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    return port->latency[mode];
}

// Skips unregistered ports, so once a name has been released and registered again, this returns
// the new port and not the old one that is still allocated.
jack_port_t* find(const std::string& short_name)
{
    server& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& p : s.ports)
        if (p->registered && p->own() && p->short_name == short_name)
            return p.get();
    return nullptr;
}

std::vector<std::string> port_names()
{
    server& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<std::string> names;
    for (auto& p : s.ports)
        if (p->registered && p->own())
            names.push_back(p->short_name);
    return names;
}

// Bypasses the server's rules: no request is counted and no name is checked or refused. The buffer
// keeps its default capacity of 4096 whatever set_buffer_capacity said.
jack_port_t* add_foreign_port(const std::string& client_name, const std::string& short_name,
                              const char* port_type, unsigned long flags)
{
    server& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    auto port = std::make_unique<_jack_port>();
    port->client_name = client_name;
    port->short_name = short_name;
    port->type = port_type;
    port->flags = flags;
    port->uuid = s.ports.size() + 1;
    s.ports.push_back(std::move(port));
    return s.ports.back().get();
}

unsigned long flags(jack_port_t* port)
{
    return port->flags;
}

std::string type(jack_port_t* port)
{
    return port->type;
}

std::vector<std::string> aliases(jack_port_t* port)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    return port->aliases;
}

std::map<std::string, std::string> properties(jack_port_t* port)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    return port->properties;
}

// Copies the bytes out, so the result survives the next clear. It takes no lock and must not run
// while a cycle writes to this port.
std::vector<event> events(jack_port_t* port)
{
    std::vector<event> out;
    const midi_buffer& b = port->buffer;
    for (uint32_t i = 0; i < b.count; ++i) {
        const auto& slot = b.slots[i];
        out.push_back({slot.time, {b.data + slot.offset, b.data + slot.offset + slot.size}});
    }
    return out;
}

int put_event(jack_port_t* port, jack_nframes_t time, const std::vector<unsigned char>& bytes)
{
    // The backend may not have asked for this buffer yet, and without a cycle length the write
    // below would refuse every event.
    port->buffer.nframes = sim().buffer_size;
    return jack_midi_event_write(&port->buffer, time, bytes.data(), bytes.size());
}

// Empties an input port's buffer between cycles without the misuse note that
// jack_midi_clear_buffer would leave.
void clear(jack_port_t* port)
{
    port->buffer.count = 0;
    port->buffer.used = 0;
}

void set_buffer_capacity(size_t bytes)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    // The clamp keeps every offset inside the data array, since the event writes check against the
    // capacity alone.
    sim().capacity = bytes < max_data ? bytes : max_data;
}

// The predicate runs inside jack_port_register with the simulation's lock held, so it must not
// call anything that takes that lock, such as find or port_names.
void refuse_port_names(std::function<bool(const std::string&)> refuse)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    sim().refuse = std::move(refuse);
}

// With nth 2 the next creation succeeds and the one after it returns error; 0 disarms the fault.
void fail_thread_create(int nth, int error)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    sim().fail_in = nth;
    sim().fail_error = error;
}

void set_realtime(bool realtime)
{
    sim().realtime = realtime;
}

std::vector<thread_record> threads_created()
{
    std::lock_guard<std::mutex> guard(sim().lock);
    return sim().threads;
}

int live_threads()
{
    return sim().live.load();
}

// Lists each kind once, however often it happened, in the order of the enum.
std::vector<std::string> misuse()
{
    std::vector<std::string> out;
    for (int k = 0; k < misuse_kinds; ++k)
        if (sim().misuse[k].load())
            out.push_back(misuse_text[k]);
    return out;
}

} // namespace jack_sim

// The library calls, as the backends and the host make them.
extern "C" {

// Name and options are ignored and the same client comes back every time, with whatever callbacks
// it already has. Opening is not counted as a request.
jack_client_t* jack_client_open(const char*, jack_options_t, jack_status_t* status, ...)
{
    if (status)
        *status = static_cast<jack_status_t>(0);
    return &sim().client;
}

jack_client_t* jack_client_new(const char*)
{
    return &sim().client;
}

int jack_client_close(jack_client_t*)
{
    // One request takes every port of the client away, with its aliases
    // and its metadata. JACK 1.9.21 announces each metadata removal to
    // every client, the closing one included, which no longer reads its
    // notifications: past a few dozen the socket is full and the server
    // blocks for good (seen with 100 ports of one property each). So
    // metadata left to the close is misuse.
    server_request request;
    std::lock_guard<std::mutex> guard(sim().lock);
    for (auto& port : sim().ports)
        if (port->registered) {
            // The port object itself stays in the list, so a pointer still held by the backend can
            // be used and a late buffer request is noted.
            port->registered = false;
            port->aliases.clear();
            if (!port->properties.empty())
                note(metadata_at_close);
            port->properties.clear();
        }
    return 0;
}

// Costs a request but starts nothing: the process callback runs only when a test calls run_cycle.
int jack_activate(jack_client_t*)
{
    server_request request;
    return 0;
}

int jack_deactivate(jack_client_t*)
{
    server_request request;
    return 0;
}

char* jack_get_client_name(jack_client_t*)
{
    // Must agree with own_client_name, by which ports are recognised as the client's own.
    static char name[] = "tidegate";
    return name;
}

int jack_set_process_callback(jack_client_t* client, JackProcessCallback cb, void* arg)
{
    client->process = cb;
    client->process_arg = arg;
    return 0;
}

int jack_set_freewheel_callback(jack_client_t* client, JackFreewheelCallback cb, void* arg)
{
    client->freewheel = cb;
    client->freewheel_arg = arg;
    return 0;
}

void jack_on_shutdown(jack_client_t* client, JackShutdownCallback cb, void* arg)
{
    client->shutdown = cb;
    client->shutdown_arg = arg;
}

int jack_set_latency_callback(jack_client_t* client, JackLatencyCallback cb, void* arg)
{
    client->latency = cb;
    client->latency_arg = arg;
    return 0;
}

// The registered ports whose full name and type match the patterns (regular
// expressions, searched; null or empty matches all) and that carry every
// bit of flags, in one block that jack_free releases: null when none.
const char** jack_get_ports(jack_client_t*, const char* port_name_pattern, const char* type_name_pattern,
                            unsigned long flags)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    auto matches = [](const char* pattern, const std::string& text) {
        // The pattern may match anywhere in the text, so "in_1" also finds "in_10" unless it is
        // anchored.
        return !pattern || !*pattern || std::regex_search(text, std::regex(pattern));
    };
    std::vector<std::string> names;
    for (auto& p : sim().ports)
        if (p->registered && (p->flags & flags) == flags && matches(port_name_pattern, p->full_name()) &&
            matches(type_name_pattern, p->type))
            names.push_back(p->full_name());
    if (names.empty())
        return nullptr;
    // The block holds the pointers, a closing null pointer and then the texts. For "a:x" and
    // "a:yy" with 8-byte pointers that is 24 + 4 + 5 = 33 bytes.
    size_t bytes = (names.size() + 1) * sizeof(char*);
    for (const auto& n : names)
        bytes += n.size() + 1;
    auto** list = static_cast<const char**>(std::malloc(bytes));
    char* text = reinterpret_cast<char*>(list + names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i) {
        std::memcpy(text, names[i].c_str(), names[i].size() + 1);
        list[i] = text;
        text += names[i].size() + 1;
    }
    list[names.size()] = nullptr;
    return list;
}

void jack_free(void* ptr)
{
    std::free(ptr);
}

// Compares the full "client:port" name, so foreign ports are found too; aliases are not searched.
jack_port_t* jack_port_by_name(jack_client_t*, const char* port_name)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    for (auto& p : sim().ports)
        if (p->registered && p->full_name() == port_name)
            return p.get();
    return nullptr;
}

int jack_port_is_mine(const jack_client_t*, const jack_port_t* port)
{
    return port->own() ? 1 : 0;
}

void jack_port_get_latency_range(jack_port_t* port, jack_latency_callback_mode_t mode,
                                 jack_latency_range_t* range)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    *range = port->latency[mode];
}

void jack_port_set_latency_range(jack_port_t* port, jack_latency_callback_mode_t mode,
                                 jack_latency_range_t* range)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    port->latency[mode] = *range;
}

int jack_is_realtime(jack_client_t*)
{
    return sim().realtime ? 1 : 0;
}

jack_nframes_t jack_get_sample_rate(jack_client_t*)
{
    return sim().sample_rate;
}

jack_nframes_t jack_get_buffer_size(jack_client_t*)
{
    return sim().buffer_size;
}

// Stays at the start given to set_cycle, even while the running clock moves on.
jack_nframes_t jack_last_frame_time(const jack_client_t*)
{
    return sim().cycle_start;
}

jack_nframes_t jack_frame_time(const jack_client_t*)
{
    server& s = sim();
    if (s.clock_runs)
        return jack_sim::frame_at(jack_sim::monotonic_ns());
    // Tested before the increment so that reading_next stops growing once the readings are used
    // up.
    if (s.reading_next.load() < s.reading_count.load()) {
        const int i = s.reading_next.fetch_add(1);
        // Two threads can both pass the test above. With one of three readings left they draw 2
        // and 3; the second is out of range and falls through to frame_now.
        if (i < s.reading_count.load())
            return s.readings[i];
    }
    return s.frame_now;
}

jack_time_t jack_get_time()
{
    return jack_time_t(jack_sim::monotonic_ns() / 1000 + sim().jack_minus_monotonic_us);
}

jack_time_t jack_frames_to_time(const jack_client_t*, jack_nframes_t frames)
{
    server& s = sim();
    const jack_nframes_t base = s.clock_runs ? s.clock_frame.load() : s.frame_now.load();
    // Without a running clock, frame_now is taken to be the present moment, so the same frame
    // gives a later time on each later call.
    const int64_t base_ns = s.clock_runs ? s.clock_monotonic_ns.load() : jack_sim::monotonic_ns();
    // The signed 32-bit difference keeps frames near the counter's wrap in place: with base 10,
    // frame 4294967290 counts as 16 frames earlier, not four billion later. This holds for
    // distances below 2^31 frames, about 12 hours at 48000 Hz.
    const int64_t ns = base_ns + int64_t(int32_t(frames - base)) * 1000000000 / int64_t(s.sample_rate);
    return jack_time_t(ns / 1000 + s.jack_minus_monotonic_us);
}

// Whole microseconds lose a little: at 48000 Hz, frame 1 after an anchor at time 0 lies at 20833
// ns, becomes 20 µs, and converts back to frame 0. Comparisons of a round trip need a tolerance of
// one frame.
jack_nframes_t jack_time_to_frames(const jack_client_t*, jack_time_t usecs)
{
    server& s = sim();
    const int64_t ns = (int64_t(usecs) - s.jack_minus_monotonic_us) * 1000;
    if (s.clock_runs)
        return jack_sim::frame_at(ns);
    return frames_from(s.frame_now, jack_sim::monotonic_ns(), ns);
}

int jack_client_create_thread(jack_client_t*, jack_native_thread_t* thread, int priority,
                              int realtime, void* (*start_routine)(void*), void* arg)
{
    server& s = sim();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // An injected failure returns before anything is recorded, so it appears neither in
        // threads_created nor in the live count.
        if (s.fail_in > 0 && --s.fail_in == 0)
            return s.fail_error;
        s.threads.push_back({priority, realtime});
    }
    // Counted before the thread exists, because a short routine could finish and lower the count
    // first. The priority and realtime wishes are only recorded; the thread itself runs with
    // default attributes.
    s.live.fetch_add(1);
    int err = pthread_create(thread, nullptr, run_thread, new thread_start{start_routine, arg});
    if (err != 0)
        s.live.fetch_sub(1);
    return err;
}

// Returns null for every refusal. The length test covers the full name "tidegate:name" and its
// terminator: with a limit of 320, a short name of 310 characters gives 319 and passes, while 311
// gives 320 and is refused.
jack_port_t* jack_port_register(jack_client_t*, const char* port_name, const char* port_type,
                                unsigned long flags, unsigned long)
{
    server_request request;
    server& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string name = port_name;
    // Like the real server, which cannot be called back from the thread that
    // delivers its notifications.
    if (in_notification) {
        note(server_call_in_notification);
        return nullptr;
    }
    // The server refuses an empty or over-long name and one already taken.
    if (name.empty() || name.size() + 1 + std::strlen("tidegate") >= size_t(jack_port_name_size()))
        return nullptr;
    if (s.refuse && s.refuse(name))
        return nullptr;
    // Only registered ports block a name, so it can be used again as soon as its port is
    // unregistered.
    for (auto& p : s.ports)
        if (p->registered && p->own() && p->short_name == name)
            return nullptr;
    auto port = std::make_unique<_jack_port>();
    port->short_name = name;
    port->type = port_type;
    port->flags = flags;
    port->buffer.capacity = s.capacity;
    port->buffer.is_input = (flags & JackPortIsInput) != 0;
    // Port UUIDs are never 0 (the empty UUID) and not reused before reset.
    port->uuid = s.ports.size() + 1;
    s.ports.push_back(std::move(port));
    return s.ports.back().get();
}

// Only marks the port. Its metadata stays, and so counts as left over until it is removed; a
// second call for the same port returns -1.
int jack_port_unregister(jack_client_t*, jack_port_t* port)
{
    server_request request;
    std::lock_guard<std::mutex> guard(sim().lock);
    if (in_notification) {
        note(server_call_in_notification);
        return -1;
    }
    if (!port->registered)
        return -1;
    port->registered = false;
    return 0;
}

const char* jack_port_short_name(const jack_port_t* port)
{
    // Points into the port object, whose name does not change after registration, so it remains
    // valid until reset.
    return port->short_name.c_str();
}

int jack_port_flags(const jack_port_t* port)
{
    return static_cast<int>(port->flags);
}

int jack_port_set_alias(jack_port_t* port, const char* alias)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    // A port has room for two aliases; a third is refused until one is unset.
    if (port->aliases.size() >= 2)
        return -1;
    port->aliases.push_back(alias);
    return 0;
}

int jack_port_unset_alias(jack_port_t* port, const char* alias)
{
    std::lock_guard<std::mutex> guard(sim().lock);
    for (auto it = port->aliases.begin(); it != port->aliases.end(); ++it)
        if (*it == alias) {
            port->aliases.erase(it);
            return 0;
        }
    return -1;
}

jack_uuid_t jack_port_uuid(const jack_port_t* port)
{
    return port->uuid;
}

// Metadata of ports only: the subject is looked up among the ports, the
// registered ones alone where registered_only says so. The caller holds the
// simulation's lock. Null also for a request from a notification callback,
// which is noted: the server announces a metadata change to every client,
// which it cannot do while it waits for this client's callback.
static _jack_port* metadata_subject(jack_uuid_t subject, bool registered_only)
{
    if (in_notification) {
        note(server_call_in_notification);
        return nullptr;
    }
    for (auto& p : sim().ports)
        if ((p->registered || !registered_only) && p->uuid == subject)
            return p.get();
    return nullptr;
}

int jack_set_property(jack_client_t*, jack_uuid_t subject, const char* key, const char* value,
                      const char*)
{
    server_request request;
    std::lock_guard<std::mutex> guard(sim().lock);
    _jack_port* p = metadata_subject(subject, true);
    if (!p)
        return -1;
    p->properties[key] = value;
    return 0;
}

int jack_remove_properties(jack_client_t*, jack_uuid_t subject)
{
    server_request request;
    std::lock_guard<std::mutex> guard(sim().lock);
    // Unregistered ports are accepted here, so metadata can still be removed after its port has
    // gone, whereas jack_set_property needs a registered one. The result is the number removed, 0
    // if there was none.
    _jack_port* p = metadata_subject(subject, false);
    if (!p)
        return -1;
    int removed = static_cast<int>(p->properties.size());
    p->properties.clear();
    return removed;
}

int jack_remove_property(jack_client_t*, jack_uuid_t subject, const char* key)
{
    server_request request;
    std::lock_guard<std::mutex> guard(sim().lock);
    _jack_port* p = metadata_subject(subject, false);
    // A key that the port does not have gives -1, just like an unknown port.
    return p && p->properties.erase(key) == 1 ? 0 : -1;
}

// Misuse is noted but the buffer is returned all the same, so the test runs on and reports it at
// the end. Only atomics are touched, as this runs on the process thread.
void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t nframes)
{
    if (!port->registered)
        note(unregistered_buffer);
    if (nframes != sim().buffer_size)
        note(wrong_nframes);
    port->buffer.nframes = nframes;
    return &port->buffer;
}

uint32_t jack_midi_get_event_count(void* port_buffer)
{
    return as_buffer(port_buffer)->count;
}

int jack_midi_event_get(jack_midi_event_t* event, void* port_buffer, uint32_t index)
{
    midi_buffer* b = as_buffer(port_buffer);
    if (index >= b->count)
        return -ENOBUFS;
    const auto& slot = b->slots[index];
    event->time = slot.time;
    event->size = slot.size;
    // Points into the port's own storage, so the bytes are valid only until the buffer is cleared
    // and written again.
    event->buffer = b->data + slot.offset;
    return 0;
}

void jack_midi_clear_buffer(void* port_buffer)
{
    midi_buffer* b = as_buffer(port_buffer);
    if (b->is_input)
        note(cleared_input);
    b->count = 0;
    b->used = 0;
}

size_t jack_midi_max_event_size(void* port_buffer)
{
    midi_buffer* b = as_buffer(port_buffer);
    // Running out of slots gives 0 even when bytes are free. The subtraction cannot wrap, because
    // a port's capacity is fixed before its first event.
    return b->count < max_events ? b->capacity - b->used : 0;
}

jack_midi_data_t* jack_midi_event_reserve(void* port_buffer, jack_nframes_t time, size_t size)
{
    midi_buffer* b = as_buffer(port_buffer);
    // Like the server: events stay in time order, inside the cycle, and
    // within the buffer's room.
    if (time >= b->nframes)
        return nullptr;
    // Equal times are allowed and keep the order of writing.
    if (b->count > 0 && b->slots[b->count - 1].time > time)
        return nullptr;
    // Comparing with the free space, not adding size to used, keeps a huge size from overflowing.
    // With 4094 of 4096 bytes used, 2 more fit and 3 are refused. Only refusals for want of room
    // are counted, not those for a wrong time.
    if (b->count >= max_events || size > b->capacity - b->used) {
        sim().full_refusals.fetch_add(1);
        return nullptr;
    }
    auto& slot = b->slots[b->count++];
    slot.time = time;
    slot.size = size;
    slot.offset = b->used;
    b->used += size;
    return b->data + slot.offset;
}

int jack_midi_event_write(void* port_buffer, jack_nframes_t time, const jack_midi_data_t* data,
                          size_t size)
{
    midi_buffer* b = as_buffer(port_buffer);
    // Repeats the time checks of jack_midi_event_reserve, which returns null for either reason, so
    // that a wrong time can be told from a full buffer.
    if (time >= b->nframes || (b->count > 0 && b->slots[b->count - 1].time > time))
        return -EINVAL;
    jack_midi_data_t* dest = jack_midi_event_reserve(port_buffer, time, size);
    if (!dest)
        return -ENOBUFS;
    // An empty event still takes a slot, but its data pointer may be null, which memcpy must not
    // be given.
    if (size)
        std::memcpy(dest, data, size);
    return 0;
}

uint32_t jack_midi_get_lost_event_count(void*)
{
    return 0;
}

} // extern "C"
