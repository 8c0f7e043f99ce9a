// Module tests of bytelane/bytelane.cpp, the raw backend object: construction
// and its failure paths, start and stop of the three threads with their
// priorities and the rollback of a failed start, and teardown from every
// state. The lifecycle calls run on the test's main thread, as the host makes
// them.
#include "bytelane_fixture.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace jack_sim {

// Found by argument-dependent lookup because it sits in the namespace of thread_record, so
// EXPECT_EQ can compare whole vectors of records; two records match when priority and realtime
// both do.
bool operator==(const thread_record& a, const thread_record& b)
{
    return a.priority == b.priority && a.realtime == b.realtime;
}

std::ostream& operator<<(std::ostream& out, const thread_record& t)
{
    return out << "{" << t.priority << ", " << t.realtime << "}";
}

} // namespace jack_sim

namespace {

using bytelane_internal::PORT_ADDED_TO_MIDI;
using bytelane_internal::PORT_REMOVED_FROM_JACK;
using bytelane_internal::PORT_REMOVED_FROM_MIDI;
using bytelane_test::lines;
using bytelane_test::wait_until;

class object_test : public bytelane_test::backend_test {
protected:
    // Calls through the backend's own function pointer on the calling thread. The tests expect 0
    // on success, the positive errno of a failed thread creation, and -EALREADY when already
    // running.
    int start() { return backend->start(backend); }
    int stop() { return backend->stop(backend); }

    // Waits until the scan thread has queried the cards at least once more.
    bool scanned_again()
    {
        // The count is sampled at entry, so queries the scan thread made earlier do not satisfy
        // the wait.
        const int before = alsa_raw_sim::calls(alsa_raw_sim::rawmidi_info);
        return wait_until([&] { return alsa_raw_sim::calls(alsa_raw_sim::rawmidi_info) > before; });
    }
    // Waits until standard error has shown all of expected.
    bool printed(const std::string& expected)
    {
        // Text may arrive in pieces, so each poll appends to seen_ and the wait ends once enough
        // characters are there. The exact comparison comes afterwards, so wrong text of the right
        // length still fails.
        return wait_until([&] {
            seen_ += output();
            return seen_.size() >= expected.size();
        }) && seen_ == expected;
    }

    // Never cleared here: a second printed() in one test would have to expect the earlier text as
    // well.
    std::string seen_;
};

TEST_F(object_test, start_runs_two_midi_threads_at_priority_80_and_the_scan_thread_at_0)
{
    // Both rounds use the same backend, so the second also proves that a stopped backend can start
    // again.
    for (bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "real-time client" : "client without real time");
        jack_sim::set_realtime(realtime);
        // The simulation's list of created threads keeps growing over the rounds, so the
        // comparison starts at this index.
        const size_t before = jack_sim::threads_created().size();
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(jack_sim::live_threads(), 3);
        const int rt = realtime ? 1 : 0;
        // In order of creation. With real time this is {80, 1}, {80, 1}, {0, 0}: the scan thread
        // stays without real time in both rounds.
        const std::vector<jack_sim::thread_record> expected{{80, rt}, {80, rt}, {0, 0}};
        auto created = jack_sim::threads_created();
        EXPECT_EQ(std::vector<jack_sim::thread_record>(created.begin() + long(before), created.end()), expected);
        EXPECT_EQ(bytelane_internal::running_load(self()), 1);

        // A refused start must leave the running threads alone and create none, hence the
        // unchanged counts below.
        EXPECT_EQ(start(), -EALREADY);
        EXPECT_EQ(jack_sim::threads_created().size(), before + 3);
        EXPECT_EQ(jack_sim::live_threads(), 3);

        EXPECT_EQ(stop(), 0);
        EXPECT_EQ(jack_sim::live_threads(), 0);
        EXPECT_EQ(bytelane_internal::running_load(self()), 0);
        EXPECT_EQ(stop(), -EALREADY);
    }
    EXPECT_EQ(backend->attach(backend), 0);
    EXPECT_EQ(output(), "");
}

TEST_F(object_test, a_thread_that_cannot_be_created_is_rolled_back_and_a_later_start_succeeds)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Keys", 1, 0);
    // Threads 1 and 2 are the MIDI threads and 3 is the scan thread, so nth - 1 threads exist when
    // the failure strikes: none, one or two to roll back.
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("thread " + std::to_string(nth) + " fails");
        const size_t before = jack_sim::threads_created().size();
        jack_sim::fail_thread_create(nth, EAGAIN);
        EXPECT_EQ(start(), EAGAIN);
        // The threads made before the failure have been woken and joined.
        EXPECT_EQ(jack_sim::live_threads(), 0);
        EXPECT_EQ(jack_sim::threads_created().size(), before + size_t(nth - 1));
        // The running flag has to fall back to 0 as well; otherwise the next start would be
        // refused with -EALREADY.
        EXPECT_EQ(bytelane_internal::running_load(self()), 0);
        EXPECT_EQ(stop(), -EALREADY);
    }
    // No scan ran, so no port was touched.
    EXPECT_EQ(output(), "");
    EXPECT_EQ(self()->port_list, nullptr);

    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(printed(lines({"scan: added port hw:0,0,0 in-hw-0-0-0-Keys-0",
                               "scan: opened port hw:0,0,0 in-hw-0-0-0-Keys-0"})))
        << seen_;
    EXPECT_EQ(stop(), 0);
}

TEST_F(object_test, stop_and_start_keep_every_port)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Keys", 1, 1);
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(printed(lines({"scan: added port hw:0,0,0 in-hw-0-0-0-Keys-0",
                               "scan: added port hw:0,0,0 out-hw-0-0-0-Keys-0",
                               "scan: opened port hw:0,0,0 in-hw-0-0-0-Keys-0",
                               "scan: opened port hw:0,0,0 out-hw-0-0-0-Keys-0"})))
        << seen_;
    EXPECT_EQ(stop(), 0);
    // Taken after stop, when no backend thread can change the port list any more.
    const std::string before = listing();
    const auto records = ports();

    ASSERT_EQ(start(), 0);
    // Without a further scan in the second run, the comparisons below would hold even if a rescan
    // added ports twice.
    EXPECT_TRUE(scanned_again());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(listing(), before);
    // The records are compared as pointers, so a port deleted and built anew under the same name
    // would normally show up here, where the listing could miss it.
    EXPECT_EQ(ports(), records);
    EXPECT_EQ(alsa_raw_sim::open_handles(), 2);
}

TEST_F(object_test, detach_deletes_ports_in_every_state_and_empties_the_hand_over)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Keys", 4, 0);
    // The scan runs on the test thread and no backend thread exists, so the states and arrays
    // below can be set by hand without a race.
    bytelane_internal::scan_cycle(self());
    output();
    // Port 0 waits in jack_side.new_ports; the others have gone on.
    const auto p = ports();
    bytelane_internal::raw_stream& in = self()->streams[0];
    take_new_ports(0);
    // The ring carries the pointer to the port, not the record, so one entry is sizeof(raw_port*)
    // bytes.
    jack_ringbuffer_write(in.jack_side.new_ports, reinterpret_cast<const char*>(&p[0]), sizeof p[0]);
    bytelane_internal::port_state_store(p[1], PORT_ADDED_TO_MIDI);
    bytelane_internal::port_state_store(p[2], PORT_REMOVED_FROM_MIDI);
    bytelane_internal::port_state_store(p[3], PORT_REMOVED_FROM_JACK);
    // Port 1 is in service on both sides, port 2 has been given up by the MIDI side but not yet
    // retired by the JACK side, and port 3 is in neither array, so detach can reach it only
    // through port_list.
    in.jack_side.ports[0] = p[1];
    in.jack_side.ports[1] = p[2];
    in.jack_side.count = 2;
    in.midi_side.ports[0] = p[1];
    in.midi_side.count = 1;

    EXPECT_EQ(backend->detach(backend), 0);
    EXPECT_EQ(output(), lines({"scan: deleted port hw:0,0,0 in-hw-0-0-0-Keys-0",
                               "scan: deleted port hw:0,0,1 in-hw-0-0-1-Keys-1",
                               "scan: deleted port hw:0,0,2 in-hw-0-0-2-Keys-2",
                               "scan: deleted port hw:0,0,3 in-hw-0-0-3-Keys-3"}));
    EXPECT_EQ(self()->port_list, nullptr);
    EXPECT_EQ(alsa_raw_sim::open_handles(), 0);
    EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{});
    // A count or ring entry left behind would hand a later start pointers to deleted ports.
    for (const bytelane_internal::raw_stream& s : self()->streams)
        for (const bytelane_internal::stream_side* side : {&s.jack_side, &s.midi_side}) {
            EXPECT_EQ(side->count, 0);
            EXPECT_EQ(jack_ringbuffer_read_space(side->new_ports), 0u);
        }

    // So a start after detach finds the substreams anew.
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(wait_until([&] { return alsa_raw_sim::open_handles() == 4; }));
    EXPECT_EQ(stop(), 0);
}

TEST_F(object_test, ports_that_go_with_the_client_cost_their_metadata_and_one_unregistration_at_detach)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Keys", 4, 0);
    bytelane_internal::scan_cycle(self());
    output();
    // The handles are collected before detach, since one port loses its name there and its
    // metadata must still be looked up.
    std::vector<jack_port_t*> ports;
    for (const auto& name : jack_sim::port_names())
        ports.push_back(jack_sim::find(name));
    ASSERT_EQ(ports.size(), 4u);

    // The host closes the client after destroy: detach removes only what
    // the server cannot take away with the ports at the close without
    // blocking, their metadata (a pretty name and a hardware property
    // each), and unregisters the last port, which the server answers only
    // once it has taken in those removals. The close then finds no
    // metadata (the simulation lists any as misuse).
    const int before = jack_sim::requests();
    backend->ports_go_with_client = true;
    EXPECT_EQ(backend->detach(backend), 0);
    // Four ports with two properties each, plus one unregistration: 9 requests. Unregistering
    // every port would cost 12.
    EXPECT_EQ(jack_sim::requests() - before, 4 * 2 + 1);
    const std::string err = output();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
    EXPECT_EQ(alsa_raw_sim::open_handles(), 0);
    EXPECT_EQ(jack_sim::port_names().size(), 3u);
    for (jack_port_t* port : ports)
        EXPECT_EQ(jack_sim::properties(port), (std::map<std::string, std::string>{}));
    jack_client_close(jack_sim::client());
    EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{});
}

TEST_F(object_test, detach_and_destroy_release_everything_from_every_state)
{
    enum lifecycle { created, started, stopped, start_failed };
    // Indexed by lifecycle, so the order must match the enumerators.
    const char* const names[] = {"created", "started", "stopped", "start failed"};
    for (lifecycle state : {created, started, stopped, start_failed}) {
        for (bool detach_first : {true, false}) {
            SCOPED_TRACE(std::string(names[state]) + (detach_first ? ", detach then destroy" : ", destroy"));
            ASSERT_NE(fresh([] {
                alsa_raw_sim::add_card(0);
                alsa_raw_sim::add_device(0, 0, "Keys", 1, 1);
            }), nullptr);
            // Scanning by hand gives even the created and start-failed states two ports to
            // release. A started backend finds them already known and prints nothing new.
            bytelane_internal::scan_cycle(self());
            output();
            if (state == started || state == stopped) {
                ASSERT_EQ(start(), 0);
            }
            if (state == stopped) {
                ASSERT_EQ(stop(), 0);
            }
            if (state == start_failed) {
                // The third creation is the scan thread's, so both MIDI threads are already up and
                // have to be rolled back.
                jack_sim::fail_thread_create(3, EPERM);
                ASSERT_EQ(start(), EPERM);
            }
            if (detach_first) {
                // In the started state this is called with the threads still running, so detach
                // has to stop them itself.
                EXPECT_EQ(backend->detach(backend), 0);
                EXPECT_EQ(jack_sim::live_threads(), 0);
            }
            destroy();
            EXPECT_EQ(jack_sim::live_threads(), 0);
            EXPECT_EQ(alsa_raw_sim::open_handles(), 0);
            EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{});
            // The same two lines are expected on both paths: destroy deletes the ports itself, and
            // after a detach it must not report them again.
            EXPECT_EQ(output(), lines({"scan: deleted port hw:0,0,0 in-hw-0-0-0-Keys-0",
                                       "scan: deleted port hw:0,0,0 out-hw-0-0-0-Keys-0"}));
        }
    }
}

// The open descriptors of this process, below limit.
std::vector<int> open_fds(int limit)
{
    std::vector<int> fds;
    // Probing with F_GETFD opens no descriptor, so this also works when the limit leaves none
    // free; listing /proc/self/fd would need one.
    for (int fd = 0; fd < limit; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            fds.push_back(fd);
    return fds;
}

TEST_F(object_test, construction_releases_everything_when_a_pipe_cannot_be_made)
{
    struct pipe_case {
        int free_fds; // descriptors left before bytelane_new
        const char* message;
    };
    // A pipe takes two descriptors, so 0, 2 and 4 free ones make the first, second and third pipe
    // fail, after none, one or two have been made that must be closed again.
    const pipe_case cases[] = {
        {0, "pipe() in tidegate_new failed: Too many open files\n"},
        {2, "pipe() in stream_init(in) failed: Too many open files\n"},
        {4, "pipe() in stream_init(out) failed: Too many open files\n"},
    };
    for (const pipe_case& c : cases) {
        SCOPED_TRACE(c.message);
        output();
        // The filled descriptors and the lowered limit stay in the child, leaving the test process
        // as it was.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // Every descriptor up to the highest one in use is taken, so the
            // limit leaves exactly free_fds new ones.
            int highest = 0;
            if (DIR* dir = opendir("/proc/self/fd")) {
                // The directory's own descriptor is left out of the search because it is closed
                // before the limit is set.
                const int own = dirfd(dir);
                while (dirent* e = readdir(dir))
                    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
                        highest = std::max(highest, std::atoi(e->d_name));
                closedir(dir);
            }
            // New descriptors take the lowest free number, so a gap below highest would add to
            // free_fds. Copies of standard error fill the gaps.
            for (int fd = 0; fd <= highest; ++fd)
                if (fcntl(fd, F_GETFD) == -1)
                    dup2(2, fd);
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            // The limit is one more than the highest number allowed: with highest 9 and free_fds 2
            // it is 12, which leaves 10 and 11.
            limit.rlim_cur = rlim_t(highest + 1 + c.free_fds);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(3);
            const auto before = open_fds(highest + 1 + c.free_fds);
            midi_backend* backend = bytelane_new(jack_sim::client());
            if (backend)
                _exit(1);
            // The child reports through its exit status and leaves by _exit, so it runs neither
            // the fixture's teardown nor the remaining tests.
            _exit(open_fds(highest + 1 + c.free_fds) == before ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status, so that case is ruled out before the
        // status is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: built anyway, 2: descriptors left open, 3: no limit";
        // The child inherits standard error, so its message reaches the parent's capture.
        EXPECT_EQ(output(), c.message);
    }
}

} // namespace
