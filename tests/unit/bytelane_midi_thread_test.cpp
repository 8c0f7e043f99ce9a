// Module tests of bytelane/midi_thread.cpp, the raw backend's MIDI threads:
// the wait computation between two passes, and the running threads with
// their poll sets, started through the backend.
#include "raw_records.h"
#include "bytelane_fixture.h"

#include "alsa_raw_sim.h"
#include "jack_sim.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace bytelane_internal;
using bytes = std::vector<unsigned char>;
using alsa_raw_sim::substream_id;

namespace {

using bytelane_test::stderr_capture;
using bytelane_test::wait_until;

// ---------------------------------------------------------------------------
// The wait between two passes.

TEST(MidiWait, next_due_time_becomes_one_wait_to_an_absolute_deadline)
{
    struct wait_case {
        const char* name;
        bool has_next_due;
        uint64_t next_due;
        uint64_t now;
        uint64_t wait_ns;
    };
    const uint64_t wrap = UINT64_C(1) << 32;
    const wait_case cases[] = {
        {"nothing due", false, 0, 5000, 1000000000},
        {"100 frames ahead", true, 1100, 1000, 2083333},
        {"1 frame ahead", true, 1001, 1000, 20833},
        {"336 frames ahead", true, 1336, 1000, 7000000},
        {"due now", true, 1000, 1000, 0},
        {"overdue", true, 900, 1000, 0},
        {"due past the wrap, clock before it", true, wrap + 10, wrap - 90, 2083333},
        {"due past the wrap, clock wrapped", true, wrap + 10, 20, 0},
        {"due past the wrap, clock wrapped, not yet", true, wrap + 110, 10, 2083333},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(midi_wait_ns(c.has_next_due, c.next_due, c.now, 48000), c.wait_ns);
    }

    // The deadline carries into the seconds; what is left of it shrinks as
    // time passes (a poll that a signal cut short waits only for the rest)
    // and is zero from the deadline on.
    const timespec start{7, 999000000};
    const timespec end = midi_deadline(start, 2083333);
    EXPECT_EQ(end.tv_sec, 8);
    EXPECT_EQ(end.tv_nsec, 1083333);
    EXPECT_EQ(midi_deadline(start, 1000000000).tv_sec, 8);
    EXPECT_EQ(midi_deadline(start, 1000000000).tv_nsec, 999000000);
    EXPECT_EQ(midi_deadline(start, 0).tv_nsec, start.tv_nsec);
    struct left_case {
        timespec now;
        timespec left;
    };
    const left_case lefts[] = {
        {start, {0, 2083333}},
        {{8, 0}, {0, 1083333}},
        {{8, 1083332}, {0, 1}},
        {{7, 1083333}, {1, 0}},
        {end, {0, 0}},
        {{9, 0}, {0, 0}},
    };
    for (const auto& c : lefts) {
        const timespec left = midi_time_left(end, c.now);
        EXPECT_EQ(left.tv_sec, c.left.tv_sec);
        EXPECT_EQ(left.tv_nsec, c.left.tv_nsec);
    }
}

constexpr jack_nframes_t nframes = 256;

// ---------------------------------------------------------------------------
// The running MIDI threads.

struct MidiThreads : bytelane_test::raw_fixture {
    ::bytelane_internal::bytelane* self = nullptr;
    jack_nframes_t cycle_start = 0;

    void start(int inputs, int outputs, size_t jack_buffer_bytes = 4096)
    {
        ASSERT_NE(fresh([&] {
            jack_sim::set_buffer_capacity(jack_buffer_bytes);
            alsa_raw_sim::add_card(0);
            alsa_raw_sim::add_device(0, 0, "Port", inputs, outputs);
        }, nframes), nullptr);
        self = reinterpret_cast<::bytelane_internal::bytelane*>(backend);
        ASSERT_EQ(backend->start(backend), 0);
        // The scan thread opens the ports; the test is the process thread.
        ASSERT_TRUE(wait_until([&] {
            cycle();
            return self->streams[0].jack_side.count == inputs && self->streams[1].jack_side.count == outputs;
        }));
    }

    // What the threads print after a test's own capture has ended is
    // dropped.
    void destroy() override
    {
        stderr_capture quiet;
        bytelane_test::raw_fixture::destroy();
    }

    // One JACK cycle; the MIDI threads' clock stands at its end.
    void cycle()
    {
        jack_sim::set_cycle(cycle_start, nframes, cycle_start + nframes);
        backend->read(backend, nframes);
        backend->write(backend, nframes);
        cycle_start += nframes;
    }

    // One playback port whose first event reached the device: from then on
    // the device reports room.
    raw_port* one_output_written()
    {
        start(0, 1);
        raw_port* p = in_service(1, 0);
        jack_sim::put_event(p->jack_port, 0, {0xB0, 0x07, 0x64});
        cycle();
        jack_sim::clear(p->jack_port);
        cycle();
        EXPECT_TRUE(wait_until([] { return alsa_raw_sim::writes({0, 0, 1, 0}).size() == 1; }));
        return p;
    }

    raw_port* in_service(int stream, int subdevice)
    {
        const stream_side& side = self->streams[stream].jack_side;
        for (int i = 0; i < side.count; ++i)
            if (side.ports[i]->id.subdevice == subdevice)
                return side.ports[i];
        return nullptr;
    }
};

TEST_F(MidiThreads, second_of_three_ports_failing_leaves_the_others_in_the_poll)
{
    stderr_capture err;
    start(3, 0);
    raw_port* second = in_service(0, 1);
    alsa_raw_sim::set_poll_error({0, 0, 0, 1}, true);
    ASSERT_TRUE(wait_until([&] { return port_state_load(second) == PORT_REMOVED_FROM_MIDI; }));
    cycle();
    EXPECT_EQ(port_state_load(second), PORT_REMOVED_FROM_JACK);
    EXPECT_EQ(self->streams[0].jack_side.count, 2);
    alsa_raw_sim::set_poll_error({0, 0, 0, 1}, false);

    // With no JACK cycle to wake it, the thread reads the first and the
    // third device only because their descriptors are in its poll set.
    alsa_raw_sim::queue_input({0, 0, 0, 2}, {0x90, 0x3C, 0x64});
    EXPECT_TRUE(wait_until([] { return alsa_raw_sim::input_pending({0, 0, 0, 2}) == 0; }));
    alsa_raw_sim::queue_input({0, 0, 0, 0}, {0x90, 0x3E, 0x64});
    EXPECT_TRUE(wait_until([] { return alsa_raw_sim::input_pending({0, 0, 0, 0}) == 0; }));
    // Read on the frame at which the next cycle starts, they land in the
    // cycle after it.
    cycle();
    cycle();
    raw_port* third = in_service(0, 2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(jack_sim::events(third->jack_port).size(), 1u);
    EXPECT_EQ(jack_sim::events(in_service(0, 0)->jack_port).size(), 1u);
}

// A capture port without room leaves the poll set and fetches its
// descriptors afresh when it reads again, in front of a port that has still
// to read its own events from the same poll.
TEST_F(MidiThreads, port_fetching_descriptors_afresh_never_takes_a_later_ports_entry)
{
    stderr_capture err;
    start(2, 0);
    raw_port* first = in_service(0, 0);
    // More than byte_ring holds, with no cycle to drain it.
    alsa_raw_sim::queue_input({0, 0, 0, 0}, bytes(70000, 0xFE));
    ASSERT_TRUE(wait_until([] { return alsa_raw_sim::input_pending({0, 0, 0, 0}) == 70000 - 65535; }));
    for (int i = 0; i < 20; ++i) {
        alsa_raw_sim::queue_input({0, 0, 0, 1}, {0x90, 0x3C, 0x64});
        cycle();
        ASSERT_TRUE(wait_until([] { return alsa_raw_sim::input_pending({0, 0, 0, 1}) == 0; }));
    }
    EXPECT_TRUE(wait_until([] { return alsa_raw_sim::input_pending({0, 0, 0, 0}) == 0; }));
    EXPECT_EQ(port_state_load(first), PORT_ADDED_TO_MIDI);
    EXPECT_EQ(self->streams[0].jack_side.count, 2);
    EXPECT_TRUE(alsa_raw_sim::misuse().empty()) << alsa_raw_sim::misuse().front();
}

// With nothing due and nothing arriving, JACK cycles leave both threads
// asleep: no pass, so no poll result read, on either device.
TEST_F(MidiThreads, idle_cycles_wake_neither_thread)
{
    stderr_capture err;
    start(1, 1);
    const substream_id in_id{0, 0, 0, 0}, out_id{0, 0, 1, 0};
    ASSERT_TRUE(wait_until([&] { return alsa_raw_sim::polls_read(in_id) > 0 && alsa_raw_sim::polls_read(out_id) > 0; }));
    const int in_passes = alsa_raw_sim::polls_read(in_id);
    const int out_passes = alsa_raw_sim::polls_read(out_id);
    for (int i = 0; i < 50; ++i) {
        cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(alsa_raw_sim::polls_read(in_id), in_passes);
    EXPECT_EQ(alsa_raw_sim::polls_read(out_id), out_passes);
    // A playback event still wakes its thread, and input its own.
    raw_port* p = in_service(1, 0);
    jack_sim::put_event(p->jack_port, 0, {0x90, 0x3C, 0x64});
    cycle();
    jack_sim::clear(p->jack_port);
    cycle();
    EXPECT_TRUE(wait_until([&] { return alsa_raw_sim::writes(out_id).size() == 1; }));
    alsa_raw_sim::queue_input(in_id, {0x90, 0x3E, 0x64});
    EXPECT_TRUE(wait_until([&] { return alsa_raw_sim::input_pending(in_id) == 0; }));
}

// A device that sent more than the rings hold waits, out of the poll set,
// until the process thread has made room; then its thread reads on, in
// both read modes, with no input on any other port to wake it.
TEST_F(MidiThreads, device_left_unread_for_want_of_room_is_read_on_once_cycles_make_room)
{
    for (const bool stamps : {false, true}) {
        SCOPED_TRACE(stamps ? "kernel stamps" : "plain reads");
        stderr_capture err;
        const substream_id id{0, 0, 0, 0};
        ASSERT_NE(fresh([&] {
            alsa_raw_sim::set_stamps_supported(stamps);
            alsa_raw_sim::add_card(0);
            alsa_raw_sim::add_device(0, 0, "Port", 1, 0);
        }, nframes), nullptr);
        self = reinterpret_cast<::bytelane_internal::bytelane*>(backend);
        ASSERT_EQ(backend->start(backend), 0);
        ASSERT_TRUE(wait_until([&] {
            cycle();
            return self->streams[0].jack_side.count == 1;
        }));
        raw_port* p = in_service(0, 0);
        ASSERT_TRUE(wait_until([&] { return alsa_raw_sim::polls_read(id) > 0; }));
        alsa_raw_sim::queue_input(id, bytes(200000, 0xFE));
        ASSERT_TRUE(wait_until([&] { return jack_ringbuffer_write_space(p->header_ring) < sizeof(event_header) ||
                                            jack_ringbuffer_write_space(p->byte_ring) == 0; }));
        // No spinning on the readable device while the rings are full.
        const int reads = alsa_raw_sim::calls(alsa_raw_sim::rawmidi_read);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_LE(alsa_raw_sim::calls(alsa_raw_sim::rawmidi_read), reads + 1);
        // Each time the cycles have made room the thread is woken to read
        // on, long before the one-second wait of an idle thread would end.
        EXPECT_TRUE(wait_until([&] {
            cycle();
            return alsa_raw_sim::input_pending(id) == 0;
        }, std::chrono::milliseconds(800)));
        destroy();
        backend = nullptr;
    }
}

TEST_F(MidiThreads, second_event_of_a_port_in_a_period_goes_out_at_its_own_frame)
{
    stderr_capture err;
    start(0, 1);
    raw_port* p = in_service(1, 0);
    const jack_nframes_t queued_in = cycle_start;
    jack_sim::put_event(p->jack_port, 0, {0x90, 0x3C, 0x64});
    jack_sim::put_event(p->jack_port, 100, {0x90, 0x3E, 0x64});
    cycle(); // the MIDI thread's clock now stands where the first is due
    jack_sim::clear(p->jack_port);
    ASSERT_TRUE(wait_until([] { return alsa_raw_sim::writes({0, 0, 1, 0}).size() == 1; }));
    // No further cycle, so no wake byte: the thread must wake by itself
    // when the clock reaches the second event's frame, 100 frames (about
    // 2 ms) on, long before the one-second wait of an idle thread ends.
    jack_sim::set_frame_time(queued_in + nframes + 100);
    EXPECT_TRUE(wait_until([] { return alsa_raw_sim::writes({0, 0, 1, 0}).size() == 2; },
                           std::chrono::milliseconds(500)));
    EXPECT_EQ(alsa_raw_sim::writes({0, 0, 1, 0}), (std::vector<bytes>{{0x90, 0x3C, 0x64}, {0x3E, 0x64}}));
}

// The pass that wakes for a port's chunk serves that port before it walks
// the idle ports ahead of it in the list. While the clock stands before the
// second note's frame, the thread's passes find nothing due and walk all
// four ports, the last one last; once the clock reaches the frame, the pass
// reads the last port's poll result first and writes, so that two readings
// of that port come right before the second write, where the walk would
// have read the three idle ports' results in between.
TEST_F(MidiThreads, pass_woken_for_a_chunk_serves_its_port_before_the_idle_ones)
{
    stderr_capture err;
    start(0, 4);
    raw_port* last = in_service(1, 3);
    const substream_id last_id{0, 0, 1, 3};
    const jack_nframes_t queued_in = cycle_start;
    jack_sim::put_event(last->jack_port, 0, {0x90, 0x3C, 0x64});
    jack_sim::put_event(last->jack_port, 100, {0x90, 0x3E, 0x64});
    cycle();
    jack_sim::clear(last->jack_port);
    ASSERT_TRUE(wait_until([&] { return alsa_raw_sim::writes(last_id).size() == 1; }));
    const int polled = alsa_raw_sim::polls_read(last_id);
    ASSERT_TRUE(wait_until([&] { return alsa_raw_sim::polls_read(last_id) > polled; }));
    jack_sim::set_frame_time(queued_in + nframes + 100);
    ASSERT_TRUE(wait_until([&] { return alsa_raw_sim::writes(last_id).size() == 2; }));

    const auto calls = alsa_raw_sim::output_calls();
    std::vector<size_t> at;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].write)
            at.push_back(i);
    ASSERT_EQ(at.size(), 2u);
    ASSERT_GE(at[1], 2u);
    for (size_t i = at[1] - 2; i <= at[1]; ++i)
        EXPECT_EQ(calls[i].id.subdevice, last_id.subdevice) << at[1] - i << " call(s) before the second write";
    EXPECT_EQ(alsa_raw_sim::writes(last_id), (std::vector<bytes>{{0x90, 0x3C, 0x64}, {0x3E, 0x64}}));
    EXPECT_TRUE(alsa_raw_sim::misuse().empty()) << alsa_raw_sim::misuse().front();
}

// One device stops taking bytes (its buffer never empties): the other
// port's notes still go out at once, and standard error has one line for
// the stall and one for the recovery. When the stuck device takes bytes
// again, it gets what is still fresh: the rest of the note it had begun,
// the note-off among the notes that waited for more than a second (so that
// no note hangs), none of those notes, counted as dropped, a note queued
// just before the recovery, with the status that only a dropped note
// carried, and one sent after the recovery.
TEST_F(MidiThreads, device_that_stops_taking_bytes_holds_up_no_other_port)
{
    stderr_capture err;
    start(0, 2);
    raw_port* stuck = in_service(1, 0);
    raw_port* healthy = in_service(1, 1);
    const substream_id stuck_id{0, 0, 1, 0};
    const substream_id healthy_id{0, 0, 1, 1};
    err.take();
    // It takes two notes and a byte of the third, and then nothing.
    alsa_raw_sim::set_output_room(stuck_id, 6);
    alsa_raw_sim::set_output_stuck(stuck_id, true);
    auto sent_bytes = [](substream_id id) {
        bytes all;
        for (const bytes& w : alsa_raw_sim::writes(id))
            all.insert(all.end(), w.begin(), w.end());
        return all;
    };
    bytes stream; // what each device is given, after running status
    int64_t worst_ns = 0;
    const int notes = 20;
    for (int i = 0; i < notes; ++i) {
        const bytes note = i == 12 ? bytes{0x80, 0x0C, 0x40} : bytes{0x90, static_cast<unsigned char>(i), 0x40};
        const bool runs = i != 0 && i != 12 && i != 13;
        stream.insert(stream.end(), note.begin() + (runs ? 1 : 0), note.end());
        jack_sim::put_event(stuck->jack_port, 0, note);
        jack_sim::put_event(healthy->jack_port, 0, note);
        const int64_t queued = jack_sim::monotonic_ns();
        cycle();
        jack_sim::clear(stuck->jack_port);
        jack_sim::clear(healthy->jack_port);
        ASSERT_TRUE(wait_until([&] { return sent_bytes(healthy_id).size() == stream.size(); }));
        worst_ns = std::max(worst_ns, alsa_raw_sim::write_times(healthy_id).back() - queued);
    }
    EXPECT_LT(worst_ns, 100000000) << "the healthy device waited for the stuck one";
    EXPECT_EQ(sent_bytes(healthy_id), stream);
    EXPECT_EQ(sent_bytes(stuck_id), bytes(stream.begin(), stream.begin() + 6));

    const std::string stall =
        "midi_out: port out-hw-0-0-0-Port-0: the device has taken no bytes for a second; its events wait\n";
    std::string said;
    EXPECT_TRUE(wait_until([&] {
        cycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        said += err.take();
        return said.find(stall) != std::string::npos;
    })) << said;
    // Every note has waited more than a second of frames (the cycles here
    // run faster than the clock).
    for (int i = 0; i < 200; ++i)
        cycle();
    // A note queued just before the recovery is fresh; it runs under the
    // status of the dropped notes, which the note-off before it ended.
    jack_sim::put_event(stuck->jack_port, 0, {0x90, 0x31, 0x40});
    cycle();
    jack_sim::clear(stuck->jack_port);
    cycle();
    alsa_raw_sim::set_output_stuck(stuck_id, false);
    const bytes fresh = {0x02, 0x40, 0x80, 0x0C, 0x40, 0x90, 0x31, 0x40};
    EXPECT_TRUE(wait_until([&] {
        cycle();
        return sent_bytes(stuck_id).size() >= 6 + fresh.size() - 1;
    }));
    const std::string recovered =
        "midi_out: port out-hw-0-0-0-Port-0: the device takes bytes again; 16 event(s) dropped meanwhile\n";
    EXPECT_TRUE(wait_until([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        said += err.take();
        return said.find(recovered) != std::string::npos;
    })) << said;
    EXPECT_EQ(said, stall + recovered);
    jack_sim::put_event(stuck->jack_port, 0, {0x90, 0x30, 0x40});
    cycle();
    jack_sim::clear(stuck->jack_port);
    bytes expected(stream.begin(), stream.begin() + 5);
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    expected.insert(expected.end(), {0x30, 0x40});
    EXPECT_TRUE(wait_until([&] {
        cycle();
        return sent_bytes(stuck_id).size() >= expected.size();
    }));
    EXPECT_EQ(sent_bytes(stuck_id), expected);
}

// The kernel's close of an output waits for the device to send what it
// holds; with a device that has stopped taking bytes the backend's teardown
// (the program's exit) must not wait for it.
TEST_F(MidiThreads, teardown_waits_for_no_stuck_device)
{
    stderr_capture err;
    start(0, 1);
    raw_port* p = in_service(1, 0);
    alsa_raw_sim::set_output_room({0, 0, 1, 0}, 3);
    alsa_raw_sim::set_output_stuck({0, 0, 1, 0}, true);
    jack_sim::put_event(p->jack_port, 0, {0x90, 0x3C, 0x64});
    cycle();
    ASSERT_TRUE(wait_until([] { return alsa_raw_sim::writes({0, 0, 1, 0}).size() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

void no_op_signal(int) {}

// A playback chunk due 100 ms on, with no JACK cycle to wake the thread and a
// signal cutting its poll short every 2 ms: the thread still wakes when the
// chunk is due, not 100 ms after the last signal, and makes one pass then.
TEST_F(MidiThreads, pass_waits_once_to_the_due_time_of_its_chunk_through_signals)
{
    stderr_capture err;
    raw_port* p = nullptr;
    ASSERT_NO_FATAL_FAILURE(p = one_output_written());
    // The wake bytes of the start-up cycles drain one per pass; let them.
    ASSERT_TRUE(wait_until([] {
        const int passes = alsa_raw_sim::polls_read({0, 0, 1, 0});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return alsa_raw_sim::polls_read({0, 0, 1, 0}) == passes;
    }));
    const int64_t t0 = jack_sim::monotonic_ns();
    const jack_nframes_t f0 = 0xFFFFF000u; // due past the frame counter's wrap
    jack_sim::run_clock(f0, t0, 280000);
    const jack_nframes_t due = f0 + 4800;
    // The chunk's cycle: offset 0, one period before it is due.
    jack_sim::set_cycle(due - nframes, nframes, due - nframes);
    jack_sim::put_event(p->jack_port, 0, {0x90, 0x3C, 0x64});
    const int passes_before = alsa_raw_sim::polls_read({0, 0, 1, 0});
    backend->write(backend, nframes);
    jack_sim::clear(p->jack_port);
    ASSERT_TRUE(wait_until([&] { return alsa_raw_sim::polls_read({0, 0, 1, 0}) > passes_before; }));
    const int queued_pass = alsa_raw_sim::polls_read({0, 0, 1, 0});

    struct sigaction action {};
    action.sa_handler = no_op_signal;
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    const auto storm_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (alsa_raw_sim::writes({0, 0, 1, 0}).size() < 2 && std::chrono::steady_clock::now() < storm_end) {
        pthread_kill(self->streams[1].thread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool written_during_storm = alsa_raw_sim::writes({0, 0, 1, 0}).size() == 2;
    ASSERT_TRUE(wait_until([] { return alsa_raw_sim::writes({0, 0, 1, 0}).size() == 2; }));
    sigaction(SIGUSR1, &saved, nullptr);

    EXPECT_TRUE(written_during_storm) << "every signal restarted the wait";
    const int64_t due_ns = t0 + int64_t(4800) * 1000000000 / 48000;
    EXPECT_GE(alsa_raw_sim::write_times({0, 0, 1, 0}).back(), due_ns);
    EXPECT_EQ(alsa_raw_sim::polls_read({0, 0, 1, 0}), queued_pass + 1) << "the thread woke before the due time";
}

// After a stall of the server JACK's estimate of the frame clock can lie far
// behind cycles that have begun, for seconds. A chunk due in a cycle that
// has begun goes out as that cycle's callback has run, not once the
// estimate, 100 ms behind here, catches up.
TEST_F(MidiThreads, chunk_goes_out_in_its_cycle_while_jacks_estimate_lags_behind)
{
    stderr_capture err;
    raw_port* p = nullptr;
    ASSERT_NO_FATAL_FAILURE(p = one_output_written());
    const jack_nframes_t c0 = cycle_start + 16 * nframes;
    const jack_nframes_t lag = 4800;
    jack_sim::run_clock(c0 - lag, jack_sim::monotonic_ns(), 280000);
    // The chunk's cycle: offset 0, due as the next cycle begins.
    jack_sim::set_cycle(c0, nframes, c0);
    jack_sim::put_event(p->jack_port, 0, {0x90, 0x3C, 0x64});
    backend->write(backend, nframes);
    jack_sim::clear(p->jack_port);
    std::this_thread::sleep_for(std::chrono::microseconds(nframes * 1000000 / 48000));
    jack_sim::set_cycle(c0 + nframes, nframes, c0 + nframes);
    const int64_t begun = jack_sim::monotonic_ns();
    backend->write(backend, nframes);
    ASSERT_TRUE(wait_until([] { return alsa_raw_sim::writes({0, 0, 1, 0}).size() == 2; }));
    // The estimate reaches the due frame 100 ms after the cycle began.
    EXPECT_LT(alsa_raw_sim::write_times({0, 0, 1, 0}).back() - begun, 50000000);
}

// Bounded two-thread runs through the rings: the test as the process
// thread, the MIDI threads on their own; every byte arrives, in order.
TEST_F(MidiThreads, playback_stream_reaches_the_device_whole_and_in_order)
{
    stderr_capture err;
    start(0, 1);
    raw_port* p = in_service(1, 0);
    bytes expected;
    for (int k = 0; k < 400; ++k) {
        jack_sim::clear(p->jack_port);
        for (int e = 0; e < 8; ++e) {
            const unsigned char note = static_cast<unsigned char>((k * 8 + e) & 0x7F);
            jack_sim::put_event(p->jack_port, static_cast<jack_nframes_t>(e * 30), {0xB0, note, 0x01});
            expected.insert(expected.end(), {0xB0, note, 0x01});
        }
        cycle();
    }
    jack_sim::clear(p->jack_port);
    // Running status leaves out every repeated 0xB0.
    bytes packed;
    for (size_t i = 0; i < expected.size(); i += 3) {
        if (i == 0)
            packed.push_back(0xB0);
        packed.insert(packed.end(), {expected[i + 1], expected[i + 2]});
    }
    auto written = [] {
        bytes all;
        for (const auto& w : alsa_raw_sim::writes({0, 0, 1, 0}))
            all.insert(all.end(), w.begin(), w.end());
        return all;
    };
    EXPECT_TRUE(wait_until([&] {
        cycle();
        return written().size() >= packed.size();
    }));
    EXPECT_EQ(written(), packed);
}

TEST_F(MidiThreads, capture_stream_reaches_jack_whole_and_in_order)
{
    stderr_capture err;
    start(1, 0);
    raw_port* p = in_service(0, 0);
    std::vector<bytes> sent, received;
    for (int k = 0; k < 300; ++k) {
        // Messages split across device reads at random-looking places.
        bytes burst;
        for (int e = 0; e < 5; ++e) {
            bytes m = {0x90, static_cast<unsigned char>((k * 5 + e) & 0x7F), 0x40};
            sent.push_back(m);
            burst.insert(burst.end(), m.begin(), m.end());
        }
        const size_t cut = 1 + size_t(k) % (burst.size() - 1);
        alsa_raw_sim::queue_input({0, 0, 0, 0}, bytes(burst.begin(), burst.begin() + long(cut)));
        alsa_raw_sim::queue_input({0, 0, 0, 0}, bytes(burst.begin() + long(cut), burst.end()));
        // A JACK buffer holds a bounded number of events: keep the device
        // from getting far ahead of the cycles.
        ASSERT_TRUE(wait_until([] { return alsa_raw_sim::input_pending({0, 0, 0, 0}) == 0; }));
        cycle();
        for (auto& e : jack_sim::events(p->jack_port))
            received.push_back(e.bytes);
    }
    EXPECT_TRUE(wait_until([&] {
        cycle();
        for (auto& e : jack_sim::events(p->jack_port))
            received.push_back(e.bytes);
        return received.size() >= sent.size();
    }));
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(received[i], sent[i]) << "message " << i;
}

// Bank dumps through the running threads, with JACK buffers of 32768 bytes
// as the real server gives: each system exclusive message, split into
// device reads as they come, is one JACK event, and the note-on after it
// follows it; one longer than a JACK event is dropped whole with one line
// from the scan thread, and the note-on after it still arrives.
TEST_F(MidiThreads, bulk_system_exclusive_comes_out_whole_and_one_too_long_is_dropped)
{
    stderr_capture err;
    start(1, 0, 32768);
    raw_port* p = in_service(0, 0);
    // The kernel holds a whole dump that arrives at once until it is read.
    EXPECT_EQ(alsa_raw_sim::buffer_size({0, 0, 0, 0}), size_t(capture_message_bytes));
    auto dump = [](int total) {
        bytes m(size_t(total), 0);
        m.front() = 0xF0;
        for (int j = 1; j < total - 1; ++j)
            m[size_t(j)] = static_cast<unsigned char>((j * 7 + total) & 0x7F);
        m.back() = 0xF7;
        return m;
    };
    const bytes note = {0x90, 0x3C, 0x64};
    // The longest one fills a JACK buffer of the simulation together with
    // the note-on after it.
    for (int total : {1024, 4104, 16384, 30720, capture_message_bytes - 3, capture_message_bytes + 1, 40000}) {
        SCOPED_TRACE(total);
        const bytes m = dump(total);
        // In reads of up to 4096 bytes, as a kernel input buffer hands them over.
        for (size_t at = 0; at < m.size(); at += 4096)
            alsa_raw_sim::queue_input({0, 0, 0, 0}, bytes(m.begin() + long(at), m.begin() + long(std::min(m.size(), at + 4096))));
        alsa_raw_sim::queue_input({0, 0, 0, 0}, note);
        std::vector<bytes> received;
        ASSERT_TRUE(wait_until([&] {
            cycle();
            for (auto& e : jack_sim::events(p->jack_port))
                received.push_back(e.bytes);
            return !received.empty() && received.back() == note;
        }));
        if (total <= capture_message_bytes)
            EXPECT_EQ(received, (std::vector<bytes>{m, note}));
        else
            EXPECT_EQ(received, (std::vector<bytes>{note}));
    }
    // The scan thread reports what it finds every 2 s: the two drops in one
    // line or in two.
    const std::string head = std::string("midi_in: port ") + p->name + ": dropped ";
    const std::string tail = " system exclusive message(s) too large for one JACK event\n";
    std::string printed;
    ASSERT_TRUE(wait_until([&] {
        printed += err.take();
        return printed.find(head + "2" + tail) != std::string::npos ||
               printed.find(head + "1" + tail) != printed.rfind(head + "1" + tail);
    })) << printed;
}

TEST_F(MidiThreads, bulk_jack_event_reaches_the_device_whole_and_in_order)
{
    stderr_capture err;
    start(0, 1, 32768);
    raw_port* p = in_service(1, 0);
    bytes dump(32768, 0x11);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    for (size_t j = 1; j + 1 < dump.size(); ++j)
        dump[j] = static_cast<unsigned char>(j % 0x80);
    auto written = [] {
        bytes all;
        for (const auto& w : alsa_raw_sim::writes({0, 0, 1, 0}))
            all.insert(all.end(), w.begin(), w.end());
        return all;
    };
    bytes expected;
    for (int k = 0; k < 3; ++k) {
        jack_sim::clear(p->jack_port);
        ASSERT_EQ(jack_sim::put_event(p->jack_port, 10, dump), 0);
        const bytes note = {0x90, static_cast<unsigned char>(k), 0x64};
        ASSERT_EQ(jack_sim::put_event(p->jack_port, 20, note), -ENOBUFS);
        cycle();
        jack_sim::clear(p->jack_port);
        jack_sim::put_event(p->jack_port, 0, note);
        cycle();
        jack_sim::clear(p->jack_port);
        expected.insert(expected.end(), dump.begin(), dump.end());
        expected.insert(expected.end(), note.begin(), note.end());
        // As a real device drains between periods: the next dump finds the
        // ring empty.
        ASSERT_TRUE(wait_until([&] {
            cycle();
            return written().size() >= expected.size();
        }));
    }
    EXPECT_EQ(written(), expected);
}

TEST_F(MidiThreads, input_that_arrived_while_stopped_passes_nothing_but_keeps_the_stream_framed)
{
    stderr_capture err;
    start(1, 0);
    raw_port* p = in_service(0, 0);
    const substream_id id{0, 0, 0, 0};
    std::vector<bytes> got;
    auto collect = [&] {
        cycle();
        for (auto& e : jack_sim::events(p->jack_port))
            got.push_back(e.bytes);
    };
    alsa_raw_sim::queue_input(id, {0xB0, 0x01, 0x02});
    EXPECT_TRUE(wait_until([&] {
        collect();
        return !got.empty();
    }));
    ASSERT_EQ(backend->stop(backend), 0);
    // While stopped: the rest of a running-status stream, a note-on, and a
    // controller change begun under a new status.
    alsa_raw_sim::queue_input(id, {0x03, 0x04, 0x90, 0x3D, 0x40, 0xB0, 0x07});
    cycle();
    ASSERT_EQ(backend->start(backend), 0);
    ASSERT_TRUE(wait_until([&] { return alsa_raw_sim::input_pending(id) == 0; }));
    // After the start the sender ends its message and goes on with running
    // status: the unpacker followed the stream while nothing passed.
    alsa_raw_sim::queue_input(id, {0x50, 0x08, 0x09});
    EXPECT_TRUE(wait_until([&] {
        collect();
        return got.size() >= 3;
    }));
    for (int i = 0; i < 4; ++i)
        collect();
    EXPECT_EQ(got, (std::vector<bytes>{{0xB0, 0x01, 0x02}, {0xB0, 0x07, 0x50}, {0xB0, 0x08, 0x09}}));
}

} // namespace