// libFuzzer target for the sequencer backend's sequencer-to-JACK direction,
// run by libFuzzer's one thread, which stands in for the JACK process thread
// (the backend's read and write). The input makes sequencer events of any
// kind from up to four mirrored ports over several cycles: every type the
// MIDI event coder decodes and any other type number, with any data; SysEx
// whole, in pieces, empty, cut short, with status bytes inside, of any size
// up to what the input holds; stamped through the subscription at any real
// time, or sent straight with any queue, stamp mode and time. The cycles
// have any start frame (so the frame counter wraps), missed cycles, early or
// late snapshots and a queue clock that jumps either way by up to hours.
// For every cycle it checks each JACK event written to a capture port:
// - it holds exactly one whole MIDI message (never 0 bytes, the status byte
//   first, the length its status implies, a SysEx framed by 0xF0 .. 0xF7
//   with only data bytes between);
// - its frame lies inside the cycle, and no event of the port lies before
//   the one written ahead of it;
// - while all that was sent would fit one cycle's JACK buffer, every
//   message other than a SysEx comes out exactly once (JACK, and the
//   simulation, refuse an event earlier than the last one written: this is
//   what shows a message placed out of order), except those sent between
//   two cycles in which the sequencer refused an event for the full input
//   pool: the next read throws away all that waits, and the backend must
//   report at least as many events lost as were thrown away;
// and that no JACK call was misused. UBSan in this build aborts on any
// undefined behaviour, such as an overflow in the frame arithmetic.
//
// Input: one byte of set-up (ports 1 + bits 0-1, period from bits 2-3, JACK
// buffer size from bits 4-5, sample rate from bits 6-7), four bytes of the
// first cycle's start frame and four of the queue clock's seconds (little
// endian), then operations until the input ends:
//   00-9F  a fixed-length event from port op & 3: a type byte (below 0x40 a
//          row of the coder's table, else the byte itself as the type), a
//          stamp, then the 12 bytes of the event's data
//   A0-DF  a SysEx event from port op & 3: a size byte (FF: two more bytes,
//          little endian), a stamp, then its bytes; op bit 2 puts 0xF0
//          first, op bit 3 puts 0xF7 last; op bit 4 instead makes
//          0xF0 ... 0xF7 of that size in pieces of 1 + (next byte) bytes (or
//          more, for at most 256 pieces), its data bytes a pattern from one
//          more byte, and bits 2 and 3 then leave out the last or the first
//          piece
//   E0-EF  the cycle ends; op & 15 more periods pass before the next one;
//          one byte places the snapshot frame from 0 to 2 periods after the
//          cycle start, less 16 frames
//   F0-FF  the queue clock jumps by a signed byte times 2^(2 (op & 15))
//          microseconds
// A stamp is one byte and what it asks for: bits 0-1 0: through the
// subscription, at the snapshot plus a signed 16-bit count of 10 us;
// 1: through the subscription, at 4 bytes of seconds and 4 of nanoseconds
// (taken modulo a second); 2 and 3: sent straight to the backend's port,
// with a queue byte, a flags byte (its time stamp and mode bits), 4 bytes
// of seconds and 4 of nanoseconds as they come; 3 uses the backend's queue.
#include "cuelane_internal.h"
#include "midi_message_fault.h"

#include "alsa_seq_sim.h"
#include "jack_sim.h"

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

namespace {

int report_fd = 2;
// What the backend prints while it runs, caught so that its reports of
// input lost can be checked; passed on to the real standard error after.
std::FILE* real_stderr = nullptr;
char* caught = nullptr;
size_t caught_size = 0;

void catch_stderr()
{
    real_stderr = stderr;
    stderr = open_memstream(&caught, &caught_size);
    if (!stderr)
        stderr = real_stderr;
}

// The text caught since catch_stderr, which it passes on.
std::string release_stderr()
{
    if (stderr == real_stderr)
        return {};
    std::fclose(stderr);
    stderr = real_stderr;
    std::string text(caught, caught_size);
    std::free(caught);
    caught = nullptr;
    std::fputs(text.c_str(), stderr);
    return text;
}
constexpr int max_ports = 4;
constexpr int foreign_client = 20;
constexpr int64_t ns_per_s = 1000000000;
constexpr int64_t latest_ns = int64_t{0xFFFFFFFF} * ns_per_s + ns_per_s - 1;

[[noreturn]] void fail(const char* what, int port, const jack_sim::event* ev = nullptr)
{
    if (real_stderr && stderr != real_stderr)
        release_stderr();
    dprintf(report_fd, "sequencer capture fault on port %d: %s\n", port, what);
    if (ev) {
        dprintf(report_fd, "  at frame %u, %zu bytes:", ev->time, ev->bytes.size());
        for (size_t i = 0; i < ev->bytes.size() && i < 32; ++i)
            dprintf(report_fd, " %02X", ev->bytes[i]);
        dprintf(report_fd, "\n");
    }
    std::abort();
}

// The types that ALSA's MIDI event coder turns into bytes, and a few that
// it has no bytes for.
constexpr snd_seq_event_type_t coder_types[] = {
    SND_SEQ_EVENT_NOTEON,     SND_SEQ_EVENT_NOTEOFF,      SND_SEQ_EVENT_KEYPRESS,
    SND_SEQ_EVENT_CONTROLLER, SND_SEQ_EVENT_PGMCHANGE,    SND_SEQ_EVENT_CHANPRESS,
    SND_SEQ_EVENT_PITCHBEND,  SND_SEQ_EVENT_CONTROL14,    SND_SEQ_EVENT_NONREGPARAM,
    SND_SEQ_EVENT_REGPARAM,   SND_SEQ_EVENT_SONGPOS,      SND_SEQ_EVENT_SONGSEL,
    SND_SEQ_EVENT_QFRAME,     SND_SEQ_EVENT_TUNE_REQUEST, SND_SEQ_EVENT_CLOCK,
    SND_SEQ_EVENT_START,      SND_SEQ_EVENT_CONTINUE,     SND_SEQ_EVENT_STOP,
    SND_SEQ_EVENT_SENSING,    SND_SEQ_EVENT_RESET,        SND_SEQ_EVENT_NOTE,
    SND_SEQ_EVENT_TIMESIGN,   SND_SEQ_EVENT_KEYSIGN,      SND_SEQ_EVENT_SYSEX,
};
constexpr size_t coder_type_count = sizeof coder_types / sizeof coder_types[0];

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // Little endian; the operands of | would be read in no fixed order.
    uint32_t u16()
    {
        const uint32_t low = byte();
        return low | static_cast<uint32_t>(byte()) << 8;
    }
    uint32_t u32()
    {
        const uint32_t low = u16();
        return low | u16() << 16;
    }
};

// What the input sent and what came out, per port, for the check that no
// message other than a SysEx goes missing while nothing can have filled a
// JACK buffer.
struct tally {
    size_t messages_sent[max_ports];
    size_t messages_out[max_ports];
    // Those sent since the last cycle's read, and those that the sequencer
    // threw away at an input overflow.
    size_t messages_waiting[max_ports];
    size_t messages_overflowed[max_ports];
    size_t bytes_sent;  // every message's and every SysEx piece's bytes
    size_t events_sent; // every message and every SysEx piece
};
tally counts;
snd_midi_event_t* reference = nullptr; // the coder as the backend sets it up

struct cycle_clock {
    uint32_t nframes;
    uint32_t rate;
    uint32_t start;
    int64_t seq_now;
};

snd_seq_addr_t address(int client, int port)
{
    return {static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
}

// How an event reaches the backend: read from the input before the event.
struct stamp {
    uint8_t how;
    int64_t at_ns;     // through the subscription
    uint8_t queue;     // sent straight
    uint8_t flags;
    uint32_t sec, nsec;
};

stamp read_stamp(reader& in, const cycle_clock& clock)
{
    stamp s{};
    s.how = in.byte() & 3;
    if (s.how == 0) {
        const int16_t step = static_cast<int16_t>(in.u16());
        s.at_ns = clock.seq_now + int64_t{step} * 10000;
        if (s.at_ns < 0)
            s.at_ns = 0;
    } else if (s.how == 1) {
        const int64_t sec = in.u32();
        s.at_ns = sec * ns_per_s + in.u32() % ns_per_s;
    } else {
        s.queue = in.byte();
        s.flags = in.byte() & (SND_SEQ_TIME_STAMP_MASK | SND_SEQ_TIME_MODE_MASK);
        s.sec = in.u32();
        s.nsec = in.u32();
    }
    return s;
}

void send(snd_seq_event_t ev, const stamp& s, int k, int queue)
{
    const snd_seq_addr_t from = address(foreign_client, k);
    if (s.how < 2) {
        alsa_seq_sim::deliver_event(from, ev, s.at_ns);
        return;
    }
    ev.queue = s.how == 3 ? static_cast<unsigned char>(queue) : s.queue;
    ev.flags = static_cast<unsigned char>((ev.flags & SND_SEQ_EVENT_LENGTH_MASK) | s.flags);
    ev.time.time.tv_sec = s.sec;
    ev.time.time.tv_nsec = s.nsec;
    ev.source = from;
    alsa_seq_sim::send_to(address(alsa_seq_sim::own_client(), 0), ev);
}

void fixed_event(reader& in, int k, int queue, const cycle_clock& clock)
{
    snd_seq_event_t ev{};
    const uint8_t t = in.byte();
    ev.type = t < 0x40 ? coder_types[t % coder_type_count] : static_cast<snd_seq_event_type_t>(t);
    ev.flags = SND_SEQ_EVENT_LENGTH_FIXED;
    const stamp s = read_stamp(in, clock);
    unsigned char data[12];
    for (unsigned char& b : data)
        b = in.byte();
    static_assert(sizeof data <= sizeof ev.data);
    std::memcpy(&ev.data, data, sizeof data);
    send(ev, s, k, queue);
    // A fixed-length SysEx event carries nothing; any other event gives as
    // many messages as the coder makes status bytes for it.
    unsigned char decoded[64];
    snd_midi_event_reset_decode(reference);
    const long n = ev.type == SND_SEQ_EVENT_SYSEX ? 0 : snd_midi_event_decode(reference, decoded, sizeof decoded, &ev);
    for (long i = 0; i < n; ++i)
        if (decoded[i] >= 0x80) {
            counts.messages_sent[k] += 1;
            counts.messages_waiting[k] += 1;
            counts.events_sent += 1;
        }
    counts.bytes_sent += n > 0 ? static_cast<size_t>(n) : 0;
}

// One variable-length SysEx event of the bytes given.
void sysex_piece(const bytes& piece, const stamp& s, int k, int queue)
{
    snd_seq_event_t ev{};
    snd_seq_ev_set_sysex(&ev, static_cast<unsigned int>(piece.size()), const_cast<unsigned char*>(piece.data()));
    send(ev, s, k, queue);
    counts.bytes_sent += piece.size();
    counts.events_sent += 1;
}

void sysex_event(reader& in, uint8_t op, int k, int queue, const cycle_clock& clock)
{
    size_t n = in.byte();
    if (n == 0xFF)
        n = in.u16();
    const stamp s = read_stamp(in, clock);
    if (op & 16) {
        // A SysEx of n bytes as a device's sequencer client sends a long
        // one: pieces of one size, the first beginning with 0xF0, the last
        // ending with 0xF7; op bit 2 leaves out the last piece, bit 3 the
        // first. Its data bytes are a pattern, so that a long one costs
        // the input nothing, and it has at most 256 pieces, so that an
        // input stays quick to run.
        const size_t piece_size = std::max<size_t>(1 + in.byte(), n / 256 + 1);
        const uint8_t pattern = in.byte();
        bytes whole(n < 2 ? 2 : n);
        for (size_t i = 1; i + 1 < whole.size(); ++i)
            whole[i] = static_cast<unsigned char>((i * pattern) & 0x7F);
        whole.front() = 0xF0;
        whole.back() = 0xF7;
        const size_t first = op & 8 ? piece_size : 0;
        size_t end = whole.size();
        if (op & 4)
            end = end > piece_size ? (end - 1) / piece_size * piece_size : 0;
        for (size_t at = first; at < end; at += piece_size)
            sysex_piece(bytes(whole.begin() + static_cast<long>(at),
                              whole.begin() + static_cast<long>(std::min(at + piece_size, end))),
                        s, k, queue);
        return;
    }
    if (n > in.size - in.at)
        n = in.size - in.at;
    bytes sysex(in.data + in.at, in.data + in.at + n);
    in.at += n;
    if (!sysex.empty() && (op & 4))
        sysex.front() = 0xF0;
    if (!sysex.empty() && (op & 8))
        sysex.back() = 0xF7;
    sysex_piece(sysex, s, k, queue);
}

// The events of one capture port in this cycle, as JACK would hand them to
// a reader.
void check_port(jack_port_t* port, int k, uint32_t nframes)
{
    const std::vector<jack_sim::event> got = jack_sim::events(port);
    for (size_t i = 0; i < got.size(); ++i) {
        const jack_sim::event& e = got[i];
        if (const char* why = midi_message::fault(e.bytes))
            fail(why, k, &e);
        if (e.time >= nframes)
            fail("an event beyond the cycle's last frame", k, &e);
        if (i > 0 && e.time < got[i - 1].time)
            fail("an event before the one written ahead of it", k, &e);
        if (e.bytes[0] != 0xF0)
            counts.messages_out[k] += 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // libFuzzer's -close_fd_mask=2 silences the backend's lines about
    // dropped messages; the target's own reports keep a descriptor of their
    // own.
    report_fd = dup(2);
    // The sanitizers' reports, too, go past the caught standard error.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(report_fd)));
    snd_midi_event_new(cuelane_internal::decode_bytes, &reference);
    snd_midi_event_no_status(reference, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reader in{data, size};
    const uint8_t setup = in.byte();
    const int ports = 1 + (setup & 3);
    static constexpr uint32_t periods[4] = {64, 256, 1024, 4096};
    static constexpr size_t buffers[4] = {65536, 32768, 4096, 256};
    static constexpr uint32_t rates[4] = {48000, 44100, 96000, 192000};
    cycle_clock clock{periods[(setup >> 2) & 3], rates[setup >> 6], 0, 0};
    clock.start = in.u32();
    clock.seq_now = int64_t{in.u32()} * ns_per_s;

    jack_sim::reset(clock.rate, clock.nframes);
    const size_t capacity = buffers[(setup >> 4) & 3];
    jack_sim::set_buffer_capacity(capacity);
    counts = {};
    alsa_seq_sim::reset();
    constexpr unsigned int read_caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    for (int k = 0; k < ports; ++k)
        alsa_seq_sim::add_port(foreign_client, k, "Keys", read_caps);
    catch_stderr();
    midi_backend* b = cuelane_new(jack_sim::client(), nullptr);
    if (!b || b->attach(b) != 0 || b->start(b) != 0)
        fail("the backend did not start", -1);
    const int queue = reinterpret_cast<cuelane_internal::cuelane*>(b)->queue;

    jack_port_t* out[max_ports] = {};
    for (int k = 0; k < ports; ++k) {
        out[k] = jack_sim::find("in-" + std::to_string(foreign_client) + "-" + std::to_string(k) + "-Keys");
        if (!out[k])
            fail("no JACK port for a readable sequencer port", k);
    }

    // The cycle before the input's drains the queue's start request.
    const uint32_t n = clock.nframes;
    alsa_seq_sim::set_queue_time(clock.seq_now);
    jack_sim::set_cycle(clock.start - n, n, clock.start - n);
    b->read(b, n);
    b->write(b, n);
    const int own = alsa_seq_sim::own_client();
    size_t refused_seen = alsa_seq_sim::input_lost(own).refused;

    auto run_cycle = [&](uint32_t snapshot_at) {
        alsa_seq_sim::set_queue_time(clock.seq_now);
        jack_sim::set_cycle(clock.start, n, clock.start + snapshot_at);
        // An event refused for the full input pool since the last read
        // makes this read throw away all that waits.
        const size_t refused = alsa_seq_sim::input_lost(own).refused;
        for (int k = 0; k < ports; ++k) {
            if (refused != refused_seen)
                counts.messages_overflowed[k] += counts.messages_waiting[k];
            counts.messages_waiting[k] = 0;
        }
        refused_seen = refused;
        b->read(b, n);
        b->write(b, n);
        for (int k = 0; k < ports; ++k)
            check_port(out[k], k, n);
    };
    bool open = false;
    while (in.more()) {
        const uint8_t op = in.byte();
        const int k = op & 3;
        open = true;
        if (op < 0xA0) {
            fixed_event(in, k, queue, clock);
        } else if (op < 0xE0) {
            sysex_event(in, op, k, queue, clock);
        } else if (op < 0xF0) {
            // A snapshot from 16 frames before the cycle's start (a late
            // cycle start) to two periods after it.
            const uint32_t snapshot_at = static_cast<uint32_t>(in.byte()) * 2 * n / 256 - 16;
            run_cycle(snapshot_at);
            const uint32_t periods_gone = 1 + (op & 15);
            clock.start += n * periods_gone;
            clock.seq_now += int64_t{periods_gone} * n * ns_per_s / clock.rate;
            open = false;
        } else {
            clock.seq_now += int64_t{static_cast<int8_t>(in.byte())} * (int64_t{1000} << (2 * (op & 15)));
            // The queue's real time is a 32-bit count of seconds.
            clock.seq_now = std::clamp<int64_t>(clock.seq_now, 0, latest_ns);
        }
    }
    if (open)
        run_cycle(0);
    // A second of cycles takes out what was held for them: a held message
    // waits for the cycle its frame falls in, which a late snapshot or a
    // jump of the queue's clock can put up to a second ahead.
    // The queue's clock stops at the end of its range (no queue runs for
    // 136 years), so that a message stamped there still comes due.
    for (uint32_t i = 0; i < clock.rate / n + 2; ++i) {
        clock.start += n;
        clock.seq_now = std::min(clock.seq_now + int64_t{n} * ns_per_s / clock.rate, latest_ns);
        run_cycle(0);
    }

    // The JACK buffer refuses an event that it has no room for (bytes, or
    // the simulation's 1024 events) and one earlier than the last written:
    // with less sent than one cycle's buffer takes, a missing message was
    // refused for its frame or lost on the way. Only those that an input
    // overflow threw away are missing, and their report is checked once the
    // backend has stopped.
    if (counts.bytes_sent <= capacity && counts.events_sent <= 1024)
        for (int k = 0; k < ports; ++k) {
            const size_t expected = counts.messages_sent[k] - counts.messages_overflowed[k];
            if (counts.messages_out[k] != expected)
                fail(counts.messages_out[k] < expected ? "a message went missing" : "more messages than were sent",
                     k);
        }
    const size_t thrown_away = alsa_seq_sim::input_lost(own).thrown_away;

    b->destroy(b);
    // The backend reports each overflow's loss, counted in the cells of the
    // input pool that the events took (at least one an event), once a
    // second and at the stop: never fewer than were thrown away.
    const std::string printed = release_stderr();
    size_t reported = 0;
    for (size_t at = 0; at < printed.size();) {
        size_t end = printed.find('\n', at);
        if (end == std::string::npos)
            end = printed.size();
        unsigned long lost;
        int tail = 0;
        const std::string line = printed.substr(at, end - at);
        if (std::sscanf(line.c_str(), "%lu event(s) lost, the sequencer's input queue overflowed: %n", &lost,
                        &tail) == 1 &&
            tail > 0)
            reported += lost;
        at = end + 1;
    }
    if (reported < thrown_away)
        fail("fewer events reported lost than an input overflow threw away", -1);
    if (!jack_sim::misuse().empty())
        fail(jack_sim::misuse()[0].c_str(), -1);
    if (!alsa_seq_sim::misuse().empty())
        fail(alsa_seq_sim::misuse()[0].c_str(), -1);
    return 0;
}
