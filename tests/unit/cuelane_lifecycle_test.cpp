// Module tests of cuelane/cuelane.cpp, the sequencer backend's object and
// lifecycle: the own client, port and queue, the result of every operation in
// every state, and the port thread started and joined. Runs on the test's
// main thread.
#include "cuelane_fixture.h"

#include <algorithm>
#include <cerrno>
#include <map>

using namespace cuelane_test;

namespace {

using lifecycle = backend_test;

TEST_F(lifecycle, attach_opens_the_client_with_its_port_and_a_queue_that_starts_with_the_first_write)
{
    ASSERT_NE(build(), nullptr);
    EXPECT_EQ(own(), -1);
    ASSERT_EQ(backend->attach(backend), 0);
    int me = own();
    ASSERT_GE(me, 0);
    EXPECT_EQ(alsa_seq_sim::client_name(me), "jack_midi");
    EXPECT_TRUE(alsa_seq_sim::nonblocking(me));

    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    ASSERT_EQ(snd_seq_get_any_port_info(nullptr, me, 0, info), 0);
    EXPECT_STREQ(snd_seq_port_info_get_name(info), "port");
    EXPECT_EQ(snd_seq_port_info_get_capability(info), 131u);
    EXPECT_EQ(snd_seq_port_info_get_type(info), unsigned(SND_SEQ_PORT_TYPE_APPLICATION));

    // The start request waits in the output buffer for the first drain.
    EXPECT_FALSE(alsa_seq_sim::queue_running(me));
    EXPECT_EQ(alsa_seq_sim::output_pending(me), 1u);
    ASSERT_EQ(backend->start(backend), 0);
    cycle(0, 256, 0);
    EXPECT_TRUE(alsa_seq_sim::queue_running(me));
}

TEST_F(lifecycle, attach_asks_for_a_fine_queue_timer_and_large_pools_and_keeps_defaults_when_refused)
{
    ASSERT_NE(build(), nullptr);
    ASSERT_EQ(backend->attach(backend), 0);
    alsa_seq_sim::queue_timer t = alsa_seq_sim::timer_of(own());
    EXPECT_EQ(t.type, SND_SEQ_TIMER_ALSA);
    EXPECT_EQ(t.timer_class, SND_TIMER_CLASS_GLOBAL);
    EXPECT_EQ(t.device, SND_TIMER_GLOBAL_HRTIMER);
    EXPECT_EQ(t.resolution, 10000u);
    EXPECT_EQ(alsa_seq_sim::pool_input(own()), 2000);
    EXPECT_EQ(alsa_seq_sim::pool_output(own()), 2000);
    ASSERT_EQ(backend->detach(backend), 0);

    alsa_seq_sim::refuse_queue_timer(true);
    alsa_seq_sim::refuse_client_pool(true);
    stderr_capture err;
    EXPECT_EQ(backend->attach(backend), 0);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(alsa_seq_sim::timer_of(own()).device, SND_TIMER_GLOBAL_SYSTEM);
    EXPECT_EQ(alsa_seq_sim::pool_input(own()), 200);
    EXPECT_EQ(backend->start(backend), 0);
}

TEST_F(lifecycle, client_name_is_given_or_the_default_and_cut_to_31_characters)
{
    struct {
        const char* given;
        std::string expected;
    } cases[] = {
        {nullptr, "jack_midi"},
        {"studio", "studio"},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given ? c.given : "no name");
        ASSERT_NE(fresh({}, 256, c.given), nullptr);
        ASSERT_EQ(backend->attach(backend), 0);
        EXPECT_EQ(alsa_seq_sim::client_name(own()), c.expected);
        destroy();
    }
}

TEST_F(lifecycle, failed_open_reports_and_leaves_the_backend_built)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
    ASSERT_NE(build(), nullptr);
    alsa_seq_sim::fail_open(-ENOENT);
    stderr_capture err;
    EXPECT_EQ(backend->attach(backend), -ENOENT);
    EXPECT_EQ(err.take(), "failed to open alsa seq\n");
    EXPECT_EQ(backend->start(backend), -EBADF);
    EXPECT_TRUE(jack_sim::port_names().empty());
    EXPECT_EQ(backend->stop(backend), -EALREADY);
    EXPECT_EQ(backend->detach(backend), -EALREADY);
    EXPECT_EQ(own(), -1);
    // A later attach opens the sequencer.
    EXPECT_EQ(backend->attach(backend), 0);
}

TEST_F(lifecycle, every_operation_in_the_wrong_state_returns_its_error_and_changes_nothing)
{
    ASSERT_NE(build(), nullptr);
    EXPECT_EQ(backend->start(backend), -EBADF);
    EXPECT_EQ(backend->stop(backend), -EALREADY);
    EXPECT_EQ(backend->detach(backend), -EALREADY);

    ASSERT_EQ(backend->attach(backend), 0);
    int me = own();
    EXPECT_EQ(backend->attach(backend), -EALREADY);
    EXPECT_EQ(own(), me);
    EXPECT_EQ(backend->stop(backend), -EALREADY);

    ASSERT_EQ(backend->start(backend), 0);
    EXPECT_EQ(backend->start(backend), -EALREADY);
    EXPECT_EQ(backend->attach(backend), -EALREADY);
    auto subs = alsa_seq_sim::subscriptions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].sender.client, SND_SEQ_CLIENT_SYSTEM);
    EXPECT_EQ(subs[0].sender.port, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    EXPECT_EQ(subs[0].dest.client, me);

    ASSERT_EQ(backend->stop(backend), 0);
    EXPECT_TRUE(alsa_seq_sim::subscriptions().empty());
    EXPECT_EQ(backend->stop(backend), -EALREADY);

    ASSERT_EQ(backend->detach(backend), 0);
    EXPECT_FALSE(alsa_seq_sim::is_open(me));
    EXPECT_EQ(backend->detach(backend), -EALREADY);
    EXPECT_EQ(backend->start(backend), -EBADF);
}

TEST_F(lifecycle, detach_and_destroy_work_from_every_state)
{
    // Running: detach stops first.
    ASSERT_NE(build(), nullptr);
    ASSERT_EQ(backend->attach(backend), 0);
    ASSERT_EQ(backend->start(backend), 0);
    int me = own();
    EXPECT_EQ(backend->detach(backend), 0);
    EXPECT_FALSE(alsa_seq_sim::is_open(me));
    EXPECT_EQ(backend->stop(backend), -EALREADY);
    // After detach a fresh client opens.
    ASSERT_EQ(backend->attach(backend), 0);
    EXPECT_NE(own(), me);
    ASSERT_EQ(backend->start(backend), 0);
    destroy();
    EXPECT_EQ(own(), -1);

    // Built, attached, and after detach.
    ASSERT_NE(build(), nullptr);
    destroy();
    ASSERT_NE(build(), nullptr);
    ASSERT_EQ(backend->attach(backend), 0);
    destroy();
    ASSERT_NE(build(), nullptr);
    ASSERT_EQ(backend->attach(backend), 0);
    ASSERT_EQ(backend->detach(backend), 0);
    destroy();
    EXPECT_EQ(own(), -1);
}

TEST_F(lifecycle, ports_that_go_with_the_client_cost_their_metadata_and_one_unregistration_at_detach)
{
    // Three ports both ways: six JACK ports, each with its pretty name.
    for (int port = 0; port < 3; ++port)
        alsa_seq_sim::add_port(20, port, "P" + std::to_string(port), read_write_caps);
    start_backend();
    std::vector<jack_port_t*> ports;
    for (const auto& name : jack_sim::port_names())
        ports.push_back(jack_sim::find(name));
    ASSERT_EQ(ports.size(), 6u);
    ASSERT_EQ(backend->stop(backend), 0);

    // The host closes the client after destroy: detach removes only what
    // the server cannot take away with the ports at the close without
    // blocking, their metadata (a pretty name each), and unregisters the
    // last port, which the server answers only once it has taken in those
    // removals. The close then finds no metadata (the simulation lists
    // any as misuse).
    stderr_capture capture;
    const int before = jack_sim::requests();
    backend->ports_go_with_client = true;
    ASSERT_EQ(backend->detach(backend), 0);
    EXPECT_EQ(jack_sim::requests() - before, 6 + 1);
    EXPECT_EQ(jack_sim::port_names().size(), 5u);
    for (jack_port_t* port : ports)
        EXPECT_EQ(jack_sim::properties(port), (std::map<std::string, std::string>{}));
    const std::string err = capture.take();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << err;
    jack_client_close(jack_sim::client());
    EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{});

    // Without the close to come, detach unregisters every port itself.
    fresh([] { alsa_seq_sim::add_port(20, 0, "P0", read_write_caps); });
    attach_and_start();
    ASSERT_EQ(backend->detach(backend), 0);
    EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{});
}

TEST_F(lifecycle, stopped_backend_reads_no_event_sends_nothing_and_repeats_no_captured_event)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_write_caps);
    start_backend();
    jack_port_t* out = jack_sim::find("in-20-0-Keys");
    jack_port_t* in = jack_sim::find("out-20-0-Keys");
    ASSERT_TRUE(out && in);
    alsa_seq_sim::set_queue_time(1000000);
    alsa_seq_sim::deliver(addr(20, 0), {0xF8}, 900000);
    cycle(256, 256, 256);
    ASSERT_EQ(jack_sim::events(out).size(), 1u);
    ASSERT_EQ(backend->stop(backend), 0);

    alsa_seq_sim::deliver(addr(20, 0), {0x90, 60, 100}, 900000);
    jack_sim::put_event(in, 3, {0x90, 61, 100});
    // JACK keeps an output buffer from cycle to cycle: the stopped backend
    // clears it, so the clock of the last running cycle is not repeated in
    // every freewheel cycle. The new event waits at the client (the next
    // start drops it), and nothing is sent.
    for (jack_nframes_t start = 512; start < 2048; start += 256) {
        cycle(start, 256, start);
        EXPECT_EQ(jack_sim::events(out), std::vector<jack_sim::event>{});
    }
    EXPECT_EQ(alsa_seq_sim::input_pending(own()), 1u);
    EXPECT_TRUE(alsa_seq_sim::sent(own()).empty());
    ASSERT_EQ(backend->start(backend), 0);
    EXPECT_EQ(alsa_seq_sim::input_pending(own()), 0u);
    cycle(2048, 256, 2048);
    EXPECT_EQ(jack_sim::events(out), std::vector<jack_sim::event>{});
}

TEST_F(lifecycle, a_freewheel_follows_ports_that_appeared_and_keeps_those_that_went)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
    alsa_seq_sim::add_port(22, 0, "Stays", read_caps);
    start_backend();
    ASSERT_TRUE(registered("in-20-0-Keys"));
    freewheel(true);
    EXPECT_TRUE(alsa_seq_sim::subscriptions().size() == 2u); // the two capture subscriptions

    alsa_seq_sim::add_port(21, 0, "Pads", read_caps);
    alsa_seq_sim::remove_port(20, 0);
    // The restart leaves its walk of the sequencer to the port thread, which
    // creates the new port.
    freewheel(false);
    EXPECT_TRUE(cycles_until([] { return registered("in-21-0-Pads"); }));
    // The exit was not announced while stopped: the port stays until detach,
    // and the port that stayed is not mirrored twice.
    EXPECT_EQ(jack_sim::port_names(),
              (std::vector<std::string>{"in-20-0-Keys", "in-22-0-Stays", "in-21-0-Pads"}));
    ASSERT_EQ(backend->detach(backend), 0);
    EXPECT_TRUE(jack_sim::port_names().empty());
}

TEST_F(lifecycle, failed_port_thread_creation_leaves_the_backend_attached_with_its_ports)
{
    if (!alsa_seq_sim::can_fail_thread_create())
        GTEST_SKIP() << "thread creation is intercepted by the sanitizer in this build";
    alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
    ASSERT_NE(build(), nullptr);
    ASSERT_EQ(backend->attach(backend), 0);
    alsa_seq_sim::fail_thread_create(1, EAGAIN);
    EXPECT_EQ(backend->start(backend), -EAGAIN);
    EXPECT_TRUE(registered("in-20-0-Keys"));
    // Not running: cycles read nothing and only keep the capture buffers
    // empty; stop has nothing to stop.
    jack_port_t* out = jack_sim::find("in-20-0-Keys");
    jack_sim::put_event(out, 0, {0xF8});
    alsa_seq_sim::deliver(addr(20, 0), {0x90, 60, 100}, 0);
    cycle(0, 256, 0);
    EXPECT_EQ(jack_sim::events(out).size(), 0u);
    EXPECT_EQ(alsa_seq_sim::input_pending(own()), 1u);
    EXPECT_EQ(backend->stop(backend), -EALREADY);
    // The next start works and keeps the port.
    EXPECT_EQ(backend->start(backend), 0);
    EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{"in-20-0-Keys"});
}

} // namespace
