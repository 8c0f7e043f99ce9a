// Module tests of cuelane/seq_process.cpp, JACK to sequencer (with the pacing
// toward a sound card's port, cuelane/seq_pace.cpp): the scheduled time of
// every JACK event one period later on the queue's real-time clock, across
// the frame counter's wrap, in late cycles and under the per-port monotonic
// clamp; the event's address, queue and flags. Runs on the test's main thread
// as the process thread.
#include "cuelane_fixture.h"

#include <algorithm>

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
    for (size_t size : {1024u, 4104u, 16384u, 30720u, 55944u}) {
        SCOPED_TRACE(size);
        auto sysex = sysex_of(size);
        auto sent = send(1000, 1010, 2000000000, {{5, sysex}, {6, {0x90, 60, 100}}});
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
    const size_t taken = send(1000, 1010, 2000000000, flood).size();
    ASSERT_LT(taken, flood.size());
    const size_t per_flood = flood.size() - taken;
    ASSERT_TRUE(wait_until([&] { return !take_lines() || reported >= per_flood; }));
    EXPECT_EQ(reported, per_flood);
    EXPECT_EQ(send(2000, 2010, 3000000000, flood).size(), taken);
    EXPECT_EQ(send(3000, 3010, 4000000000, flood).size(), taken);
    ASSERT_TRUE(wait_until([&] { return !take_lines() || reported >= 3 * per_flood; }, std::chrono::seconds(5)));
    EXPECT_EQ(reported, 3 * per_flood) << pending;
    EXPECT_GE(seen.size(), 2u);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i] - seen[i - 1], std::chrono::milliseconds(950)) << "line " << i;
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(capture.take(), "");
}

// Beside the application's Synth, a sound card's port: the kernel's MIDI
// driver behind it writes each event into the card's 4096-byte buffer and
// cuts what does not fit; the device drains it at a MIDI cable's rate.
struct device_output : output {
    jack_port_t* dev = nullptr;
    const std::vector<unsigned char> note = {0x90, 60, 100};

    void before_start() override
    {
        alsa_seq_sim::add_port(24, 0, "Card MIDI 1", write_caps,
                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE |
                                   SND_SEQ_PORT_TYPE_PORT);
    }

    void SetUp() override
    {
        output::SetUp();
        if (HasFatalFailure())
            return;
        dev = jack_sim::find("out-24-0-Card-MIDI-1");
        ASSERT_TRUE(dev);
    }

    // One cycle of the n-th period from 1000 frames on, with the queue's
    // clock at the cycle's start, sending events to the device.
    std::vector<alsa_seq_sim::sent_event> to_device(int period, const std::vector<jack_sim::event>& events)
    {
        const jack_nframes_t start = 1000 + 256 * static_cast<jack_nframes_t>(period);
        return send_more(dev, start, start, 2000000000 + int64_t(period) * 256 * 1000000000 / 48000, events);
    }

    alsa_seq_sim::device_intake intake() const { return alsa_seq_sim::device_received(own(), addr(24, 0)); }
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
        std::vector<jack_sim::event> events;
        std::vector<std::vector<unsigned char>> parts;
        for (size_t size : c.sizes) {
            parts.push_back(sysex_of(size));
            events.push_back({static_cast<jack_nframes_t>(events.size()), parts.back()});
        }
        parts.push_back(note);
        events.push_back({10, note});
        auto sent = to_device(0, events);
        auto got = intake();
        EXPECT_EQ(got.cut, 0u);
        EXPECT_TRUE(got.bytes == joined(parts));
        ASSERT_FALSE(sent.empty());
        EXPECT_LE(got.last_ns - sent.front().time_ns, c.at_most_ns);
        // Nothing after the dump goes before its end.
        EXPECT_EQ(sent.back().bytes, note);
    }
}

TEST_F(device_output, a_note_sent_during_a_dump_goes_after_it_and_a_clock_byte_between_its_pieces)
{
    auto dump = sysex_of(30720);
    auto pieces = to_device(0, {{0, dump}});
    // Half a second later, still within the dump.
    auto later = to_device(94, {{0, {0xF8}}, {1, note}});
    later.erase(later.begin(), later.begin() + static_cast<long>(pieces.size()));
    ASSERT_EQ(later.size(), 2u);
    const int64_t dump_end = pieces.back().time_ns;
    EXPECT_LT(later[0].time_ns, dump_end);
    EXPECT_GE(later[1].time_ns, dump_end);
    auto got = intake();
    EXPECT_EQ(got.cut, 0u);
    // The clock byte lands inside the dump, as on a cable.
    auto clock = std::find(got.bytes.begin(), got.bytes.end(), 0xF8);
    ASSERT_NE(clock, got.bytes.end());
    EXPECT_LT(clock - got.bytes.begin(), 30720);
    got.bytes.erase(clock);
    EXPECT_TRUE(got.bytes == joined({dump, note}));
}

TEST_F(device_output, small_messages_to_an_idle_device_keep_their_time_and_go_whole)
{
    std::vector<unsigned char> identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    std::vector<jack_sim::event> events;
    for (jack_nframes_t t = 0; t < 64; ++t)
        events.push_back({t * 4, t == 32 ? identity : note});
    // The next period's clock at the cycle's start, on time: every event's
    // candidate is that clock plus its distance.
    auto sent = send_more(dev, 1000, 1000, 2000000000, events);
    ASSERT_EQ(sent.size(), 64u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].time_ns, 2000000000 + int64_t(256 + 4 * i) * 1000000000 / 48000);
    }
    EXPECT_EQ(sent[32].bytes, identity);
    EXPECT_EQ(intake().cut, 0u);
}

TEST_F(device_output, a_device_that_goes_away_during_a_dump_and_comes_back_gets_no_tail_of_it)
{
    to_device(0, {{0, sysex_of(30720)}});
    alsa_seq_sim::remove_port(24, 0);
    to_device(94, {});
    const int64_t gone_ns = 2000000000 + int64_t(94) * 256 * 1000000000 / 48000;
    ASSERT_TRUE(cycles_until([] { return !registered("out-24-0-Card-MIDI-1"); }));
    // Back under the same address: the new port is made in full once its
    // line is out, and linked in the next cycle.
    stderr_capture err;
    std::string made;
    before_start();
    ASSERT_TRUE(cycles_until([&] {
        made += err.take();
        return made.find("port created: out-24-0-Card-MIDI-1\n") != std::string::npos;
    })) << made;
    dev = jack_sim::find("out-24-0-Card-MIDI-1");
    cycle(0, 256, 0);
    auto sent = to_device(96, {{0, note}});
    std::vector<std::vector<unsigned char>> after;
    for (const auto& e : sent)
        if (e.time_ns > gone_ns)
            after.push_back(e.bytes);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], note);
}

struct small_device_output : device_output {
    void before_start() override
    {
        device_output::before_start();
        alsa_seq_sim::refuse_client_pool(true);
    }
};

TEST_F(small_device_output, a_dump_whose_pieces_the_output_buffer_cannot_take_is_dropped_whole_with_one_line)
{
    // The library's output buffer holds 501 events of 28 bytes: the first
    // dump's 26 pieces fill most of it, the second's do not fit beside them.
    stderr_capture capture;
    auto first = sysex_of(12800);
    to_device(0, {{0, first}, {1, sysex_of(1100)}, {2, note}});
    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_EQ(capture.take(), "message of 1100 bytes dropped: out-24-0-Card-MIDI-1\n");
    auto got = intake();
    EXPECT_EQ(got.cut, 0u);
    EXPECT_TRUE(got.bytes == joined({first, note}));
}

} // namespace
