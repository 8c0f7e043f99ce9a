// The sound-card simulation behind alsa_raw_sim.h. One mutex guards it: the
// scan thread, the MIDI I/O threads and the test call in at the same time.
// Every open substream has an eventfd as its poll descriptor, kept readable
// (input) or writable (output) exactly while the device can go on, so that
// poll() really wakes the I/O threads.
#include "alsa_raw_sim.h"

#include <alsa/asoundlib.h>

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

using alsa_raw_sim::substream_id;

namespace {

// The kernel's info flags (sound/asound.h).
constexpr unsigned info_output = 0x1, info_input = 0x2, info_duplex = 0x4;

// One direction of one subdevice, with everything the test sets on it and everything the backend
// did to it. The input queue, output room and recorded writes belong here and not to the handle,
// so they survive a close: bytes still pending then are readable by whoever opens the substream
// next.
struct substream {
    substream_id id{};
    std::string subname;
    bool unplugged = false;
    bool poll_error = false;
    // Null while the substream is closed. It is the back pointer to the handle whose sub points
    // here; snd_rawmidi_open sets both and snd_rawmidi_close clears this one before it frees the
    // handle.
    snd_rawmidi_t* handle = nullptr;
    std::deque<unsigned char> input;
    // The input's runs of equally stamped bytes, oldest first.
    struct run {
        int64_t stamp_ns;
        size_t count;
    };
    // The counts must add up to input.size(), and no run may have a count of zero, because
    // take_input walks the runs to decide how many bytes to pop from the input. Whatever changes
    // one of the two queues has to change the other under the same lock.
    std::deque<run> runs;
    // Bytes the device still accepts. SIZE_MAX stands for no limit and is never counted down by
    // snd_rawmidi_write; any other value shrinks with each write until the test sets it again.
    size_t room = SIZE_MAX;
    std::vector<std::vector<unsigned char>> writes;
    // Grows together with writes, so the same index gives the time of that write.
    std::vector<int64_t> write_times;
    int polls_read = 0;
    int drains = 0;
    size_t xruns = 0;          // input lost since the last status call
    bool stuck = false;        // the device sends nothing of what it holds
    bool dropped = false;      // snd_rawmidi_drop threw away what it held
};

// The pointers are borrowed from kernel::all, which owns the substreams. Erasing a card therefore
// destroys no substream, and a handle still open on it keeps a valid pointer.
struct device {
    std::string name;
    std::vector<substream*> subs[2]; // [is_output]
};

struct card {
    std::string name;
    std::map<int, device> devices;
};

} // namespace

// The kernel's record, field for field.
struct _snd_rawmidi_info {
    unsigned int device;
    unsigned int subdevice;
    int stream;
    int card;
    unsigned int flags;
    unsigned char id[64];
    unsigned char name[80];
    unsigned char subname[32];
    unsigned int subdevices_count;
    unsigned int subdevices_avail;
    unsigned char reserved[64];
};

// An open substream as the backend holds it. Buffer size and stamp mode live here, so a reopened
// substream starts again with 4096 bytes and no stamps, while mode keeps the open flags that
// decide whether an empty read or a full write counts as misuse.
struct _snd_rawmidi {
    substream* sub;
    int mode;
    int fd;
    bool stamping = false;
    size_t buffer_size = 4096;
};

// The library's parameter record, with the fields the backend sets.
struct _snd_rawmidi_params {
    size_t buffer_size;
    snd_rawmidi_read_mode_t read_mode;
    snd_rawmidi_clock_t clock_type;
};

// Holds just the card number, not a pointer to the card, so a control handle that outlives its
// card gets -ENODEV from the lookup.
struct _snd_ctl {
    int card;
};

namespace {

// A fault waiting to be returned. Any field of where may be -1 to match everything, and times
// counts the calls still to fail, with zero or less meaning that it never runs out.
struct fault {
    alsa_raw_sim::call what;
    substream_id where;
    int error;
    int times;
};

// Sizes the calls array, which is indexed by the call kind itself. This holds only while
// rawmidi_params is the highest value of the enum; a kind numbered above it would be counted past
// the end of the array.
constexpr int call_kinds = alsa_raw_sim::rawmidi_params + 1;

// The whole state of the simulation. All fields are read and written with lock held; the two waits
// on unstuck release it meanwhile, so that the test can get in to end them.
struct kernel {
    std::mutex lock;
    std::condition_variable unstuck; // a stuck substream was let go
    std::map<int, card> cards;
    // Substreams live until reset and past it (a handle that a failed test
    // leaked then only fails with -ENODEV instead of touching freed memory).
    std::vector<std::unique_ptr<substream>> all;
    // Addresses of the handles now open. A handle passed in by the backend is looked up here
    // before it is dereferenced, which turns the use of a closed one into a note instead of an
    // access to freed memory.
    std::set<const snd_rawmidi_t*> handles;
    std::set<const snd_ctl_t*> controls;
    std::vector<fault> faults;
    std::vector<std::string> misuse;
    int calls[call_kinds] = {};
    std::vector<alsa_raw_sim::output_call> output_calls;
    bool stamps_supported = false;
};

void trace_output(kernel& s, bool write, const substream& sub)
{
    // Called for poll results and writes alike, so that the list shows the order of both across
    // all outputs. Inputs are left out, and the list stops growing at 100000 entries to bound the
    // memory of a long run.
    if (sub.id.is_output && s.output_calls.size() < 100000)
        s.output_calls.push_back({write, sub.id});
}

// The same clock that snd_rawmidi_params_current reports for stamped input, so default input
// stamps and write times can be compared directly.
int64_t monotonic_now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Takes up to size bytes of the input, from the first run only when
// one_run is set; the stamp of the first byte taken goes to stamp_ns.
size_t take_input(substream& sub, unsigned char* out, size_t size, bool one_run, int64_t* stamp_ns)
{
    size_t n = 0;
    if (!sub.runs.empty() && stamp_ns)
        *stamp_ns = sub.runs.front().stamp_ns;
    // With runs of 3 bytes at A and 2 at B and a size of 4, a plain read takes 3 + 1 bytes and
    // leaves one at B, while one_run stops after the 3 at A. Either way the caller gets the stamp
    // A.
    while (n < size && !sub.runs.empty()) {
        substream::run& r = sub.runs.front();
        const size_t take = std::min(size - n, r.count);
        for (size_t i = 0; i < take; ++i) {
            out[n++] = sub.input.front();
            sub.input.pop_front();
        }
        r.count -= take;
        // Bytes left in the run mean that size is used up, so the run has to stay at the front
        // with its stamp for the next read.
        if (r.count != 0)
            break;
        sub.runs.pop_front();
        if (one_run)
            break;
    }
    return n;
}

// The object is never deleted, so an I/O thread that still makes calls while the process exits
// finds a live mutex instead of a destroyed one. The static initialisation also makes the first
// call from several threads create it just once.
kernel& sim()
{
    static kernel* s = new kernel;
    return *s;
}

void note(kernel& s, const std::string& what)
{
    s.misuse.push_back(what);
}

bool matches(int pattern, int value)
{
    return pattern == -1 || pattern == value;
}

// Counts the call and returns the error of the first matching fault, or 0.
int take_fault(kernel& s, alsa_raw_sim::call what, substream_id at)
{
    // Counted before any fault is looked for, so calls that are made to fail are in the number
    // that alsa_raw_sim::calls returns. Calls turned away earlier, such as those on a closed
    // handle, are not.
    s.calls[what]++;
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        const substream_id& w = it->where;
        if (it->what != what || !matches(w.card, at.card) || !matches(w.device, at.device) ||
            !matches(w.is_output, at.is_output) || !matches(w.subdevice, at.subdevice))
            continue;
        // Copied first because the erase below invalidates the iterator. A fault with times 2
        // fails two matching calls and is removed during the second; one with times 0 skips the
        // countdown and stays until clear_faults or reset.
        int error = it->error;
        if (it->times > 0 && --it->times == 0)
            s.faults.erase(it);
        return error;
    }
    return 0;
}

// Looks only at cards that are plugged in. Null covers each way an id can miss: no such card,
// direction, device or subdevice. The caller must hold the lock.
substream* find(kernel& s, substream_id id)
{
    auto c = s.cards.find(id.card);
    if (c == s.cards.end() || id.is_output < 0 || id.is_output > 1)
        return nullptr;
    auto d = c->second.devices.find(id.device);
    if (d == c->second.devices.end())
        return nullptr;
    const auto& subs = d->second.subs[id.is_output];
    if (id.subdevice < 0 || size_t(id.subdevice) >= subs.size())
        return nullptr;
    return subs[id.subdevice];
}

bool same(const substream_id& a, const substream_id& b)
{
    return a.card == b.card && a.device == b.device && a.is_output == b.is_output && a.subdevice == b.subdevice;
}

// For the test's calls: a listed substream, or one of an unplugged card that
// is still open.
substream& must_find(kernel& s, substream_id id)
{
    substream* sub = find(s, id);
    // The newest substreams are tried first, and only those with a handle. If a card was removed
    // and added again under its number, the listed lookup above has already found the new
    // substream, so the old one that is still open is not reached by its id.
    for (auto it = s.all.rbegin(); !sub && it != s.all.rend(); ++it)
        if ((*it)->handle && same((*it)->id, id))
            sub = it->get();
    if (!sub) {
        std::fprintf(stderr, "alsa_raw_sim: no substream %d,%d,%d,%d\n", id.card, id.device,
                     id.is_output, id.subdevice);
        std::abort();
    }
    return *sub;
}

// Brings the handle's eventfd in line with the device: counter 1 is
// readable and writable, 0 writable only, the maximum readable only.
void refresh(const substream& sub)
{
    if (!sub.handle)
        return;
    uint64_t value;
    if (sub.unplugged || sub.poll_error)
        value = 1;
    else if (sub.id.is_output)
        value = sub.room > 0 ? 0 : UINT64_C(0xfffffffffffffffe);
    else
        value = sub.input.empty() ? 0 : 1;
    // The old count is read away first because an eventfd write adds to the counter. Going from
    // full to ready would otherwise add 1 to the maximum and fail. Both calls are harmless on a
    // counter that is already 0, as the descriptor is non-blocking.
    uint64_t old;
    (void)!read(sub.handle->fd, &old, sizeof old);
    if (value)
        (void)!write(sub.handle->fd, &value, sizeof value);
}

// Has to come before any use of the handle's fields, with the lock held. The call name goes into
// the misuse list, which the test can read back through misuse().
bool live(kernel& s, const snd_rawmidi_t* handle, const char* call)
{
    if (s.handles.count(handle))
        return true;
    note(s, std::string(call) + " on a closed handle");
    return false;
}

void copy_text(unsigned char* dest, size_t size, const std::string& text)
{
    // Cuts text that is too long and still ends it with a zero byte: the 32-byte subname field
    // keeps at most 31 characters.
    std::snprintf(reinterpret_cast<char*>(dest), size, "%s", text.c_str());
}

} // namespace

namespace alsa_raw_sim {

void reset()
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    // Unplugging and refreshing comes before anything is dropped, so that a thread still sleeping
    // in poll() on a leaked handle wakes up and gets errors from then on. The handle and control
    // sets are left alone, which lets open_handles and open_controls still count leaks after a
    // reset.
    for (auto& sub : s.all) {
        sub->unplugged = true;
        refresh(*sub);
    }
    // Only a substream that a handle still holds must outlive the reset;
    // dropping the others keeps a long run of resets (a fuzzer's) from
    // piling them up.
    std::erase_if(s.all, [](const std::unique_ptr<substream>& sub) { return sub->handle == nullptr; });
    s.cards.clear();
    s.faults.clear();
    s.misuse.clear();
    for (int& c : s.calls)
        c = 0;
    s.output_calls.clear();
    s.stamps_supported = false;
}

void add_card(int number)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    // An existing card is left as it is when its number is added again, devices and open handles
    // included; the attempt is only noted as misuse.
    if (!s.cards.emplace(number, card{"Card " + std::to_string(number), {}}).second)
        note(s, "card " + std::to_string(number) + " added twice");
}

void set_card_name(int number, const std::string& name)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    auto c = s.cards.find(number);
    if (c == s.cards.end())
        note(s, "name given to missing card " + std::to_string(number));
    else
        c->second.name = name;
}

void add_device(int number, int dev, const std::string& name, int inputs, int outputs)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    // A card that was not added before is created here with an empty name. Calling this again for
    // the same device renames it and can only add substreams: after one input, asking for three
    // adds the indexes 1 and 2, and asking for none removes nothing.
    device& d = s.cards[number].devices[dev];
    d.name = name;
    const int counts[2] = {inputs, outputs};
    for (int dir = 0; dir < 2; ++dir)
        for (int i = int(d.subs[dir].size()); i < counts[dir]; ++i) {
            auto sub = std::make_unique<substream>();
            sub->id = {number, dev, dir, i};
            sub->subname = name + " " + std::to_string(i);
            d.subs[dir].push_back(sub.get());
            s.all.push_back(std::move(sub));
        }
}

void set_subdevice_name(substream_id id, const std::string& name)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    must_find(s, id).subname = name;
}

void remove_card(int number)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    auto c = s.cards.find(number);
    if (c == s.cards.end())
        return;
    // The substreams are marked before the erase because the card holds the only list of them by
    // device. Their refresh makes each open descriptor ready, so a thread asleep in poll() notices
    // the unplugging at once.
    for (auto& [n, d] : c->second.devices)
        for (auto& subs : d.subs)
            for (substream* sub : subs) {
                sub->unplugged = true;
                refresh(*sub);
            }
    s.cards.erase(c);
}

void inject(call what, substream_id where, int error, int times)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    // Faults are tried in the order of their injection, so an earlier one with wildcards hides a
    // later, more exact one until it is used up. The error is returned to the backend unchanged
    // and should be a negative errno value, since 0 reads as no fault.
    s.faults.push_back({what, where, error, times});
}

void clear_faults()
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    s.faults.clear();
}

void queue_input(substream_id id, const std::vector<unsigned char>& bytes)
{
    // The lock is left to the overload called here; the mutex is not recursive, so taking it in
    // both would deadlock.
    queue_input(id, bytes, monotonic_now_ns());
}

void queue_input(substream_id id, const std::vector<unsigned char>& bytes, int64_t stamp_ns)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    substream& sub = must_find(s, id);
    // Nothing may be queued for an empty vector, since a run without bytes would break the match
    // between runs and input. The lookup has been done by then, so an unknown id aborts even
    // without bytes.
    if (bytes.empty())
        return;
    sub.input.insert(sub.input.end(), bytes.begin(), bytes.end());
    // Bytes that arrive with the stamp of the last run join it, so two calls with the same stamp
    // can come back from a single snd_rawmidi_tread. Only the last run is compared: stamps A, B, A
    // make three runs.
    if (!sub.runs.empty() && sub.runs.back().stamp_ns == stamp_ns)
        sub.runs.back().count += bytes.size();
    else
        sub.runs.push_back({stamp_ns, bytes.size()});
    refresh(sub);
}

void overflow_input(substream_id id, size_t lost)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    // Only the counter changes. No pending byte is removed and poll() isn't woken, so the backend
    // learns of the loss at its next snd_rawmidi_status call.
    must_find(s, id).xruns += lost;
}

void set_stamps_supported(bool supported)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    s.stamps_supported = supported;
}

bool stamping(substream_id id)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    const substream& sub = must_find(s, id);
    return sub.handle && sub.handle->stamping;
}

size_t buffer_size(substream_id id)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    const substream& sub = must_find(s, id);
    return sub.handle ? sub.handle->buffer_size : 0;
}

std::vector<output_call> output_calls()
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.output_calls;
}

int polls_read(substream_id id)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return must_find(s, id).polls_read;
}

std::vector<int64_t> write_times(substream_id id)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return must_find(s, id).write_times;
}

size_t input_pending(substream_id id)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return must_find(s, id).input.size();
}

void set_output_room(substream_id id, size_t room)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    substream& sub = must_find(s, id);
    sub.room = room;
    refresh(sub);
}

std::vector<std::vector<unsigned char>> writes(substream_id id)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return must_find(s, id).writes;
}


void set_output_stuck(substream_id id, bool stuck)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    substream& sub = must_find(s, id);
    sub.stuck = stuck;
    // Each call starts a new episode, so a drop made in an earlier one no longer lets
    // snd_rawmidi_close skip its wait.
    sub.dropped = false;
    // A device that was let go takes everything again, whatever room was set before. Setting it
    // stuck leaves the room alone, so writes still succeed until set_output_room limits them.
    if (!stuck)
        sub.room = SIZE_MAX;
    refresh(sub);
    // Wakes a thread waiting in snd_rawmidi_drain or snd_rawmidi_close. All are notified because
    // several outputs share the one condition, and each waiter checks its own substream.
    s.unstuck.notify_all();
}

int drains(substream_id id)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return must_find(s, id).drains;
}

void set_poll_error(substream_id id, bool error)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    substream& sub = must_find(s, id);
    sub.poll_error = error;
    refresh(sub);
}

bool is_open(substream_id id)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    // The same search as must_find, but an unknown id gives false instead of ending the process,
    // so a test can ask about a card that is gone.
    substream* sub = find(s, id);
    for (auto it = s.all.rbegin(); !sub && it != s.all.rend(); ++it)
        if ((*it)->handle && same((*it)->id, id))
            sub = it->get();
    return sub && sub->handle;
}

int open_handles()
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return int(s.handles.size());
}

int open_controls()
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return int(s.controls.size());
}

int calls(call what)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.calls[what];
}

std::vector<std::string> misuse()
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.misuse;
}

} // namespace alsa_raw_sim

// The library calls, as the raw backend makes them.
extern "C" {

int snd_card_next(int* rcard)
{
    if (!rcard)
        return -EINVAL;
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    // Gives the next higher card number, or -1 after the last. With cards 0 and 2 a caller
    // starting at -1 sees 0, 2, -1; the end is not an error, so the result is still 0.
    auto next = s.cards.upper_bound(*rcard < 0 ? -1 : *rcard);
    *rcard = next == s.cards.end() ? -1 : next->first;
    return 0;
}

int snd_ctl_open(snd_ctl_t** ctl, const char* name, int)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    int number = -1;
    char rest;
    // The extra %c catches trailing text: "hw:1" converts one item and passes, while "hw:1,0"
    // converts two and is refused.
    if (std::sscanf(name, "hw:%d%c", &number, &rest) != 1) {
        note(s, std::string("snd_ctl_open of unknown name ") + name);
        return -ENOENT;
    }
    // Faults are taken before the card is looked up, so a test can choose the error even for a
    // card that doesn't exist. A control call has no device, direction or subdevice, hence the -1
    // values.
    if (int error = take_fault(s, alsa_raw_sim::ctl_open, {number, -1, -1, -1}))
        return error;
    if (!s.cards.count(number))
        return -ENOENT;
    *ctl = new snd_ctl_t{number};
    s.controls.insert(*ctl);
    return 0;
}

int snd_ctl_close(snd_ctl_t* ctl)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    // The erase doubles as the check, so a second close finds nothing and never reaches the
    // delete.
    if (!s.controls.erase(ctl)) {
        note(s, "snd_ctl_close of a closed control handle");
        return -EBADFD;
    }
    delete ctl;
    return 0;
}

int snd_ctl_rawmidi_next_device(snd_ctl_t* ctl, int* dev)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.controls.count(ctl)) {
        note(s, "snd_ctl_rawmidi_next_device on a closed control handle");
        return -EBADFD;
    }
    if (int error = take_fault(s, alsa_raw_sim::next_device, {ctl->card, -1, -1, -1}))
        return error;
    auto c = s.cards.find(ctl->card);
    if (c == s.cards.end())
        return -ENODEV;
    // The same walk as snd_card_next, over the devices of one card. A card removed between two
    // steps ends the walk with -ENODEV above rather than with -1 in dev.
    auto next = c->second.devices.upper_bound(*dev < 0 ? -1 : *dev);
    *dev = next == c->second.devices.end() ? -1 : next->first;
    return 0;
}

int snd_ctl_rawmidi_info(snd_ctl_t* ctl, snd_rawmidi_info_t* info)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.controls.count(ctl)) {
        note(s, "snd_ctl_rawmidi_info on a closed control handle");
        return -EBADFD;
    }
    // Device, subdevice and stream are what the caller asks for; the rest of the record is filled
    // in on success. A stream value that is neither direction counts as input for the fault lookup
    // and is refused further down.
    int is_output = info->stream == SND_RAWMIDI_STREAM_OUTPUT ? 1 : 0;
    if (int error = take_fault(s, alsa_raw_sim::rawmidi_info,
                               {ctl->card, int(info->device), is_output, int(info->subdevice)}))
        return error;
    // The kernel's checks, in its order.
    auto c = s.cards.find(ctl->card);
    if (c == s.cards.end())
        return -ENODEV;
    auto d = c->second.devices.find(int(info->device));
    if (d == c->second.devices.end())
        return -ENXIO;
    if (info->stream != SND_RAWMIDI_STREAM_INPUT && info->stream != SND_RAWMIDI_STREAM_OUTPUT)
        return -EINVAL;
    const auto& subs = d->second.subs[is_output];
    // The two errors differ in meaning: -ENOENT says that the device has nothing in this
    // direction, -ENXIO that the direction exists but the index is past its end. A device with two
    // inputs and no outputs gives -ENXIO for input 2 and -ENOENT for output 0.
    if (subs.empty())
        return -ENOENT;
    if (info->subdevice >= subs.size())
        return -ENXIO;
    const substream& sub = *subs[info->subdevice];
    info->card = ctl->card;
    info->flags = (d->second.subs[0].empty() ? 0 : info_input) |
                  (d->second.subs[1].empty() ? 0 : info_output) |
                  (d->second.subs[0].empty() || d->second.subs[1].empty() ? 0 : info_duplex);
    copy_text(info->id, sizeof info->id, d->second.name);
    copy_text(info->name, sizeof info->name, d->second.name);
    copy_text(info->subname, sizeof info->subname, sub.subname);
    info->subdevices_count = unsigned(subs.size());
    unsigned avail = 0;
    // Every substream without a handle is free, so with two subdevices of which one is open the
    // result is 1.
    for (const substream* other : subs)
        avail += other->handle ? 0 : 1;
    info->subdevices_avail = avail;
    return 0;
}

// The kernel's status record, field for field (64-bit time).
struct _snd_rawmidi_status {
    int stream;
    int pad;
    struct timespec tstamp;
    size_t avail;
    size_t xruns;
    unsigned char reserved[16];
};

size_t snd_rawmidi_status_sizeof(void)
{
    return sizeof(snd_rawmidi_status_t);
}

size_t snd_rawmidi_status_get_avail(const snd_rawmidi_status_t* obj)
{
    return obj->avail;
}

size_t snd_rawmidi_status_get_xruns(const snd_rawmidi_status_t* obj)
{
    return obj->xruns;
}

// As the kernel does, the count of lost input is reset by every call.
int snd_rawmidi_status(snd_rawmidi_t* rmidi, snd_rawmidi_status_t* status)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_status"))
        return -EBADFD;
    substream& sub = *rmidi->sub;
    if (sub.unplugged)
        return -ENODEV;
    *status = {};
    status->stream = sub.id.is_output ? SND_RAWMIDI_STREAM_OUTPUT : SND_RAWMIDI_STREAM_INPUT;
    // For an input this is the number of bytes waiting, for an output the space left, which is
    // SIZE_MAX when the room has no limit.
    status->avail = sub.id.is_output ? sub.room : sub.input.size();
    status->xruns = sub.xruns;
    sub.xruns = 0;
    return 0;
}

size_t snd_rawmidi_info_sizeof(void)
{
    return sizeof(snd_rawmidi_info_t);
}

int snd_rawmidi_info_malloc(snd_rawmidi_info_t** ptr)
{
    *ptr = static_cast<snd_rawmidi_info_t*>(std::calloc(1, sizeof(snd_rawmidi_info_t)));
    return *ptr ? 0 : -ENOMEM;
}

void snd_rawmidi_info_free(snd_rawmidi_info_t* obj)
{
    std::free(obj);
}

void snd_rawmidi_info_copy(snd_rawmidi_info_t* dst, const snd_rawmidi_info_t* src)
{
    *dst = *src;
}

unsigned int snd_rawmidi_info_get_device(const snd_rawmidi_info_t* obj)
{
    return obj->device;
}

unsigned int snd_rawmidi_info_get_subdevice(const snd_rawmidi_info_t* obj)
{
    return obj->subdevice;
}

snd_rawmidi_stream_t snd_rawmidi_info_get_stream(const snd_rawmidi_info_t* obj)
{
    return snd_rawmidi_stream_t(obj->stream);
}

int snd_rawmidi_info_get_card(const snd_rawmidi_info_t* obj)
{
    return obj->card;
}

unsigned int snd_rawmidi_info_get_flags(const snd_rawmidi_info_t* obj)
{
    return obj->flags;
}

const char* snd_rawmidi_info_get_id(const snd_rawmidi_info_t* obj)
{
    // Points into the record itself, as the name and subdevice name getters do, so the text lasts
    // only as long as the record and changes when it is filled again.
    return reinterpret_cast<const char*>(obj->id);
}

const char* snd_rawmidi_info_get_name(const snd_rawmidi_info_t* obj)
{
    return reinterpret_cast<const char*>(obj->name);
}

const char* snd_rawmidi_info_get_subdevice_name(const snd_rawmidi_info_t* obj)
{
    return reinterpret_cast<const char*>(obj->subname);
}

unsigned int snd_rawmidi_info_get_subdevices_count(const snd_rawmidi_info_t* obj)
{
    return obj->subdevices_count;
}

unsigned int snd_rawmidi_info_get_subdevices_avail(const snd_rawmidi_info_t* obj)
{
    return obj->subdevices_avail;
}

void snd_rawmidi_info_set_device(snd_rawmidi_info_t* obj, unsigned int val)
{
    obj->device = val;
}

void snd_rawmidi_info_set_subdevice(snd_rawmidi_info_t* obj, unsigned int val)
{
    obj->subdevice = val;
}

void snd_rawmidi_info_set_stream(snd_rawmidi_info_t* obj, snd_rawmidi_stream_t val)
{
    obj->stream = int(val);
}

int snd_rawmidi_open(snd_rawmidi_t** in_rmidi, snd_rawmidi_t** out_rmidi, const char* name,
                     int mode)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    int number, dev, subdevice;
    char rest;
    if (std::sscanf(name, "hw:%d,%d,%d%c", &number, &dev, &subdevice, &rest) != 3) {
        note(s, std::string("snd_rawmidi_open of unknown name ") + name);
        return -ENOENT;
    }
    if (!in_rmidi && !out_rmidi)
        return -EINVAL;
    snd_rawmidi_t** wanted[2] = {in_rmidi, out_rmidi};
    substream* subs[2] = {};
    // Both directions are checked before either is opened, so a busy or missing output doesn't
    // leave the input open. A fault for the output is likewise returned before any handle exists.
    for (int dir = 0; dir < 2; ++dir) {
        if (!wanted[dir])
            continue;
        substream_id id{number, dev, dir, subdevice};
        if (int error = take_fault(s, alsa_raw_sim::rawmidi_open, id))
            return error;
        if (!s.cards.count(number))
            return -ENODEV;
        subs[dir] = find(s, id);
        if (!subs[dir])
            return -ENXIO;
        if (subs[dir]->handle)
            return -EBUSY;
    }
    for (int dir = 0; dir < 2; ++dir) {
        if (!subs[dir])
            continue;
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0)
            return -errno;
        auto* handle = new snd_rawmidi_t{subs[dir], mode, fd};
        subs[dir]->handle = handle;
        s.handles.insert(handle);
        // Brings the new descriptor up to date at once: input queued before the open has to be
        // readable right away, and an output without room must not look writable.
        refresh(*subs[dir]);
        *wanted[dir] = handle;
    }
    return 0;
}

// The info of an open substream, as snd_ctl_rawmidi_info reports it.
int snd_rawmidi_info(snd_rawmidi_t* rmidi, snd_rawmidi_info_t* info)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_info"))
        return -EBADFD;
    const substream& sub = *rmidi->sub;
    // Must come before the lookup below. The card of an unplugged substream has been erased, so
    // at() would throw out of a C function.
    if (sub.unplugged)
        return -ENODEV;
    const device& d = s.cards.at(sub.id.card).devices.at(sub.id.device);
    *info = {};
    info->card = sub.id.card;
    info->device = unsigned(sub.id.device);
    info->subdevice = unsigned(sub.id.subdevice);
    info->stream = sub.id.is_output ? SND_RAWMIDI_STREAM_OUTPUT : SND_RAWMIDI_STREAM_INPUT;
    copy_text(info->id, sizeof info->id, d.name);
    copy_text(info->name, sizeof info->name, d.name);
    copy_text(info->subname, sizeof info->subname, sub.subname);
    info->subdevices_count = unsigned(d.subs[sub.id.is_output].size());
    return 0;
}

int snd_card_get_name(int number, char** name)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    auto c = s.cards.find(number);
    if (c == s.cards.end())
        return -ENODEV;
    *name = strdup(c->second.name.c_str());
    return *name ? 0 : -ENOMEM;
}

int snd_rawmidi_close(snd_rawmidi_t* rmidi)
{
    kernel& s = sim();
    std::unique_lock<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_close"))
        return -EBADFD;
    // The kernel's close of an output drains it first, up to 10 s (here 2 s),
    // unless what it held was dropped.
    substream* sub = rmidi->sub;
    // The wait gives up the mutex, so the test can let the device go meanwhile. When the 2 s run
    // out the close goes on and still succeeds. Inputs, and outputs that were dropped or aren't
    // stuck, close without waiting.
    if (sub->id.is_output && sub->stuck && !sub->dropped)
        s.unstuck.wait_for(guard, std::chrono::seconds(2), [&] { return !sub->stuck; });
    // The address leaves the set before the handle is freed, so a later call with it is recognised
    // as one on a closed handle. Clearing the back pointer is what allows the substream to be
    // opened again.
    s.handles.erase(rmidi);
    rmidi->sub->handle = nullptr;
    close(rmidi->fd);
    delete rmidi;
    return 0;
}

int snd_rawmidi_poll_descriptors_count(snd_rawmidi_t* rmidi)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    live(s, rmidi, "snd_rawmidi_poll_descriptors_count");
    return 1;
}

int snd_rawmidi_poll_descriptors(snd_rawmidi_t* rmidi, struct pollfd* pfds, unsigned int space)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_poll_descriptors") || space < 1)
        return 0;
    pfds->fd = rmidi->fd;
    // One descriptor serves each handle, asking for the direction that refresh keeps up to date in
    // the eventfd.
    pfds->events = short((rmidi->sub->id.is_output ? POLLOUT : POLLIN) | POLLERR | POLLNVAL);
    pfds->revents = 0;
    return 1;
}

int snd_rawmidi_poll_descriptors_revents(snd_rawmidi_t* rmidi, struct pollfd* pfds,
                                         unsigned int nfds, unsigned short* revents)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_poll_descriptors_revents"))
        return -EBADFD;
    // Counted and traced before the arguments are checked, so the test sees how often and in what
    // order the backend looked at its poll results, whatever they were.
    rmidi->sub->polls_read++;
    trace_output(s, false, *rmidi->sub);
    if (nfds != 1)
        return -EINVAL;
    if (pfds->fd != rmidi->fd)
        note(s, "snd_rawmidi_poll_descriptors_revents given another handle's descriptor");
    *revents = static_cast<unsigned short>(pfds->revents);
    // An eventfd can't raise POLLERR itself; the kernel's descriptor would.
    if (rmidi->sub->unplugged)
        *revents |= POLLERR | POLLNVAL;
    else if (rmidi->sub->poll_error)
        *revents |= POLLERR;
    return 0;
}

ssize_t snd_rawmidi_read(snd_rawmidi_t* rmidi, void* buffer, size_t size)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_read"))
        return -EBADFD;
    substream& sub = *rmidi->sub;
    if (sub.id.is_output) {
        note(s, "snd_rawmidi_read on an output handle");
        return -EINVAL;
    }
    // An injected error comes before the unplugged and empty checks and takes no input, so the
    // pending bytes are still there for the next read.
    if (int error = take_fault(s, alsa_raw_sim::rawmidi_read, sub.id))
        return error;
    if (sub.unplugged)
        return -ENODEV;
    if (sub.input.empty()) {
        // A blocking handle would hang here with the real library. The simulation notes that and
        // returns -EAGAIN anyway, so the test goes on and can report it.
        if (!(rmidi->mode & SND_RAWMIDI_NONBLOCK))
            note(s, "snd_rawmidi_read would block");
        return -EAGAIN;
    }
    const size_t n = take_input(sub, static_cast<unsigned char*>(buffer), size, false, nullptr);
    refresh(sub);
    return ssize_t(n);
}

// As the library's: only in receive-stamp mode, one run of equally stamped
// bytes per call.
ssize_t snd_rawmidi_tread(snd_rawmidi_t* rmidi, struct timespec* tstamp, void* buffer, size_t size)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_tread"))
        return -EBADFD;
    if (!rmidi->stamping) {
        note(s, "snd_rawmidi_tread on a handle not in receive-stamp mode");
        return -EINVAL;
    }
    substream& sub = *rmidi->sub;
    if (int error = take_fault(s, alsa_raw_sim::rawmidi_read, sub.id))
        return error;
    if (sub.unplugged)
        return -ENODEV;
    if (sub.input.empty()) {
        if (!(rmidi->mode & SND_RAWMIDI_NONBLOCK))
            note(s, "snd_rawmidi_tread would block");
        return -EAGAIN;
    }
    int64_t stamp = 0;
    // Stopping at the end of a run is what makes the single stamp true for every byte returned. A
    // run longer than the buffer is spread over several calls that all give the same stamp.
    const size_t n = take_input(sub, static_cast<unsigned char*>(buffer), size, true, &stamp);
    if (tstamp) {
        // A stamp of 1500000000 ns becomes 1 s and 500000000 ns.
        tstamp->tv_sec = time_t(stamp / 1000000000);
        tstamp->tv_nsec = long(stamp % 1000000000);
    }
    refresh(sub);
    return ssize_t(n);
}

size_t snd_rawmidi_params_sizeof(void)
{
    return sizeof(snd_rawmidi_params_t);
}

int snd_rawmidi_params_malloc(snd_rawmidi_params_t** ptr)
{
    *ptr = static_cast<snd_rawmidi_params_t*>(std::calloc(1, sizeof(snd_rawmidi_params_t)));
    return *ptr ? 0 : -ENOMEM;
}

void snd_rawmidi_params_free(snd_rawmidi_params_t* obj)
{
    std::free(obj);
}

void snd_rawmidi_params_copy(snd_rawmidi_params_t* dst, const snd_rawmidi_params_t* src)
{
    *dst = *src;
}

int snd_rawmidi_params_current(snd_rawmidi_t* rmidi, snd_rawmidi_params_t* params)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_params_current"))
        return -EBADFD;
    params->buffer_size = rmidi->buffer_size;
    params->read_mode = rmidi->stamping ? SND_RAWMIDI_READ_TSTAMP : SND_RAWMIDI_READ_STANDARD;
    params->clock_type = rmidi->stamping ? SND_RAWMIDI_CLOCK_MONOTONIC : SND_RAWMIDI_CLOCK_NONE;
    return 0;
}

int snd_rawmidi_params_set_buffer_size(snd_rawmidi_t*, snd_rawmidi_params_t* params, size_t val)
{
    // Takes any size, because only the record changes here. The range is checked when
    // snd_rawmidi_params applies the record to a handle.
    params->buffer_size = val;
    return 0;
}

size_t snd_rawmidi_params_get_buffer_size(const snd_rawmidi_params_t* params)
{
    return params->buffer_size;
}

// The library refuses the stamp mode on output handles and on kernels
// without it.
int snd_rawmidi_params_set_read_mode(const snd_rawmidi_t* rawmidi, snd_rawmidi_params_t* params,
                                     snd_rawmidi_read_mode_t val)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (val != SND_RAWMIDI_READ_STANDARD && val != SND_RAWMIDI_READ_TSTAMP)
        return -EINVAL;
    if (val == SND_RAWMIDI_READ_TSTAMP && (!s.stamps_supported || rawmidi->sub->id.is_output))
        return -ENOTSUP;
    params->read_mode = val;
    return 0;
}

snd_rawmidi_read_mode_t snd_rawmidi_params_get_read_mode(const snd_rawmidi_params_t* params)
{
    return params->read_mode;
}

int snd_rawmidi_params_set_clock_type(const snd_rawmidi_t* rawmidi, snd_rawmidi_params_t* params,
                                      snd_rawmidi_clock_t val)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (val != SND_RAWMIDI_CLOCK_NONE && (!s.stamps_supported || rawmidi->sub->id.is_output))
        return -ENOTSUP;
    params->clock_type = val;
    return 0;
}

snd_rawmidi_clock_t snd_rawmidi_params_get_clock_type(const snd_rawmidi_params_t* params)
{
    return params->clock_type;
}

// As the kernel's: the buffer within 32 bytes and 1 MiB, a clock only with
// stamps; pending input is dropped when the parameters of an input change.
int snd_rawmidi_params(snd_rawmidi_t* rmidi, snd_rawmidi_params_t* params)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_params"))
        return -EBADFD;
    substream& sub = *rmidi->sub;
    if (int error = take_fault(s, alsa_raw_sim::rawmidi_params, sub.id))
        return error;
    if (sub.unplugged)
        return -ENODEV;
    // The stamp mode follows from the read mode alone. All checks are done before the handle is
    // touched, so a refused call leaves its settings and the pending input as they were.
    const bool stamps = params->read_mode == SND_RAWMIDI_READ_TSTAMP;
    if (params->buffer_size < 32 || params->buffer_size > 1024 * 1024 ||
        (!stamps && params->clock_type != SND_RAWMIDI_CLOCK_NONE))
        return -EINVAL;
    rmidi->buffer_size = params->buffer_size;
    rmidi->stamping = stamps;
    if (!sub.id.is_output) {
        // Both queues have to go together to stay in step, and the refresh then takes back the
        // readiness that the dropped bytes had given the descriptor. Input queued before this call
        // is lost even if the parameters are the same as before.
        sub.input.clear();
        sub.runs.clear();
        refresh(sub);
    }
    return 0;
}

ssize_t snd_rawmidi_write(snd_rawmidi_t* rmidi, const void* buffer, size_t size)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_write"))
        return -EBADFD;
    substream& sub = *rmidi->sub;
    if (!sub.id.is_output) {
        note(s, "snd_rawmidi_write on an input handle");
        return -EINVAL;
    }
    if (int error = take_fault(s, alsa_raw_sim::rawmidi_write, sub.id))
        return error;
    if (sub.unplugged)
        return -ENODEV;
    // Comes before the room check, so an empty write gives 0 even on a full device and leaves no
    // entry in writes.
    if (size == 0)
        return 0;
    if (sub.room == 0) {
        if (!(rmidi->mode & SND_RAWMIDI_NONBLOCK))
            note(s, "snd_rawmidi_write would block");
        return -EAGAIN;
    }
    // A write may be taken in part: with room for 10 bytes, a write of 16 records and returns 10.
    // The room is then 0, the refresh below makes the descriptor unwritable, and the next write
    // gets -EAGAIN.
    size_t n = std::min(size, sub.room);
    if (sub.room != SIZE_MAX)
        sub.room -= n;
    const auto* in = static_cast<const unsigned char*>(buffer);
    sub.writes.emplace_back(in, in + n);
    sub.write_times.push_back(monotonic_now_ns());
    trace_output(s, true, sub);
    refresh(sub);
    return ssize_t(n);
}

int snd_rawmidi_drop(snd_rawmidi_t* rmidi)
{
    kernel& s = sim();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_drop"))
        return -EBADFD;
    // Only sets the mark that spares snd_rawmidi_close its wait on a stuck device. What was
    // recorded in writes stays, so the test still sees bytes that were accepted before the drop.
    rmidi->sub->dropped = true;
    return 0;
}

int snd_rawmidi_drain(snd_rawmidi_t* rmidi)
{
    kernel& s = sim();
    std::unique_lock<std::mutex> guard(s.lock);
    if (!live(s, rmidi, "snd_rawmidi_drain"))
        return -EBADFD;
    substream& sub = *rmidi->sub;
    if (int error = take_fault(s, alsa_raw_sim::rawmidi_drain, sub.id))
        return error;
    if (sub.unplugged)
        return -ENODEV;
    // Counted before the wait, so a drain that times out with -EIO is included, while one that an
    // injected fault or an unplugged card ends is not.
    sub.drains++;
    // The kernel waits for the device to send what it holds, up to 10 s,
    // and then throws it away; here up to 2 s.
    if (sub.stuck && !s.unstuck.wait_for(guard, std::chrono::seconds(2), [&] { return !sub.stuck; }))
        return -EIO;
    return 0;
}

} // extern "C"
