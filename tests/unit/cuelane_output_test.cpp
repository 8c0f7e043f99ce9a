// JACK to sequencer: the scheduled time of every JACK event one period
// later on the queue's real-time clock, across the frame counter's wrap, in
// late cycles and under the per-port monotonic clamp; the event's address,
// queue and flags. Runs on the test's main thread as the process thread.
#include "cuelane_fixture.h"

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
        jack_sim::set_cycle(cycle_start, 256, frame_now);
        jack_sim::clear(in);
        for (const auto& e : events)
            EXPECT_EQ(jack_sim::put_event(in, e.time, e.bytes), 0);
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
    // The next cycle's snapshot lags: its first candidate (2005333333 ns)
    // would come before the previous event, so it is held at that time; a
    // later candidate goes at its own time.
    auto second = send(1256, 1256, 2000000000, {{0, {0x90, 61, 100}}, {250, {0x90, 62, 100}}});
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
    // is the largest SysEx it takes as one event.
    stderr_capture capture;
    auto sent = send(1000, 1010, 2000000000,
                     {{5, sysex_of(13944)}, {6, sysex_of(13945)}, {7, {0x90, 60, 100}}});
    ASSERT_EQ(backend->stop(backend), 0);
    std::string err = capture.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 13944u);
    EXPECT_EQ(sent[1].bytes, (std::vector<unsigned char>{0x90, 60, 100}));
    EXPECT_EQ(err, "message of 13945 bytes dropped: out-20-0-Synth\n");
}

} // namespace
