// Module tests of cuelane/seq_process.cpp, JACK to sequencer (with the pacing
// toward a sound card's port, cuelane/seq_pace.cpp): the scheduled time of
// every JACK event one period later on the queue's real-time clock, across
// the frame counter's wrap, in late cycles and under the per-port monotonic
// clamp; the event's address, queue and flags. Runs on the test's main thread
// as the process thread.
#include "cuelane_fixture.h"
#include "cuelane_internal.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

using namespace cuelane_test;

namespace {

struct output : backend_test {
    jack_port_t* in = nullptr;

    virtual void before_start() {}

    void SetUp() override
    {
        fresh([&] {
            before_start();
            // Room for the longest SysEx the backend takes.
            jack_sim::set_buffer_capacity(65536);
            alsa_seq_sim::add_port(20, 0, "Synth", write_caps);
        });
        attach_and_start();
        in = jack_sim::find("out-20-0-Synth");
        ASSERT_TRUE(in);
        alsa_seq_sim::clear_sent();
    }

    // One cycle whose input buffer holds the given events.
    std::vector<alsa_seq_sim::sent_event> send(jack_nframes_t cycle_start, jack_nframes_t frame_now,
                                               int64_t seq_now_ns,
                                               const std::vector<jack_sim::event>& events)
    {
        alsa_seq_sim::clear_sent();
        return send_more(in, cycle_start, frame_now, seq_now_ns, events);
    }

    // The same into the JACK port to, adding to what was sent before.
    std::vector<alsa_seq_sim::sent_event> send_more(jack_port_t* to, jack_nframes_t cycle_start,
                                                    jack_nframes_t frame_now, int64_t seq_now_ns,
                                                    const std::vector<jack_sim::event>& events)
    {
        jack_sim::set_cycle(cycle_start, 256, frame_now);
        jack_sim::clear(to);
        for (const auto& e : events)
            EXPECT_EQ(jack_sim::put_event(to, e.time, e.bytes), 0);
        alsa_seq_sim::set_queue_time(seq_now_ns);
        cycle(cycle_start, 256, frame_now);
        return alsa_seq_sim::sent(own());
    }
};

TEST_F(output, events_are_scheduled_one_period_after_their_frame)
{
    struct {
        const char* what;
        jack_nframes_t cycle_start, frame_now, time;
        int64_t expected_ns;
    } cases[] = {
        // 1000 + 5 + 256 - 1010 = 251 frames = 5229166 ns.
        {"worked example", 1000, 1010, 5, 2005229166},
        // 4294967200 + 0 + 256 - 4294967210 = 246 frames = 5125000 ns.
        {"across the frame counter's wrap", 4294967200u, 4294967210u, 0, 2005125000},
        {"snapshot at the cycle's start", 1000, 1000, 255, 2010645833},
        // frame_now is past the due frame 1261: the event goes out at once.
        {"late cycle", 1000, 1300, 5, 2000000000},
        // After a stall JACK's estimate can lie far behind a cycle that has
        // begun: here 720 frames (15 ms). The frame now is the cycle's start
        // less a millisecond, 9952: 10000 + 5 + 256 - 9952 = 309 frames, not
        // the 981 that the estimate would give.
        {"estimate far behind the cycle's start", 10000, 10000 - 720, 5, 2006437500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh port each time, so that no earlier event clamps this one.
        next_row();
        auto sent = send(c.cycle_start, c.frame_now, 2000000000, {{c.time, {0x90, 60, 100}}});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].time_ns, c.expected_ns);
    }
}

// After a stall of the server the cycles resume at once while JACK's
// estimate still extends the line from before it, here 150 ms (7200
// frames) ahead of the cycle's start: the frame now counts for the
// callbacks' usual lead (10 frames) and a millisecond, so the event is due
// 5 + 256 - 58 = 203 frames after the snapshot, not at once.
TEST_F(output, events_keep_their_time_while_jacks_estimate_runs_ahead_after_a_stall)
{
    auto on_line = [](jack_nframes_t frame) { return 2000000000 + int64_t(frame - 100000) * 1000000000 / 48000; };
    jack_nframes_t c = 100000;
    for (int k = 0; k < 4; ++k, c += 256)
        send(c, c + 10, on_line(c + 10), {});
    usleep(30000); // longer than two periods
    auto sent = send(c, c + 7200, on_line(c + 58), {{5, {0x90, 60, 100}}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NEAR(double(sent[0].time_ns), double(on_line(c + 58) + 4229166), 2); // ns rounding of the line
    // Once the estimate is back the snapshot is its own again.
    c += 256;
    sent = send(c, c + 30, on_line(c + 30), {{5, {0x90, 61, 100}}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NEAR(double(sent[0].time_ns), double(on_line(c + 30) + 4812500), 2); // 231 frames
}

TEST_F(output, the_event_goes_to_the_mirrored_port_on_the_own_queue_in_absolute_real_time)
{
    auto sent = send(1000, 1010, 2000000000, {{5, {0x90, 60, 100}}});
    ASSERT_EQ(sent.size(), 1u);
    const snd_seq_event_t& ev = sent[0].ev;
    EXPECT_EQ(ev.time.time.tv_sec, 2u);
    EXPECT_EQ(ev.time.time.tv_nsec, 5229166u);
    EXPECT_EQ(ev.flags & (SND_SEQ_TIME_STAMP_MASK | SND_SEQ_TIME_MODE_MASK),
              SND_SEQ_TIME_STAMP_REAL | SND_SEQ_TIME_MODE_ABS);
    EXPECT_EQ(ev.queue, 0);
    EXPECT_EQ(ev.source.client, own());
    EXPECT_EQ(ev.source.port, 0);
    EXPECT_EQ(ev.dest.client, 20);
    EXPECT_EQ(ev.dest.port, 0);
    EXPECT_EQ(ev.tag, 0);
    EXPECT_EQ(ev.type, SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ(sent[0].bytes, (std::vector<unsigned char>{0x90, 60, 100}));
}

TEST_F(output, a_ports_scheduled_times_never_decrease)
{
    // 200 + 256 - 10 = 446 frames: 2009291666 ns.
    auto first = send(1000, 1010, 2000000000, {{200, {0x90, 60, 100}}});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].time_ns, 2009291666);
    // The next cycle comes after a pause, so that its snapshot stands
    // alone, and it lags: its first candidate (2005333333 ns) would come
    // before the previous event, so it is held at that time; a later
    // candidate goes at its own time.
    auto second = send(2280, 2280, 2000000000, {{0, {0x90, 61, 100}}, {250, {0x90, 62, 100}}});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].time_ns, 2009291666);
    EXPECT_EQ(second[1].time_ns, 2010541666);
}

TEST_F(output, a_late_cycle_does_not_hold_later_events)
{
    auto late = send(1000, 1300, 2000000000, {{5, {0x90, 60, 100}}});
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].time_ns, 2000000000);
    // The next cycle runs on time and its event goes out at its own time.
    auto next = send(1256, 1266, 2005000000, {{0, {0x80, 60, 64}}});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].time_ns, 2005000000 + int64_t(246) * 1000000000 / 48000);
}

TEST_F(output, events_without_a_complete_message_send_nothing_and_the_rest_still_goes)
{
    EXPECT_TRUE(send(1000, 1010, 2000000000, {}).empty());
    std::vector<unsigned char> sysex = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    auto sent = send(1000, 1010, 2000000000,
                     {{1, {}}, {2, {0x90, 60}}, {3, sysex}, {4, {0xB0, 7, 100}}});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ev.type, SND_SEQ_EVENT_SYSEX);
    // The encoder's length flag stays beside the time flags.
    EXPECT_EQ(sent[0].ev.flags & SND_SEQ_EVENT_LENGTH_MASK, SND_SEQ_EVENT_LENGTH_VARIABLE);
    EXPECT_EQ(sent[0].bytes, sysex);
    EXPECT_EQ(sent[1].bytes, (std::vector<unsigned char>{0xB0, 7, 100}));
}

TEST_F(output, every_message_of_a_jack_event_goes_out_as_an_event_of_its_own_in_order)
{
    using bytes = std::vector<unsigned char>;
    struct {
        const char* what;
        bytes event;
        std::vector<bytes> sent;
        const char* err;
    } cases[] = {
        {"two note-ons", {0x90, 60, 100, 0x90, 64, 100}, {{0x90, 60, 100}, {0x90, 64, 100}}, ""},
        {"a note-on, then a SysEx, then a control change",
         {0x90, 60, 100, 0xF0, 0x7E, 0x01, 0xF7, 0xB0, 7, 100},
         {{0x90, 60, 100}, {0xF0, 0x7E, 0x01, 0xF7}, {0xB0, 7, 100}},
         ""},
        {"running status", {0x90, 60, 100, 64, 100, 67, 0}, {{0x90, 60, 100}, {0x90, 64, 100}, {0x90, 67, 0}}, ""},
        {"a real-time message inside a message", {0x90, 60, 0xF8, 100}, {{0xF8}, {0x90, 60, 100}}, ""},
        {"a program change, then a note-off", {0xC0, 5, 0x80, 60, 64}, {{0xC0, 5}, {0x80, 60, 64}}, ""},
        {"a cut-off tail", {0x90, 60, 100, 0x90, 64},
         {{0x90, 60, 100}},
         "message of 2 bytes dropped: out-20-0-Synth\n"},
        {"no running status after a SysEx", {0xF0, 0x01, 0xF7, 60, 100, 0xB0, 7, 1},
         {{0xF0, 0x01, 0xF7}, {0xB0, 7, 1}},
         "message of 2 bytes dropped: out-20-0-Synth\n"},
        {"data bytes without a status", {60, 100, 0x90, 60, 100},
         {{0x90, 60, 100}},
         "message of 2 bytes dropped: out-20-0-Synth\n"},
        {"a SysEx that is not whole ends the event", {0x90, 60, 100, 0xF0, 0x01, 0x90, 62, 100},
         {{0x90, 60, 100}},
         "message of 5 bytes dropped: out-20-0-Synth\n"},
        {"a lone end of SysEx", {0x90, 60, 100, 0xF7},
         {{0x90, 60, 100}},
         "message of 1 bytes dropped: out-20-0-Synth\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        stderr_capture capture;
        auto sent = send(1000, 1010, 2000000000, {{5, c.event}});
        // The port thread prints the lines; stopping it prints what is left.
        ASSERT_EQ(backend->stop(backend), 0);
        EXPECT_EQ(capture.take(), c.err);
        std::vector<bytes> got;
        for (const auto& e : sent) {
            got.push_back(e.bytes);
            // Every message at the JACK event's time.
            EXPECT_EQ(e.time_ns, 2005229166);
            EXPECT_EQ(e.ev.dest.client, 20);
        }
        EXPECT_EQ(got, c.sent);
    }
}

std::vector<unsigned char> sysex_of(size_t size)
{
    std::vector<unsigned char> sysex(size, 0);
    sysex.front() = 0xF0;
    for (size_t i = 1; i + 1 < size; ++i)
        sysex[i] = static_cast<unsigned char>((i * 7) & 0x7F);
    sysex.back() = 0xF7;
    return sysex;
}

TEST_F(output, a_sysex_of_any_length_the_jack_buffer_carries_goes_out_as_one_whole_event)
{
    int64_t now_ns = 2000000000;
    for (size_t size : {1024u, 4104u, 16384u, 30720u, 55944u}) {
        SCOPED_TRACE(size);
        auto sysex = sysex_of(size);
        // A second apart, so that the queue has delivered the one before.
        now_ns += 1000000000;
        auto sent = send(1000, 1010, now_ns, {{5, sysex}, {6, {0x90, 60, 100}}});
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].ev.type, SND_SEQ_EVENT_SYSEX);
        EXPECT_EQ(sent[0].ev.flags & SND_SEQ_EVENT_LENGTH_MASK, SND_SEQ_EVENT_LENGTH_VARIABLE);
        EXPECT_EQ(sent[0].ev.flags & (SND_SEQ_TIME_STAMP_MASK | SND_SEQ_TIME_MODE_MASK),
                  SND_SEQ_TIME_STAMP_REAL | SND_SEQ_TIME_MODE_ABS);
        EXPECT_EQ(sent[0].ev.dest.client, 20);
        EXPECT_TRUE(sent[0].bytes == sysex);
        EXPECT_EQ(sent[1].bytes, (std::vector<unsigned char>{0x90, 60, 100}));
        EXPECT_LE(sent[0].time_ns, sent[1].time_ns);
    }
}

TEST_F(output, a_sysex_with_a_hole_or_without_its_end_sends_nothing)
{
    auto sysex = sysex_of(3000);
    std::vector<unsigned char> open(sysex.begin(), sysex.end() - 1);
    auto broken = sysex;
    broken[1500] = 0x90;
    auto sent = send(1000, 1010, 2000000000, {{5, open}, {6, broken}, {7, {0x90, 60, 100}}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (std::vector<unsigned char>{0x90, 60, 100}));
}

struct small_output_pool : output {
    void before_start() override { alsa_seq_sim::refuse_client_pool(true); }
};

TEST_F(small_output_pool, a_sysex_larger_than_the_kernel_takes_is_dropped_whole_with_one_line)
{
    // The kernel kept its output pool of 500 events: 498 cells of 28 bytes
    // is the largest SysEx it takes as one event. The library's buffer
    // (501 cells) would take one a byte longer; the one too long comes
    // first, into the empty buffer, so only the backend's own limit drops
    // it. Behind the largest, which fills the buffer, the size check is not
    // what refuses it.
    struct {
        const char* what;
        size_t first, second;
    } cases[] = {
        {"the one too long into an empty buffer", 13945, 13944},
        {"the one too long behind the largest", 13944, 13945},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        stderr_capture capture;
        auto sent = send(1000, 1010, 2000000000,
                         {{5, sysex_of(c.first)}, {6, sysex_of(c.second)}, {7, {0x90, 60, 100}}});
        ASSERT_EQ(backend->stop(backend), 0);
        std::string err = capture.take();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].bytes.size(), 13944u);
        EXPECT_EQ(sent[1].bytes, (std::vector<unsigned char>{0x90, 60, 100}));
        EXPECT_EQ(err, "message of 13945 bytes dropped: out-20-0-Synth\n");
    }
}

// Floods of 1000 events in one cycle, more than the library's output buffer
// takes (sized to the kernel's pool of 500 events): what does not fit is
// counted, and the port thread reports the counts with the port's name, the
// first at once and every later line a second after the one before, so
// that a flood in every cycle gives one line a second, not one a cycle.
TEST_F(small_output_pool, events_the_sequencer_refuses_are_counted_and_reported_at_most_once_a_second)
{
    stderr_capture capture;
    std::vector<jack_sim::event> flood;
    for (int i = 0; i < 1000; ++i)
        flood.push_back({static_cast<jack_nframes_t>(i / 4), {0xB0, 7, static_cast<unsigned char>(i % 128)}});
    const std::string tail = " event(s) dropped, the sequencer was full: out-20-0-Synth";
    std::vector<std::chrono::steady_clock::time_point> seen;
    size_t reported = 0;
    std::string pending;
    // Takes the lines printed so far; false on a line of another form.
    auto take_lines = [&] {
        pending += capture.take();
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
                return false;
            reported += std::stoul(line);
            seen.push_back(std::chrono::steady_clock::now());
        }
        return true;
    };
    // What the library's buffer did not take: the pool takes its 500 cells'
    // worth at the drain, and what is left waits in the buffer for the next.
    auto refused_by = [&](jack_nframes_t start, int64_t now_ns) {
        const size_t before = alsa_seq_sim::output_pending(own());
        const size_t drained = send(start, start + 10, now_ns, flood).size();
        return flood.size() - (drained + alsa_seq_sim::output_pending(own()) - before);
    };
    const size_t first = refused_by(1000, 2000000000);
    ASSERT_GT(first, 0u);
    ASSERT_TRUE(wait_until([&] { return !take_lines() || reported >= first; }));
    EXPECT_EQ(reported, first);
    const size_t all = first + refused_by(2000, 3000000000) + refused_by(3000, 4000000000);
    ASSERT_TRUE(wait_until([&] { return !take_lines() || reported >= all; }, std::chrono::seconds(5)));
    EXPECT_EQ(reported, all) << pending;
    EXPECT_GE(seen.size(), 2u);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i] - seen[i - 1], std::chrono::milliseconds(950)) << "line " << i;
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(capture.take(), "");
}

// Beside the application's Synth, two sound cards' ports: the kernel's MIDI
// driver behind each writes each event into the card's 4096-byte buffer
// and cuts what does not fit; the device drains it at a MIDI cable's rate.
// Cycles run one after the other, the queue's clock at each cycle's start.
struct device_output : output {
    jack_port_t* dev = nullptr;
    jack_port_t* dev2 = nullptr;
    const std::vector<unsigned char> note = {0x90, 60, 100};
    int period = 0;
    static constexpr int64_t period_ns = int64_t(256) * 1000000000 / 48000;

    void before_start() override
    {
        for (int client : {24, 25})
            alsa_seq_sim::add_port(client, 0, "Card MIDI " + std::to_string(client - 23), write_caps,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE |
                                       SND_SEQ_PORT_TYPE_PORT);
    }

    void SetUp() override
    {
        output::SetUp();
        if (HasFatalFailure())
            return;
        dev = jack_sim::find("out-24-0-Card-MIDI-1");
        dev2 = jack_sim::find("out-25-0-Card-MIDI-2");
        ASSERT_TRUE(dev && dev2);
        period = 0;
    }

    static int64_t now_ns(int k) { return 2000000000 + int64_t(k) * 256 * 1000000000 / 48000; }
    // When an event at frame t of the k-th cycle is due, one period later.
    static int64_t due_ns(int k, jack_nframes_t t) { return now_ns(k) + int64_t(256 + t) * 1000000000 / 48000; }

    // The next cycle, with these events in the JACK ports.
    void step(const std::vector<std::pair<jack_port_t*, jack_sim::event>>& events = {})
    {
        const jack_nframes_t start = 1000 + 256 * static_cast<jack_nframes_t>(period);
        jack_sim::set_cycle(start, 256, start);
        for (jack_port_t* p : {in, dev, dev2})
            jack_sim::clear(p);
        for (const auto& [p, e] : events)
            EXPECT_EQ(jack_sim::put_event(p, e.time, e.bytes), 0);
        alsa_seq_sim::set_queue_time(now_ns(period));
        cycle(start, 256, start);
        ++period;
    }

    // Cycles without events until the queue's clock is ns further on.
    void run_for(int64_t ns)
    {
        for (const int64_t until = now_ns(period) + ns; now_ns(period) < until;)
            step();
    }

    // What was sent toward the port of client c.
    std::vector<alsa_seq_sim::sent_event> sent_to(int c) const
    {
        std::vector<alsa_seq_sim::sent_event> out;
        for (auto& e : alsa_seq_sim::sent(own()))
            if (e.ev.dest.client == c)
                out.push_back(e);
        return out;
    }

    alsa_seq_sim::device_intake intake(int c = 24) const
    {
        return alsa_seq_sim::device_received(own(), addr(c, 0));
    }
};

std::vector<unsigned char> joined(const std::vector<std::vector<unsigned char>>& parts)
{
    std::vector<unsigned char> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(device_output, dumps_reach_the_device_whole_and_in_order_and_the_next_note_after_them)
{
    struct {
        const char* what;
        std::vector<size_t> sizes;
        int64_t at_most_ns; // from the first event to the note
    } cases[] = {
        {"longer than the device's buffer", {4104}, 1000000000},
        {"a 30 KB bank", {30720}, 9700000000},
        {"two 3 KB dumps in a row", {3000, 3000}, 1500000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        std::vector<std::pair<jack_port_t*, jack_sim::event>> events;
        std::vector<std::vector<unsigned char>> parts;
        for (size_t size : c.sizes) {
            parts.push_back(sysex_of(size));
            events.push_back({dev, {static_cast<jack_nframes_t>(events.size()), parts.back()}});
        }
        parts.push_back(note);
        events.push_back({dev, {10, note}});
        step(events);
        run_for(c.at_most_ns + 500000000);
        auto got = intake();
        EXPECT_EQ(got.cut, 0u);
        EXPECT_TRUE(got.bytes == joined(parts));
        auto sent = sent_to(24);
        ASSERT_FALSE(sent.empty());
        EXPECT_LE(got.last_ns - sent.front().time_ns, c.at_most_ns);
        // Nothing after the dump goes before its end, and nothing reaches
        // the kernel more than two cycles before its time.
        EXPECT_EQ(sent.back().bytes, note);
        for (const auto& e : sent)
            EXPECT_LE(e.time_ns - e.accepted_ns, 2 * period_ns + period_ns / 2);
    }
}

// The model of the device's buffer drains: once a dump is through, the
// next note goes at its own time, not behind what the dump left.
TEST_F(device_output, after_a_dump_has_drained_a_note_goes_at_its_own_time)
{
    for (int64_t wait_ns : {int64_t(11000000000), int64_t(20000000000)}) {
        SCOPED_TRACE(wait_ns);
        next_row();
        step({{dev, {0, sysex_of(30720)}}});
        run_for(wait_ns);
        const int k = period;
        step({{dev, {7, note}}});
        auto sent = sent_to(24);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().bytes, note);
        EXPECT_NEAR(sent.back().time_ns, due_ns(k, 7), 1);
        EXPECT_EQ(intake().cut, 0u);
    }
}

// Three bank dumps to one device, in three cycles in a row, while notes go
// to the application's port and to the other device in every cycle: each
// note reaches the kernel before its time and goes at it; the dumps arrive
// whole.
TEST_F(device_output, dumps_to_one_device_hold_back_no_note_to_another_port)
{
    std::vector<std::vector<unsigned char>> dumps;
    std::vector<int64_t> due;
    for (int k = 0; k < 400; ++k) {
        std::vector<std::pair<jack_port_t*, jack_sim::event>> events;
        if (k < 3) {
            dumps.push_back(sysex_of(30720));
            dumps.back()[1] = static_cast<unsigned char>(k);
            events.push_back({dev, {0, dumps.back()}});
        }
        events.push_back({in, {static_cast<jack_nframes_t>(k % 200), note}});
        events.push_back({dev2, {static_cast<jack_nframes_t>(k % 200), note}});
        due.push_back(due_ns(period, static_cast<jack_nframes_t>(k % 200)));
        step(events);
    }
    run_for(31000000000);
    for (int c : {20, 25}) {
        SCOPED_TRACE(c);
        auto sent = sent_to(c);
        ASSERT_EQ(sent.size(), due.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(sent[i].time_ns, due[i], 1);
            EXPECT_LE(sent[i].accepted_ns, sent[i].time_ns);
        }
    }
    auto got = intake();
    EXPECT_EQ(got.cut, 0u);
    EXPECT_TRUE(got.bytes == joined(dumps));
}

// Two bank dumps in one cycle, one to each device: both arrive whole.
TEST_F(device_output, two_dumps_in_one_cycle_to_two_devices_both_arrive_whole)
{
    stderr_capture capture;
    auto first = sysex_of(30720);
    auto second = sysex_of(30720);
    second[1] = 0x55;
    step({{dev, {0, first}}, {dev2, {0, second}}});
    run_for(10500000000);
    for (auto [c, dump] : {std::pair{24, first}, std::pair{25, second}}) {
        SCOPED_TRACE(c);
        auto got = intake(c);
        EXPECT_EQ(got.cut, 0u);
        EXPECT_TRUE(got.bytes == dump);
    }
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(capture.take(), "");
}

// What the port thread publishes when it looks at the kernel's buffer of the
// device behind port: used bytes, now. Cycles here run within microseconds,
// and a look that repeats the one before is no new look: each is made a
// microsecond later than the one before at least.
void look_finds(cuelane_internal::seq_port* port, uint64_t used)
{
    static uint64_t last_us = 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
    if (us <= last_us)
        us = last_us + 1;
    last_us = us;
    port->pace.seen.store(us << 16 | used, std::memory_order_release);
}

cuelane_internal::seq_port* playback_port(midi_backend* backend, snd_seq_addr_t at)
{
    auto* self = cuelane_internal::as_cuelane(backend);
    return cuelane_internal::port_get(self->streams[cuelane_internal::playback].ports, at);
}

// A device that is seen to empty its buffer at once (a USB device, as the
// port thread's looks at the kernel's buffer show it) takes a dense stream
// at its exact times; one that is not seen drains at a cable's rate, and
// the stream waits.
TEST_F(device_output, a_device_seen_to_drain_fast_takes_a_dense_stream_at_its_times)
{
    for (bool seen : {true, false}) {
        SCOPED_TRACE(seen ? "seen to empty" : "not seen");
        next_row();
        cuelane_internal::seq_port* port = playback_port(backend, addr(24, 0));
        ASSERT_TRUE(port);
        std::vector<int64_t> due;
        // 40 controllers a cycle, 22500 a second, for 2 s.
        for (int k = 0; k < 375; ++k) {
            if (seen)
                look_finds(port, 0);
            std::vector<std::pair<jack_port_t*, jack_sim::event>> events;
            for (jack_nframes_t i = 0; i < 40; ++i) {
                events.push_back({dev, {i * 6, {0xB0, 7, static_cast<unsigned char>(i)}}});
                due.push_back(due_ns(period, i * 6));
            }
            step(events);
        }
        auto sent = sent_to(24);
        size_t late = 0;
        for (size_t i = 0; i < sent.size() && i < due.size(); ++i)
            late += std::abs(sent[i].time_ns - due[i]) > 1;
        if (seen) {
            ASSERT_EQ(sent.size(), due.size());
            EXPECT_EQ(late, 0u);
        } else {
            EXPECT_GT(late + (due.size() - sent.size()), due.size() / 2);
        }
    }
}

// The same for a dump: a device seen to empty its buffer takes a 30 KB dump
// in a few cycles, whole; a look that finds the buffer full holds the next
// pieces back, whatever the model of a cable says.
TEST_F(device_output, a_device_seen_to_drain_fast_takes_a_dump_as_fast_as_it_drains)
{
    // 470 cycles of looks as given, then looks that find the buffer empty.
    const int64_t looks_ns = 470 * period_ns;
    struct {
        const char* what;
        uint64_t used;
        int64_t at_least_ns, at_most_ns;
    } cases[] = {
        {"seen to empty", 0, 0, 12 * period_ns},
        {"seen full", 4096, looks_ns - period_ns, looks_ns + 20 * period_ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        cuelane_internal::seq_port* port = playback_port(backend, addr(24, 0));
        ASSERT_TRUE(port);
        auto dump = sysex_of(30720);
        step({{dev, {0, dump}}});
        // The looks show the buffer as it is, from the second cycle on, for
        // 2.5 s; then the device empties it.
        for (int k = 0; k < 470; ++k) {
            look_finds(port, c.used);
            step();
        }
        for (int k = 0; k < 2500; ++k) {
            look_finds(port, 0);
            step();
        }
        // A device that empties its buffer within a cycle, as the looks say.
        auto got = alsa_seq_sim::device_received(own(), addr(24, 0), 4096, 1000000);
        EXPECT_EQ(got.cut, 0u);
        EXPECT_TRUE(got.bytes == dump);
        auto sent = sent_to(24);
        ASSERT_FALSE(sent.empty());
        const int64_t took = sent.back().time_ns - sent.front().time_ns;
        EXPECT_GE(took, c.at_least_ns);
        EXPECT_LE(took, c.at_most_ns);
    }
}

TEST_F(device_output, a_note_sent_during_a_dump_goes_after_it_and_a_clock_byte_between_its_pieces)
{
    auto dump = sysex_of(30720);
    step({{dev, {0, dump}}});
    // Half a second later, still within the dump.
    run_for(500000000);
    const int k = period;
    step({{dev, {0, {0xF8}}}, {dev, {1, note}}});
    run_for(10000000000);
    auto sent = sent_to(24);
    const auto clock = std::find_if(sent.begin(), sent.end(), [](auto& e) { return e.bytes.size() == 1 && e.bytes[0] == 0xF8; });
    ASSERT_NE(clock, sent.end());
    EXPECT_NEAR(clock->time_ns, due_ns(k, 0), 1);
    ASSERT_EQ(sent.back().bytes, note);
    EXPECT_LT(clock->time_ns, sent[sent.size() - 2].time_ns);
    auto got = intake();
    EXPECT_EQ(got.cut, 0u);
    // The clock byte lands inside the dump, as on a cable.
    auto in_dump = std::find(got.bytes.begin(), got.bytes.end(), 0xF8);
    ASSERT_NE(in_dump, got.bytes.end());
    EXPECT_LT(in_dump - got.bytes.begin(), 30720);
    got.bytes.erase(in_dump);
    EXPECT_TRUE(got.bytes == joined({dump, note}));
}

TEST_F(device_output, small_messages_to_an_idle_device_keep_their_time_and_go_whole)
{
    std::vector<unsigned char> identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    std::vector<std::pair<jack_port_t*, jack_sim::event>> events;
    for (jack_nframes_t t = 0; t < 64; ++t)
        events.push_back({dev, {t * 4, t == 32 ? identity : note}});
    step(events);
    auto sent = sent_to(24);
    ASSERT_EQ(sent.size(), 64u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(sent[i].time_ns, due_ns(0, static_cast<jack_nframes_t>(4 * i)), 1);
    }
    EXPECT_EQ(sent[32].bytes, identity);
    EXPECT_EQ(intake().cut, 0u);
}

// A stop in the middle of a paced dump ends it with its end byte, after
// the pieces already on the queue, and says so; the device is not left
// inside a SysEx. What waited behind it (a second dump, notes) is lost, and
// said so too.
TEST_F(device_output, a_stop_in_the_middle_of_a_dump_ends_it_with_its_end_byte_and_says_what_is_lost)
{
    stderr_capture capture;
    auto dump = sysex_of(30720);
    auto second = sysex_of(4000);
    second[1] = 0x55;
    step({{dev, {0, dump}}, {dev, {1, note}}, {dev, {2, second}}, {dev, {3, note}}});
    run_for(1000000000);
    // The queue runs on while the backend stops.
    alsa_seq_sim::set_queue_time(now_ns(period + 10));
    ASSERT_EQ(backend->stop(backend), 0);
    auto got = intake();
    EXPECT_EQ(got.cut, 0u);
    ASSERT_GT(got.bytes.size(), 2048u);
    ASSERT_LT(got.bytes.size(), dump.size());
    const size_t sent_bytes = got.bytes.size() - 1;
    EXPECT_EQ(got.bytes.back(), 0xF7);
    EXPECT_TRUE(std::equal(dump.begin(), dump.begin() + static_cast<long>(sent_bytes), got.bytes.begin()));
    EXPECT_EQ(capture.take(), "dump of 30720 bytes cut at stop after " + std::to_string(sent_bytes) +
                                  " bytes: out-24-0-Card-MIDI-1\n"
                                  "message of 4000 bytes dropped: out-24-0-Card-MIDI-1\n"
                                  "2 event(s) dropped at stop: out-24-0-Card-MIDI-1\n");
    // Nothing is left to go after a start.
    ASSERT_EQ(backend->start(backend), 0);
    const size_t before = sent_to(24).size();
    run_for(1000000000);
    EXPECT_EQ(sent_to(24).size(), before);
}

TEST_F(device_output, a_device_that_goes_away_during_a_dump_and_comes_back_gets_no_tail_of_it)
{
    step({{dev, {0, sysex_of(30720)}}});
    alsa_seq_sim::remove_port(24, 0);
    period = 94;
    step();
    const int64_t gone_ns = now_ns(94);
    ASSERT_TRUE(cycles_until([] { return !registered("out-24-0-Card-MIDI-1"); }));
    // Back under the same address: the new port is made in full once its
    // line is out, and linked in the next cycle.
    stderr_capture err;
    std::string made;
    alsa_seq_sim::add_port(24, 0, "Card MIDI 1", write_caps,
                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT);
    ASSERT_TRUE(cycles_until([&] {
        made += err.take();
        return made.find("port created: out-24-0-Card-MIDI-1\n") != std::string::npos;
    })) << made;
    dev = jack_sim::find("out-24-0-Card-MIDI-1");
    cycle(0, 256, 0);
    period = 96;
    step({{dev, {0, note}}});
    run_for(1000000000);
    std::vector<std::vector<unsigned char>> after;
    for (const auto& e : sent_to(24))
        if (e.time_ns > gone_ns)
            after.push_back(e.bytes);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], note);
}

// A device pulled out while dumps wait for it: what it will never get is
// named, the dump on its way and the one behind it each with its line, the
// note held behind them counted.
TEST_F(device_output, a_device_that_goes_away_during_dumps_has_what_it_lost_named)
{
    stderr_capture capture;
    auto second = sysex_of(4000);
    second[1] = 0x55;
    step({{dev, {0, sysex_of(30720)}}, {dev, {1, note}}, {dev, {2, second}}});
    alsa_seq_sim::remove_port(24, 0);
    step();
    std::string said;
    const std::string name = "out-24-0-Card-MIDI-1\n";
    const std::string lines[] = {
        "message of 30720 bytes dropped: " + name,
        "message of 4000 bytes dropped: " + name,
        "1 event(s) dropped, the device went away: " + name,
    };
    EXPECT_TRUE(cycles_until([&] {
        said += capture.take();
        return std::all_of(std::begin(lines), std::end(lines),
                           [&](const std::string& l) { return said.find(l) != std::string::npos; });
    })) << said;
}

// What waits for a device is held per port, as much as four full JACK
// buffers: a fifth bank dump behind four is dropped whole with the usual
// line, and the four arrive whole.
TEST_F(device_output, a_dump_that_finds_the_held_bytes_full_is_dropped_whole_with_one_line)
{
    stderr_capture capture;
    std::vector<std::vector<unsigned char>> dumps;
    for (int k = 0; k < 4; ++k) {
        dumps.push_back(sysex_of(30720));
        dumps.back()[1] = static_cast<unsigned char>(k);
        step({{dev, {0, dumps.back()}}});
    }
    step({{dev, {0, sysex_of(30000)}}});
    run_for(42000000000);
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(capture.take(), "message of 30000 bytes dropped: out-24-0-Card-MIDI-1\n");
    auto got = intake();
    EXPECT_EQ(got.cut, 0u);
    EXPECT_TRUE(got.bytes == joined(dumps));
}

} // namespace
