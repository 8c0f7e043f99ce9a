// Module tests of cuelane/seq_ports.cpp, the sequencer backend's mirrored
// ports: discovery at start, naming, subscriptions, announcements followed by
// the port thread, ports leaving service through the dead_ports hand-over,
// full rings, and a two-thread stress of the table hand-over. Runs on the
// test's main thread, which plays the JACK process thread, beside the
// backend's port thread.
#include "cuelane_fixture.h"
#include "port_filter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

using namespace cuelane_test;

namespace {

using ports = backend_test;

TEST_F(ports, a_readable_and_writable_port_gets_one_jack_port_per_direction_with_its_subscription)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_write_caps);
    stderr_capture err;
    start_backend();
    EXPECT_EQ(err.take(), "port created: in-20-0-Keys\nport created: out-20-0-Keys\n");

    jack_port_t* capture = jack_sim::find("in-20-0-Keys");
    jack_port_t* playback = jack_sim::find("out-20-0-Keys");
    ASSERT_TRUE(capture && playback);
    EXPECT_EQ(jack_sim::flags(capture), 0x16u);
    EXPECT_EQ(jack_sim::flags(playback), 0x15u);
    EXPECT_EQ(jack_sim::type(capture), "8 bit raw midi");
    EXPECT_EQ(jack_sim::type(playback), "8 bit raw midi");

    int me = own();
    bool capture_sub = false, playback_sub = false;
    for (const auto& s : alsa_seq_sim::subscriptions()) {
        if (s.sender.client == 20 && s.dest.client == me) {
            capture_sub = true;
            EXPECT_EQ(s.dest.port, 0);
            EXPECT_TRUE(s.time_update);
            EXPECT_TRUE(s.time_real);
            EXPECT_EQ(s.queue, 0);
        }
        if (s.sender.client == me && s.dest.client == 20) {
            playback_sub = true;
            EXPECT_FALSE(s.time_update);
        }
    }
    EXPECT_TRUE(capture_sub);
    EXPECT_TRUE(playback_sub);
}

TEST_F(ports, only_exported_ports_of_other_clients_are_mirrored_in_the_directions_they_allow)
{
    alsa_seq_sim::add_port(20, 0, "Reader", read_caps);
    alsa_seq_sim::add_port(20, 1, "Writer", write_caps);
    alsa_seq_sim::add_port(20, 2, "Hidden", read_write_caps | SND_SEQ_PORT_CAP_NO_EXPORT);
    alsa_seq_sim::add_port(20, 3, "Unsubscribable", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE);
    // Another instance of the backend: its own port is not exported.
    midi_backend* other = cuelane_new(jack_sim::client(), "other");
    ASSERT_EQ(other->attach(other), 0);
    start_backend();
    EXPECT_EQ(jack_sim::port_names(), (std::vector<std::string>{"in-20-0-Reader", "out-20-1-Writer"}));
    other->destroy(other);
}

TEST_F(ports, port_names_are_cut_to_63_characters_and_sanitised)
{
    struct {
        int client, port;
        std::string alsa_name;
        std::string expected;
    } cases[] = {
        {14, 0, "Midi Through Port-0", "in-14-0-Midi-Through-Port-0"},
        {128, 5, "Flügel (A) #1", "in-128-5-Fl--gel--A---1"},
        {20, 0, "", "in-20-0-"},
        {20, 1, std::string(70, 'x'), "in-20-1-" + std::string(63 - 8, 'x')},
        // Cut first, then replaced: the cut falls inside the two bytes of ü.
        {20, 2, std::string(54, 'y') + "ü", "in-20-2-" + std::string(54, 'y') + "-"},
    };
    for (const auto& c : cases)
        alsa_seq_sim::add_port(c.client, c.port, c.alsa_name, read_caps);
    start_backend();
    for (const auto& c : cases) {
        EXPECT_TRUE(registered(c.expected)) << c.expected;
        EXPECT_LE(c.expected.size(), 63u);
    }
}

TEST_F(ports, a_port_that_cannot_be_registered_or_subscribed_is_freed_with_its_messages)
{
    alsa_seq_sim::add_port(20, 0, "Taken", read_write_caps);
    alsa_seq_sim::add_port(21, 0, "Refused", read_caps);
    alsa_seq_sim::add_port(22, 0, "Refused", write_caps);
    jack_sim::refuse_port_names([](const std::string& n) { return n == "in-20-0-Taken"; });
    alsa_seq_sim::fail_subscribe(addr(21, 0), -EPERM);
    alsa_seq_sim::fail_subscribe(addr(22, 0), -EPERM);
    stderr_capture err;
    start_backend();
    EXPECT_EQ(err.take(),
              "port deleted: in-20-0-Taken\n"
              "port created: out-20-0-Taken\n"
              "can't subscribe to 21:0 - " + std::string(snd_strerror(-EPERM)) + "\n"
              "port deleted: in-21-0-Refused\n"
              "port deleted: out-22-0-Refused\n");
    EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{"out-20-0-Taken"});
}

TEST_F(ports, announcements_create_remove_and_ignore_ports_as_they_ask)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_write_caps);
    start_backend();

    // Start: a new port, through the port thread, made in full once its line
    // is out (it is registered with JACK some way before that).
    stderr_capture err;
    alsa_seq_sim::add_port(21, 0, "Pads", read_caps);
    std::string made;
    ASSERT_TRUE(cycles_until([&] {
        made += err.take();
        return made == "port created: in-21-0-Pads\n";
    })) << made;

    // A change that removes SUBS_READ: the capture port goes, playback stays.
    alsa_seq_sim::set_caps(20, 0, SND_SEQ_PORT_CAP_READ | write_caps);
    bool gone = cycles_until([] { return !registered("in-20-0-Keys"); });
    EXPECT_EQ(err.take(), "port deleted: in-20-0-Keys\n");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(registered("out-20-0-Keys"));

    // A change of the name alone keeps the JACK name; a port that gains
    // NO_EXPORT keeps its JACK port.
    alsa_seq_sim::set_port_name(21, 0, "Renamed");
    alsa_seq_sim::set_caps(21, 0, read_caps | SND_SEQ_PORT_CAP_NO_EXPORT);
    // Announcements for the own client (its own port, here) and of other
    // types are ignored.
    alsa_seq_sim::announce(SND_SEQ_EVENT_PORT_START, addr(own(), 0));
    alsa_seq_sim::announce(SND_SEQ_EVENT_PORT_EXIT, addr(own(), 0));
    alsa_seq_sim::announce(SND_SEQ_EVENT_CLIENT_START, addr(40, 0));
    // A later port shows that the port thread has examined everything before.
    alsa_seq_sim::add_port(22, 0, "Marker", read_caps);
    ASSERT_TRUE(cycles_until([] { return registered("in-22-0-Marker"); }));
    EXPECT_TRUE(registered("in-21-0-Pads"));
    EXPECT_FALSE(registered("in-21-0-Renamed"));

    // Exit: both directions leave.
    alsa_seq_sim::add_port(23, 0, "Both", read_write_caps);
    ASSERT_TRUE(cycles_until([] { return registered("out-23-0-Both"); }));
    alsa_seq_sim::remove_port(23, 0);
    EXPECT_TRUE(cycles_until([] { return !registered("in-23-0-Both") && !registered("out-23-0-Both"); }));
}

TEST_F(ports, a_port_recreated_while_its_old_entry_is_still_linked_is_mirrored_only_by_a_later_change)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
    start_backend();
    // Exit and start in the same cycle: the exit marks the entry dead, the
    // port thread then finds the dead entry present and creates nothing.
    alsa_seq_sim::remove_port(20, 0);
    alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
    alsa_seq_sim::add_port(21, 0, "Marker", read_caps);
    jack_sim::set_cycle(0, 256, 0);
    backend->read(backend, 256);
    ASSERT_TRUE(wait_until([] { return registered("in-21-0-Marker"); }));
    backend->write(backend, 256);
    ASSERT_TRUE(cycles_until([] { return !registered("in-20-0-Keys"); }));
    cycle(0, 256, 0);
    EXPECT_FALSE(registered("in-20-0-Keys"));
    alsa_seq_sim::set_caps(20, 0, read_caps);
    EXPECT_TRUE(cycles_until([] { return registered("in-20-0-Keys"); }));
}

// More ports than a new_ports ring holds, at start and in one burst between
// two cycles: every one is created and taken into service.
TEST_F(ports, more_new_ports_than_the_ring_holds_all_come_into_service)
{
    constexpr int at_start = 80;
    constexpr int burst = 100;
    for (int p = 0; p < at_start; ++p)
        alsa_seq_sim::add_port(30, p, "p" + std::to_string(p), read_caps);
    start_backend();
    EXPECT_EQ(jack_sim::port_names().size(), size_t(at_start));

    for (int p = at_start; p < at_start + burst; ++p)
        alsa_seq_sim::add_port(30, p, "p" + std::to_string(p), read_caps);
    ASSERT_TRUE(cycles_until([] { return jack_sim::port_names().size() == size_t(at_start + burst); }));

    // Each port's event reaches its JACK port in the next cycle. The port
    // thread registers a port a moment before it hands it over, so the last
    // ones may need another cycle to come into service.
    auto all_in_service = [&] {
        alsa_seq_sim::set_queue_time(1000000000);
        for (int p = 0; p < at_start + burst; ++p)
            alsa_seq_sim::deliver(addr(30, p), {0xF8}, 1000000000 - 10000000);
        cycle(1000, 256, 1000);
        for (int p = 0; p < at_start + burst; ++p) {
            std::string name = "in-30-" + std::to_string(p) + "-p" + std::to_string(p);
            if (jack_sim::events(jack_sim::find(name)).size() != 1u)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(all_in_service));
}

// More announcements in one cycle than port_add holds: the process thread
// keeps running and no announced port is lost.
TEST_F(ports, announcements_beyond_a_full_port_add_ring_are_not_lost)
{
    start_backend();
    constexpr int n = 300;
    for (int p = 0; p < n; ++p)
        alsa_seq_sim::add_port(30 + p / 200, p % 200, "p", read_caps);
    ASSERT_TRUE(cycles_until([] { return jack_sim::port_names().size() == size_t(n); }));
}

// Exits of more playback ports in one cycle than dead_ports holds: the rest
// stay linked, send nothing, and leave once the port thread made room.
TEST_F(ports, dead_ports_beyond_a_full_dead_ports_ring_stay_linked_without_processing)
{
    constexpr int n = 90;
    for (int p = 0; p < n; ++p)
        alsa_seq_sim::add_port(30, p, "p" + std::to_string(p), write_caps);
    start_backend();
    ASSERT_EQ(jack_sim::port_names().size(), size_t(n));
    std::vector<jack_port_t*> inputs;
    for (int p = 0; p < n; ++p)
        inputs.push_back(jack_sim::find("out-30-" + std::to_string(p) + "-p" + std::to_string(p)));
    for (int p = 0; p < n; ++p)
        alsa_seq_sim::remove_port(30, p);
    // The exits mark every port dead in the read; the write's walk hands
    // over what fits, the others see no do_jack_output.
    for (jack_port_t* in : inputs)
        jack_sim::put_event(in, 0, {0x90, 60, 1});
    cycle(0, 256, 0);
    EXPECT_TRUE(alsa_seq_sim::sent(own()).empty());
    EXPECT_GT(jack_sim::port_names().size(), 0u);
    EXPECT_TRUE(cycles_until([] { return jack_sim::port_names().empty(); }));
    EXPECT_TRUE(alsa_seq_sim::sent(own()).empty());
}

// The test thread adds and removes ports while the main thread runs cycles;
// each port must come into service and leave again, in order.
TEST_F(ports, table_hand_over_between_the_port_thread_and_the_process_thread_under_load)
{
    start_backend();
    constexpr int n = 150;
    std::atomic<int> added{0};
    std::atomic<bool> done{false};
    std::thread sequencer([&] {
        for (int p = 0; p < n; ++p) {
            alsa_seq_sim::add_port(40, p, "s", read_write_caps);
            std::string name = "in-40-" + std::to_string(p) + "-s";
            wait_until([&] { return registered(name); });
            added = p + 1;
            if (p % 3 != 2)
                alsa_seq_sim::remove_port(40, p);
            wait_until([&] { return p % 3 == 2 || !registered(name); });
        }
        done = true;
    });
    jack_nframes_t t = 0;
    while (!done) {
        cycle(t, 256, t);
        t += 256;
    }
    sequencer.join();
    EXPECT_EQ(added.load(), n);
    // The ports that were kept are all in service.
    int kept = 0;
    for (int p = 0; p < n; ++p)
        kept += registered("in-40-" + std::to_string(p) + "-s") ? 1 : 0;
    EXPECT_EQ(kept, n / 3);
}

} // namespace

namespace {

// Announcements about ports that the port thread has made but no walk has
// taken into a table yet.
TEST_F(ports, a_change_right_after_a_start_does_not_mirror_the_port_twice)
{
    start_backend();
    stderr_capture err;
    alsa_seq_sim::add_port(20, 0, "Keys", read_write_caps);
    alsa_seq_sim::set_port_name(20, 0, "Keys renamed");
    alsa_seq_sim::add_port(21, 0, "Marker", read_caps);
    bool examined = cycles_until([] { return registered("in-21-0-Marker"); });
    // The port thread prints after it registers; joining it lets the last
    // line arrive before the capture ends.
    backend->stop(backend);
    EXPECT_EQ(err.take(),
              "port created: in-20-0-Keys-renamed\nport created: out-20-0-Keys-renamed\n"
              "port created: in-21-0-Marker\n");
    ASSERT_TRUE(examined);
}

TEST_F(ports, an_exit_right_after_the_port_was_made_removes_it_in_both_directions)
{
    start_backend();
    alsa_seq_sim::add_port(23, 0, "Both", read_write_caps);
    jack_sim::set_cycle(0, 256, 0);
    backend->read(backend, 256);
    // The port thread makes both ports; no walk has taken them in yet when
    // the exit is read.
    ASSERT_TRUE(wait_until([] { return registered("out-23-0-Both"); }));
    alsa_seq_sim::remove_port(23, 0);
    EXPECT_TRUE(cycles_until([] { return jack_sim::port_names().empty(); }));
}

// The exit that the process thread reads while the port thread is still
// making the mirror (it read the port's info, the port is not yet in the
// hand-over ring) finds no port to mark. The port goes away right after
// its subscription was made, and the test's cycles read the exit before
// the port thread goes on: the port thread looks again once it has handed
// the port over, and the mirror leaves instead of staying for good.
TEST_F(ports, an_exit_read_while_the_port_was_being_made_still_removes_it)
{
    start_backend();
    std::atomic<int> cycles{0};
    std::atomic<bool> exit_read{false};
    alsa_seq_sim::after_subscribe(addr(23, 0), [&] {
        alsa_seq_sim::remove_port(23, 0);
        // Two cycles on, one has run whole since the exit.
        const int seen = cycles.load();
        EXPECT_TRUE(wait_until([&] { return cycles.load() >= seen + 2; }));
        exit_read = true;
    });
    alsa_seq_sim::add_port(23, 0, "Gone", read_caps);
    EXPECT_TRUE(cycles_until([&] {
        ++cycles;
        return exit_read && jack_sim::port_names().empty();
    }));
    EXPECT_TRUE(exit_read);
}

bool time_stamped_capture_subscription(int client, int me)
{
    for (const auto& s : alsa_seq_sim::subscriptions())
        if (s.sender.client == client && s.dest.client == me)
            return s.time_update && s.time_real;
    return false;
}

TEST_F(ports, a_direction_lost_and_regained_comes_back_after_a_change_and_after_a_rescan)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_write_caps);
    start_backend();
    stderr_capture err;
    std::string made;
    for (bool rescan : {false, true}) {
        SCOPED_TRACE(rescan ? "the rescan after a freewheel" : "a change announcement");
        alsa_seq_sim::set_caps(20, 0, write_caps);
        ASSERT_TRUE(cycles_until([] { return !registered("in-20-0-Keys"); }));
        // The kernel keeps the subscription of a port that lost its read
        // capability.
        if (rescan)
            freewheel(true);
        alsa_seq_sim::set_caps(20, 0, read_write_caps);
        if (rescan)
            freewheel(false);
        // Registered with JACK some way before it is made in full: its line
        // comes once it is on its way to the process thread.
        ASSERT_TRUE(cycles_until([&] {
            made += err.take();
            return made.find("port created: in-20-0-Keys\n") != std::string::npos;
        })) << made;
        made.clear();
        EXPECT_TRUE(time_stamped_capture_subscription(20, own()));
        EXPECT_TRUE(registered("out-20-0-Keys"));
    }
    alsa_seq_sim::set_queue_time(2000000000);
    alsa_seq_sim::deliver(addr(20, 0), {0x90, 60, 100}, 1995000000);
    cycle(1000, 256, 1010);
    EXPECT_EQ(jack_sim::events(jack_sim::find("in-20-0-Keys")),
              (std::vector<jack_sim::event>{{26, {0x90, 60, 100}}}));
}

// Ports that the port thread made just before a freewheel began are still
// on their way to the tables when the next port thread walks the sequencer:
// it finds them as made, and each is mirrored once.
TEST_F(ports, ports_not_yet_linked_at_a_freewheel_are_mirrored_once_after_it)
{
    constexpr int n = 20;
    start_backend();
    stderr_capture err;
    for (int p = 0; p < n; ++p)
        alsa_seq_sim::add_port(30, p, "p" + std::to_string(p), read_caps);
    // One read takes the announcements; no walk follows before the stop.
    jack_sim::set_cycle(0, 256, 0);
    backend->read(backend, 256);
    ASSERT_TRUE(wait_until([] { return jack_sim::port_names().size() == size_t(n); }));
    freewheel(true);
    // Found only by the walk after the restart, which comes to client 31
    // after client 30: once it is made, the walk has passed the others, and
    // no cycle has linked them yet.
    alsa_seq_sim::add_port(31, 0, "Late", read_caps);
    freewheel(false);
    ASSERT_TRUE(wait_until([] { return registered("in-31-0-Late"); }));
    // The next cycle links every one: an event to each reaches its own JACK
    // port.
    alsa_seq_sim::set_queue_time(1000000000);
    for (int p = 0; p < n; ++p)
        alsa_seq_sim::deliver(addr(30, p), {0xF8}, 1000000000 - 10000000);
    cycle(1000, 256, 1000);
    ASSERT_EQ(jack_sim::port_names().size(), size_t(n + 1));
    for (const std::string& name : jack_sim::port_names())
        EXPECT_EQ(jack_sim::events(jack_sim::find(name)).size(), name == "in-31-0-Late" ? 0u : 1u) << name;
    backend->stop(backend);
    std::string expected;
    for (int p = 0; p < n; ++p)
        expected += "port created: in-30-" + std::to_string(p) + "-p" + std::to_string(p) + "\n";
    expected += "port created: in-31-0-Late\n";
    EXPECT_EQ(err.take(), expected);
}

TEST_F(ports, a_plain_subscription_someone_else_made_is_replaced_by_a_time_stamped_one)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
    ASSERT_NE(build(), nullptr);
    ASSERT_EQ(backend->attach(backend), 0);
    alsa_seq_sim::connect(addr(20, 0), addr(own(), 0));
    ASSERT_EQ(backend->start(backend), 0);
    EXPECT_TRUE(registered("in-20-0-Keys"));
    EXPECT_TRUE(time_stamped_capture_subscription(20, own()));
    EXPECT_EQ(alsa_seq_sim::subscriptions().size(), 2u); // and the announcements'
}

} // namespace

namespace {

// The user's choice of ports: patterns on a port's JACK name or alias, per
// direction, and -H, which takes only the clients of sound cards. What they
// leave out is never registered or subscribed, at start or when announced.
struct filtered_ports : backend_test {
    void start_with(std::vector<const char*> only, std::vector<const char*> exclude, bool hardware_only = false)
    {
        char message[128];
        for (const char* p : only)
            ASSERT_EQ(port_filter_add(&filter, false, p, message, sizeof message), 0);
        for (const char* p : exclude)
            ASSERT_EQ(port_filter_add(&filter, true, p, message, sizeof message), 0);
        filter.hardware_only = hardware_only;
        backend = cuelane_new(jack_sim::client(), nullptr, &filter);
        ASSERT_NE(backend, nullptr);
        attach_and_start();
    }
    void TearDown() override
    {
        {
            stderr_capture quiet;
            backend_test::TearDown();
        }
        port_filter_clear(&filter);
    }
    // Midi Through, a virtual MIDI card's client and an application.
    static void add_clients()
    {
        alsa_seq_sim::add_client(14, "Midi Through");
        alsa_seq_sim::add_port(14, 0, "Midi Through Port-0", read_write_caps);
        alsa_seq_sim::add_client(20, "Virtual Raw MIDI 1-0", 1);
        alsa_seq_sim::add_port(20, 0, "VirMIDI 1-0", read_write_caps,
                               SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
        alsa_seq_sim::add_client(130, "aseqdump");
        alsa_seq_sim::add_port(130, 0, "aseqdump", write_caps);
    }
    // The client numbers that a subscription of ours reaches, either way.
    std::vector<int> subscribed()
    {
        std::vector<int> out;
        for (const auto& s : alsa_seq_sim::subscriptions()) {
            const int other = s.sender.client == own() ? s.dest.client : s.sender.client;
            if (other != SND_SEQ_CLIENT_SYSTEM && std::find(out.begin(), out.end(), other) == out.end())
                out.push_back(other);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    port_filter filter{};
};

TEST_F(filtered_ports, patterns_and_hardware_only_choose_the_mirrored_ports_per_direction)
{
    struct row {
        const char* what;
        std::vector<const char*> only;
        std::vector<const char*> exclude;
        bool hardware_only;
        std::vector<std::string> ports;
        std::vector<int> clients;
    };
    const row rows[] = {
        {"Midi Through by its name", {}, {"Midi-Through"}, false,
         {"in-20-0-VirMIDI-1-0", "out-20-0-VirMIDI-1-0", "out-130-0-aseqdump"}, {20, 130}},
        {"one direction by the alias", {}, {"^seq-out-"}, false,
         {"in-14-0-Midi-Through-Port-0", "in-20-0-VirMIDI-1-0"}, {14, 20}},
        {"a client by the name in its alias", {}, {"^seq-[a-z]+-virtual-raw-midi-"}, false,
         {"in-14-0-Midi-Through-Port-0", "out-14-0-Midi-Through-Port-0", "out-130-0-aseqdump"}, {14, 130}},
        {"sound cards only", {}, {}, true, {"in-20-0-VirMIDI-1-0", "out-20-0-VirMIDI-1-0"}, {20}},
        {"-i with -x", {"VirMIDI", "through"}, {"^out-"}, false,
         {"in-14-0-Midi-Through-Port-0", "in-20-0-VirMIDI-1-0"}, {14, 20}},
        {"-i with -H", {"through|aseqdump"}, {}, true, {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_row();
        add_clients();
        {
            stderr_capture quiet;
            start_with(r.only, r.exclude, r.hardware_only);
        }
        auto names = jack_sim::port_names();
        std::sort(names.begin(), names.end());
        auto want = r.ports;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
        EXPECT_EQ(subscribed(), r.clients);
        stderr_capture quiet;
        destroy();
        port_filter_clear(&filter);
    }
}

TEST_F(filtered_ports, an_announced_port_that_is_left_out_gets_nothing)
{
    add_clients();
    {
        stderr_capture quiet;
        start_with({}, {"through"}, true);
    }
    stderr_capture err;
    // The application's port and a second Midi Through port come and go
    // unmirrored; a card's port that comes later shows they were examined.
    alsa_seq_sim::add_client(131, "Player");
    alsa_seq_sim::add_port(131, 0, "Player out", read_caps);
    alsa_seq_sim::add_port(14, 1, "Midi Through Port-1", read_write_caps);
    alsa_seq_sim::add_client(24, "Virtual Raw MIDI 2-0", 2);
    alsa_seq_sim::add_port(24, 0, "VirMIDI 2-0", read_caps,
                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    // The line comes once the port is made in full, some way after its
    // registration.
    std::string seen;
    ASSERT_TRUE(cycles_until([&] {
        seen += err.take();
        return seen.find("port created: in-24-0-VirMIDI-2-0\n") != std::string::npos;
    })) << seen;
    EXPECT_EQ(seen, "port created: in-24-0-VirMIDI-2-0\n");
    EXPECT_EQ(subscribed(), (std::vector<int>{20, 24}));
}

} // namespace
