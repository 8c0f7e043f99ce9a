// Module tests of bytelane/raw_scan.cpp, the raw backend's device scan: the
// sorted merge of the substreams that the sound cards report into the port
// list, port names, every way opening a port can fail, and the deletion of
// ports that the other threads gave up. scan_cycle runs on the test's main
// thread, acting as the scan thread; one test runs the real scan thread.
#include "bytelane_fixture.h"
#include "jack_requests.h"
#include "port_filter.h"

#include <cerrno>
#include <algorithm>
#include <functional>

namespace {

using alsa_raw_sim::substream_id;
using bytelane_internal::PORT_ADDED_TO_JACK;
using bytelane_internal::PORT_REMOVED_FROM_JACK;
using bytelane_test::lines;
using bytelane_test::stderr_capture;

// Tests drive the scan by hand: nothing is scanned until a test calls scan(), so a card can be
// added, removed or made to fail between two scans with a known result. output() hands over what
// was printed since its last call, which is why a second call after quiet scans is compared with
// an empty string.
class scan_test : public bytelane_test::backend_test {
protected:
    void scan() { bytelane_internal::scan_cycle(self()); }
};

// This and the three helpers below build one expected message without its newline. lines() takes
// such strings for comparing a whole output; a test that searches a longer output adds the newline
// itself, so that a longer message cannot match by its beginning.
std::string added(const std::string& device, const std::string& name)
{
    return "scan: added port " + device + " " + name;
}
std::string opened(const std::string& device, const std::string& name)
{
    return "scan: opened port " + device + " " + name;
}
std::string cant_open(const std::string& device, const std::string& name, const std::string& reason)
{
    return "scan: can't open port " + device + " " + name + ": " + reason;
}
std::string deleted(const std::string& device, const std::string& name)
{
    return "scan: deleted port " + device + " " + name;
}

TEST_F(scan_test, scans_without_any_sound_card_print_nothing_and_find_nothing)
{
    // Two scans, because the second runs with the state the first one left behind and must be just
    // as silent.
    scan();
    scan();
    EXPECT_EQ(output(), "");
    EXPECT_EQ(self()->port_list, nullptr);
    EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{});
}

TEST_F(scan_test, merge_keeps_one_port_per_substream_sorted_over_cards_devices_directions_and_subdevices)
{
    alsa_raw_sim::add_card(0);
    // The last two arguments are the numbers of input and output substreams: 1 and 2 here give one
    // in port and two out ports.
    alsa_raw_sim::add_device(0, 0, "Alpha", 1, 2);
    alsa_raw_sim::add_card(2);
    alsa_raw_sim::add_device(2, 1, "Gamma", 2, 0);
    scan();
    // Without patterns the whole merge comes before the first open, so all added lines stand
    // before the opened lines. Both groups follow the sort order of the list.
    EXPECT_EQ(output(), lines({
                            added("hw:0,0,0", "in-hw-0-0-0-Alpha-0"),
                            added("hw:0,0,0", "out-hw-0-0-0-Alpha-0"),
                            added("hw:0,0,1", "out-hw-0-0-1-Alpha-1"),
                            added("hw:2,1,0", "in-hw-2-1-0-Gamma-0"),
                            added("hw:2,1,1", "in-hw-2-1-1-Gamma-1"),
                            opened("hw:0,0,0", "in-hw-0-0-0-Alpha-0"),
                            opened("hw:0,0,0", "out-hw-0-0-0-Alpha-0"),
                            opened("hw:0,0,1", "out-hw-0-0-1-Alpha-1"),
                            opened("hw:2,1,0", "in-hw-2-1-0-Gamma-0"),
                            opened("hw:2,1,1", "in-hw-2-1-1-Gamma-1"),
                        }));
    // Keeps the record addresses, not copies, so that the check after the next scan can tell a
    // kept record from one that was deleted and made again with the same text.
    const auto first = ports();

    // New substreams before, between and after the known ones.
    alsa_raw_sim::add_card(1);
    alsa_raw_sim::add_device(1, 0, "Beta", 1, 1);
    alsa_raw_sim::add_device(0, 3, "Delta", 0, 1);
    alsa_raw_sim::add_device(2, 0, "Zero", 1, 0);
    // Declares a known device again with 3 inputs instead of 2. Subdevices 0 and 1 must match
    // their records and print nothing, and subdevice 2 alone is new.
    alsa_raw_sim::add_device(2, 1, "Gamma", 3, 0);
    scan();
    EXPECT_EQ(output(), lines({
                            added("hw:0,3,0", "out-hw-0-3-0-Delta-0"),
                            added("hw:1,0,0", "in-hw-1-0-0-Beta-0"),
                            added("hw:1,0,0", "out-hw-1-0-0-Beta-0"),
                            added("hw:2,0,0", "in-hw-2-0-0-Zero-0"),
                            added("hw:2,1,2", "in-hw-2-1-2-Gamma-2"),
                            opened("hw:0,3,0", "out-hw-0-3-0-Delta-0"),
                            opened("hw:1,0,0", "in-hw-1-0-0-Beta-0"),
                            opened("hw:1,0,0", "out-hw-1-0-0-Beta-0"),
                            opened("hw:2,0,0", "in-hw-2-0-0-Zero-0"),
                            opened("hw:2,1,2", "in-hw-2-1-2-Gamma-2"),
                        }));
    // The number at the end of an entry is 2 for a port that was opened. A port that is listed but
    // could not be opened shows 1, as in the failure tests below.
    const std::string sorted = "hw:0,0,0 in-hw-0-0-0-Alpha-0 2\n"
                               "hw:0,0,0 out-hw-0-0-0-Alpha-0 2\n"
                               "hw:0,0,1 out-hw-0-0-1-Alpha-1 2\n"
                               "hw:0,3,0 out-hw-0-3-0-Delta-0 2\n"
                               "hw:1,0,0 in-hw-1-0-0-Beta-0 2\n"
                               "hw:1,0,0 out-hw-1-0-0-Beta-0 2\n"
                               "hw:2,0,0 in-hw-2-0-0-Zero-0 2\n"
                               "hw:2,1,0 in-hw-2-1-0-Gamma-0 2\n"
                               "hw:2,1,1 in-hw-2-1-1-Gamma-1 2\n"
                               "hw:2,1,2 in-hw-2-1-2-Gamma-2 2\n";
    EXPECT_EQ(listing(), sorted);
    // The known substreams kept their records.
    const auto second = ports();
    // Compared by address: the merge must insert around existing records, because an opened port
    // has already been handed to its process thread's ring.
    for (bytelane_internal::raw_port* p : first)
        EXPECT_NE(std::find(second.begin(), second.end(), p), second.end()) << p->name;

    // An unchanged system: nothing printed, nothing changed.
    scan();
    scan();
    EXPECT_EQ(output(), "");
    EXPECT_EQ(listing(), sorted);
    // Vector equality also checks the order, so a quiet scan may neither replace a record nor move
    // it.
    EXPECT_EQ(ports(), second);
    EXPECT_EQ(jack_sim::port_names().size(), 10u);
    EXPECT_EQ(alsa_raw_sim::open_handles(), 10);
    // Each port went to its own direction's process thread ring, once.
    EXPECT_EQ(take_new_ports(0).size(), 6u);
    // Index 0 is the input direction and 1 the output direction. Inputs: Alpha 1, Beta 1, Zero 1,
    // Gamma 3, which makes 6. Outputs: Alpha 2, Delta 1, Beta 1, which makes 4. Three
    // quiet-or-growing scans later the counts still match the ports, so none was queued twice.
    EXPECT_EQ(take_new_ports(1).size(), 4u);
}

// A direction that a device does not have is a normal answer and not an error. The exact
// comparison of the output would catch a message about the missing inputs.
TEST_F(scan_test, a_device_with_output_substreams_only_gets_out_ports_without_a_message)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Out Only", 0, 2);
    scan();
    EXPECT_EQ(output(), lines({
                            added("hw:0,0,0", "out-hw-0-0-0-Out-Only-0"),
                            added("hw:0,0,1", "out-hw-0-0-1-Out-Only-1"),
                            opened("hw:0,0,0", "out-hw-0-0-0-Out-Only-0"),
                            opened("hw:0,0,1", "out-hw-0-0-1-Out-Only-1"),
                        }));
    EXPECT_EQ(take_new_ports(0).size(), 0u);
}

TEST_F(scan_test, port_names_come_from_direction_device_and_substream_name_made_safe)
{
    struct name_case {
        substream_id id;
        const char* device_name;
        const char* subdevice_name;
        const char* port_name;
    };
    const std::string long_name(79, 'x');
    // An id is card, device, is_output, subdevice. A subdevice name that is not empty takes the
    // place of the device name; an empty one leaves the device name, with no number added. Unsafe
    // bytes become one dash each: the accented letter is two bytes in UTF-8, so with the space and
    // the bracket after it "Caf" is followed by four dashes. Case and existing dashes stay. The
    // null port_name marks the row whose expected name is computed below.
    const name_case cases[] = {
        {{1, 0, 0, 0}, "Dev", "USB MIDI 1", "in-hw-1-0-0-USB-MIDI-1"},
        {{0, 2, 1, 0}, "Juno-D", "", "out-hw-0-2-0-Juno-D"},
        {{0, 4, 0, 0}, "Dev", "Caf\xc3\xa9 (Port #1)", "in-hw-0-4-0-Caf----Port--1-"},
        {{0, 5, 1, 0}, long_name.c_str(), "", nullptr},
    };
    for (const name_case& c : cases) {
        alsa_raw_sim::add_device(c.id.card, c.id.device, c.device_name, c.id.is_output ? 0 : 1,
                                 c.id.is_output ? 1 : 0);
        alsa_raw_sim::set_subdevice_name(c.id, c.subdevice_name);
    }
    scan();
    // The prefix "out-hw-0-5-0-" has 13 characters, so 50 of the 79 letters fit into a name of 63.
    // The cut falls on the end, which keeps the card, device and subdevice numbers that make the
    // name unique.
    const std::string truncated = "out-hw-0-5-0-" + long_name.substr(0, 63 - 13);
    for (const name_case& c : cases) {
        const std::string name = c.port_name ? c.port_name : truncated;
        jack_port_t* port = jack_sim::find(name);
        // Fatal, because the lines after it read the type and the flags through this pointer.
        ASSERT_NE(port, nullptr) << name << "\n" << listing();
        EXPECT_EQ(jack_sim::type(port), "8 bit raw midi");
        // The directions swap between the two systems: an ALSA output receives MIDI from JACK and
        // so is a JACK input port, and an ALSA input is a JACK output port.
        EXPECT_EQ(jack_sim::flags(port), c.id.is_output ? 0x15u : 0x16u) << name;
    }
    EXPECT_EQ(truncated.size(), 63u);
}

TEST_F(scan_test, a_refused_jack_name_is_registered_with_the_substream_number)
{
    // Subdevice 0 takes the device number, the others their own.
    alsa_raw_sim::add_card(0);
    // Device number 3 differs from both subdevice numbers, so the expected suffixes show which
    // number was taken: " 3" for subdevice 0 and " 1" for subdevice 1.
    alsa_raw_sim::add_device(0, 3, "Synth", 2, 0);
    alsa_raw_sim::set_subdevice_name({0, 3, 0, 0}, "Port");
    alsa_raw_sim::set_subdevice_name({0, 3, 0, 1}, "Port");
    // Refuses the two exact names and nothing longer, so the second attempt with the number
    // appended goes through.
    jack_sim::refuse_port_names(
        [](const std::string& name) { return name == "in-hw-0-3-0-Port" || name == "in-hw-0-3-1-Port"; });
    scan();
    // The messages keep the name that was first asked for, although JACK knows the port under the
    // name with the suffix. Code that looks up a port by the name in a message has to allow for
    // this.
    EXPECT_EQ(output(), lines({
                            added("hw:0,3,0", "in-hw-0-3-0-Port"),
                            added("hw:0,3,1", "in-hw-0-3-1-Port"),
                            opened("hw:0,3,0", "in-hw-0-3-0-Port"),
                            opened("hw:0,3,1", "in-hw-0-3-1-Port"),
                        }));
    EXPECT_EQ(jack_sim::port_names(), (std::vector<std::string>{"in-hw-0-3-0-Port 3", "in-hw-0-3-1-Port 1"}));
}

// At namespace scope because the hooks are plain functions that get nothing of the test passed in.
// Set to 0 at the start of each row.
int closes_seen = 0;
// Set-up of the middle substream fails; every release is counted.
int failing_init(bytelane_internal::bytelane* owner, bytelane_internal::raw_port* port)
{
    // Subdevices 0 and 2 still get the real set-up, so the row shows that one failure does not
    // spread to its neighbours.
    return port->id.subdevice == 1 ? -1 : bytelane_internal::input_port_init(owner, port);
}
void counting_close(bytelane_internal::bytelane* owner, bytelane_internal::raw_port* port)
{
    ++closes_seen;
    // Counts and then does the real release, so the checks for leftover handles and JACK ports
    // stay meaningful.
    bytelane_internal::input_port_close(owner, port);
}

TEST_F(scan_test, a_port_that_cannot_open_releases_everything_leaves_the_others_and_is_retried)
{
    struct failure_case {
        const char* what;
        std::function<void(bytelane_internal::bytelane*)> arm;
        std::function<void(bytelane_internal::bytelane*)> disarm;
        const char* reason;
        int closes; // releases by the stream's close_hook over the two failing scans
    };
    // A last argument of -1 keeps the fault in force until clear_faults, so both failing scans
    // meet it. In the second row the refusal goes by prefix and therefore also hits the fallback
    // name with the number. The third row alone installs the counting hook: a set-up that failed
    // is still followed by one release per attempt, so two scans give 2, and the other rows leave
    // the counter at 0.
    const failure_case cases[] = {
        {"device open fails",
         [](bytelane_internal::bytelane*) { alsa_raw_sim::inject(alsa_raw_sim::rawmidi_open, {0, 0, 0, 1}, -EBUSY, -1); },
         [](bytelane_internal::bytelane*) { alsa_raw_sim::clear_faults(); }, "Device or resource busy", 0},
        {"JACK refuses both names",
         [](bytelane_internal::bytelane*) {
             jack_sim::refuse_port_names([](const std::string& n) { return n.rfind("in-hw-0-0-1", 0) == 0; });
         },
         [](bytelane_internal::bytelane*) { jack_sim::refuse_port_names(nullptr); }, "JACK refused its name", 0},
        {"port set-up fails",
         [](bytelane_internal::bytelane* self) {
             self->streams[0].init_hook = failing_init;
             self->streams[0].close_hook = counting_close;
         },
         [](bytelane_internal::bytelane* self) {
             // The real hooks must be back before the next scan, or the retry would fail again and
             // later releases would still be counted.
             self->streams[0].init_hook = bytelane_internal::input_port_init;
             self->streams[0].close_hook = bytelane_internal::input_port_close;
         },
         "its set-up failed", 2},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows use the same card and names, and the checks below count names, handles and ring
        // entries in total, so nothing of the previous row may remain.
        next_row();
        closes_seen = 0;
        alsa_raw_sim::add_card(0);
        alsa_raw_sim::add_device(0, 0, "Keys", 3, 0);
        // Armed after next_row, since the third row changes the streams of the backend that is
        // current at this point.
        c.arm(self());
        scan();
        // The failing port is the middle one of three, so the line after it proves that the scan
        // went on.
        EXPECT_EQ(output(), lines({
                                added("hw:0,0,0", "in-hw-0-0-0-Keys-0"),
                                added("hw:0,0,1", "in-hw-0-0-1-Keys-1"),
                                added("hw:0,0,2", "in-hw-0-0-2-Keys-2"),
                                opened("hw:0,0,0", "in-hw-0-0-0-Keys-0"),
                                cant_open("hw:0,0,1", "in-hw-0-0-1-Keys-1", c.reason),
                                opened("hw:0,0,2", "in-hw-0-0-2-Keys-2"),
                            }));
        // Tried again, failing for the same reason: nothing more is said.
        scan();
        EXPECT_EQ(output(), "");
        EXPECT_EQ(listing(), "hw:0,0,0 in-hw-0-0-0-Keys-0 2\nhw:0,0,1 in-hw-0-0-1-Keys-1 1\n"
                             "hw:0,0,2 in-hw-0-0-2-Keys-2 2\n");
        // Read before the disarm and the successful retry, so it covers the two failed attempts
        // alone.
        EXPECT_EQ(closes_seen, c.closes);
        // Nothing of the failed port is left open or registered.
        EXPECT_FALSE(alsa_raw_sim::is_open({0, 0, 0, 1}));
        EXPECT_EQ(jack_sim::port_names(), (std::vector<std::string>{"in-hw-0-0-0-Keys-0", "in-hw-0-0-2-Keys-2"}));
        EXPECT_EQ(alsa_raw_sim::open_handles(), 2);
        // Only the two opened ports went to the process thread.
        EXPECT_EQ(take_new_ports(0).size(), 2u);

        c.disarm(self());
        scan();
        // No added line this time: the record stayed in the list in state 1, and the retry moves
        // that same record on to being opened.
        EXPECT_EQ(output(), lines({opened("hw:0,0,1", "in-hw-0-0-1-Keys-1")}));
        EXPECT_TRUE(alsa_raw_sim::is_open({0, 0, 0, 1}));
        EXPECT_NE(jack_sim::find("in-hw-0-0-1-Keys-1"), nullptr);
        // A port reaches the ring on success and not when it is listed, so the retried port
        // arrives now, exactly once.
        EXPECT_EQ(take_new_ports(0).size(), 1u);
    }
}

// Another application holds a substream for a long time: one line with the
// reason, another when the reason changes, and one when the substream goes,
// whatever the number of scans in between; the ALSA library says nothing.
TEST_F(scan_test, a_substream_that_stays_busy_is_reported_once_and_again_when_it_changes_or_goes)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Synth", 1, 1);
    // The fault names the output substream alone; the input of the same device opens and later
    // serves as the contrast when the card is removed.
    alsa_raw_sim::inject(alsa_raw_sim::rawmidi_open, {0, 0, 1, 0}, -EBUSY, -1);
    scan();
    EXPECT_EQ(output(), lines({
                            added("hw:0,0,0", "in-hw-0-0-0-Synth-0"),
                            added("hw:0,0,0", "out-hw-0-0-0-Synth-0"),
                            opened("hw:0,0,0", "in-hw-0-0-0-Synth-0"),
                            cant_open("hw:0,0,0", "out-hw-0-0-0-Synth-0", "Device or resource busy"),
                        }));
    for (int i = 0; i < 4; ++i)
        scan();
    EXPECT_EQ(output(), "");
    // One open for the input, which succeeded at once, and one for the output at each of the 5
    // scans so far: 1 + 5 = 6. The silence above therefore comes from suppressing the repeated
    // message and not from giving up the attempts.
    EXPECT_EQ(alsa_raw_sim::calls(alsa_raw_sim::rawmidi_open), 6) << "retried at every scan";

    alsa_raw_sim::clear_faults();
    alsa_raw_sim::inject(alsa_raw_sim::rawmidi_open, {0, 0, 1, 0}, -ENXIO, -1);
    scan();
    scan();
    // Two scans, one line: the reason is compared with the last one reported, so the change from
    // busy to no such device is told once and the second scan adds nothing.
    EXPECT_EQ(output(), lines({cant_open("hw:0,0,0", "out-hw-0-0-0-Synth-0", "No such device or address")}));

    // The library's own error lines are kept off standard error.
    SNDERR("open /dev/snd/midiC0D0 failed");
    EXPECT_EQ(output(), "");

    alsa_raw_sim::remove_card(0);
    scan();
    scan();
    // The output never opened and never went to a process thread, so the scan can drop its record
    // by itself when the substream disappears. The input did go there and has to wait for the
    // other threads to give it up.
    EXPECT_EQ(output(), lines({"scan: port hw:0,0,0 out-hw-0-0-0-Synth-0 has gone"}));
    EXPECT_EQ(listing(), "hw:0,0,0 in-hw-0-0-0-Synth-0 2\n") << "the port in service stays until given up";
}

// The process thread and the MIDI thread of a direction serve 63 ports: a
// 64th would be listed in JACK and carry nothing. It is not opened until a
// place is free, reported once, and tried at every scan.
TEST_F(scan_test, a_port_beyond_the_63_in_service_waits_unopened_for_a_place)
{
    alsa_raw_sim::add_card(0);
    // 64 inputs have the subdevice numbers 0 to 63, so the last one is the first to find no place.
    // The one output shows that the places are counted for each direction separately.
    alsa_raw_sim::add_device(0, 0, "Hub", 64, 1);
    alsa_raw_sim::add_device(0, 1, "Pads", 1, 0);
    scan();
    // Kept in a string because output() empties the capture and several searches follow.
    const std::string out = output();
    EXPECT_NE(out.find(opened("hw:0,0,62", "in-hw-0-0-62-Hub-62") + "\n"), std::string::npos);
    EXPECT_NE(out.find(cant_open("hw:0,0,63", "in-hw-0-0-63-Hub-63", "63 in ports in service already") + "\n"),
              std::string::npos);
    EXPECT_NE(out.find(cant_open("hw:0,1,0", "in-hw-0-1-0-Pads-0", "63 in ports in service already") + "\n"),
              std::string::npos);
    // The output sorts after all 64 inputs of the device and still opens, although the input
    // direction is full by then.
    EXPECT_NE(out.find(opened("hw:0,0,0", "out-hw-0-0-0-Hub-0") + "\n"), std::string::npos);
    // 63 inputs and the output; the others were never opened nor registered.
    EXPECT_EQ(alsa_raw_sim::calls(alsa_raw_sim::rawmidi_open), 64);
    EXPECT_FALSE(alsa_raw_sim::is_open({0, 0, 0, 63}));
    EXPECT_EQ(jack_sim::find("in-hw-0-0-63-Hub-63"), nullptr);
    // 63 inputs and 1 output.
    EXPECT_EQ(jack_sim::port_names().size(), 64u);

    // Taken in by the process thread, the 63 still hold their places.
    EXPECT_EQ(take_new_ports(0).size(), 63u);
    // The two waiting ports are tried again here and fail for the same reason as before, so
    // nothing is printed. Emptying the ring must not look like 63 free places.
    scan();
    EXPECT_EQ(output(), "");

    // A port that leaves frees a place, which the first waiting port takes.
    alsa_raw_sim::inject(alsa_raw_sim::rawmidi_open, {0, 0, 0, 5}, -ENODEV, -1);
    // The fault set just above is needed because the device is still there: this scan deletes the
    // record and lists the substream again at once. Sorted before subdevice 63, it would take back
    // its own place if it could open.
    bytelane_internal::raw_port* fifth = nullptr;
    for (bytelane_internal::raw_port* p : ports())
        if (p->id.is_output == 0 && p->id.device == 0 && p->id.subdevice == 5)
            fifth = p;
    ASSERT_NE(fifth, nullptr);
    // Stands in for the other threads, which set this state when they have let go of a port. The
    // scan deletes a port in service after seeing it.
    bytelane_internal::port_state_store(fifth, PORT_REMOVED_FROM_JACK);
    scan();
    // The deletion leaves 62 inputs in service, subdevice 5 fails to open and takes no place, and
    // subdevice 63 becomes the 63rd. The Pads input is refused again for an unchanged reason and
    // so prints no line.
    EXPECT_EQ(output(), lines({
                            deleted("hw:0,0,5", "in-hw-0-0-5-Hub-5"),
                            added("hw:0,0,5", "in-hw-0-0-5-Hub-5"),
                            cant_open("hw:0,0,5", "in-hw-0-0-5-Hub-5", "No such device"),
                            opened("hw:0,0,63", "in-hw-0-0-63-Hub-63"),
                        }));
    // Subdevice 63 alone; the new record of subdevice 5 did not open.
    EXPECT_EQ(take_new_ports(0).size(), 1u);

    // Detach deletes every record; those that never opened go silently.
    backend->detach(backend);
    const std::string gone = output();
    EXPECT_NE(gone.find(deleted("hw:0,0,63", "in-hw-0-0-63-Hub-63") + "\n"), std::string::npos);
    // The space at the end of the search text matters: without it "hw:0,0,5" would also match the
    // deleted lines of subdevices 50 to 59.
    EXPECT_EQ(gone.find("hw:0,0,5 "), std::string::npos);
    EXPECT_EQ(gone.find("hw:0,1,0 "), std::string::npos);
    EXPECT_EQ(self()->port_list, nullptr);
}

TEST_F(scan_test, a_port_given_up_while_its_device_is_present_comes_back_within_one_scan)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Pads", 2, 0);
    scan();
    output();
    // Empties the ring, so that the count at the end covers the returning port alone.
    take_new_ports(0);
    // The head of the sorted list is the input with the lowest card, device and subdevice,
    // hw:0,0,0. The next scan deletes this record, so the pointer must not be used after it.
    bytelane_internal::raw_port* dropped = self()->port_list;
    bytelane_internal::port_state_store(dropped, PORT_REMOVED_FROM_JACK);
    scan();
    // Deletion comes before the merge and the open. In the other order the old record would still
    // match the substream, and the port would be missing until a further scan; the old JACK name
    // has to be free as well.
    EXPECT_EQ(output(), lines({
                            deleted("hw:0,0,0", "in-hw-0-0-0-Pads-0"),
                            added("hw:0,0,0", "in-hw-0-0-0-Pads-0"),
                            opened("hw:0,0,0", "in-hw-0-0-0-Pads-0"),
                        }));
    EXPECT_EQ(listing(), "hw:0,0,0 in-hw-0-0-0-Pads-0 2\nhw:0,0,1 in-hw-0-0-1-Pads-1 2\n");
    EXPECT_NE(jack_sim::find("in-hw-0-0-0-Pads-0"), nullptr);
    EXPECT_EQ(take_new_ports(0).size(), 1u);
}

TEST_F(scan_test, an_unplugged_card_keeps_its_ports_until_they_are_given_up)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Pads", 1, 1);
    scan();
    output();
    const std::string before = listing();
    alsa_raw_sim::remove_card(0);
    scan();
    EXPECT_EQ(output(), "");
    // The missing substreams alone change nothing, not even the state, because the other threads
    // may still be using these ports.
    EXPECT_EQ(listing(), before);
    // Both directions are marked before the scan, so one scan has to delete two neighbouring
    // records and leave an empty list.
    for (bytelane_internal::raw_port* p : ports())
        bytelane_internal::port_state_store(p, PORT_REMOVED_FROM_JACK);
    scan();
    EXPECT_EQ(output(), lines({
                            deleted("hw:0,0,0", "in-hw-0-0-0-Pads-0"),
                            deleted("hw:0,0,0", "out-hw-0-0-0-Pads-0"),
                        }));
    EXPECT_EQ(self()->port_list, nullptr);
    EXPECT_EQ(jack_sim::port_names(), std::vector<std::string>{});
}

TEST_F(scan_test, enumeration_failures_skip_only_what_failed)
{
    struct enum_case {
        const char* what;
        alsa_raw_sim::call call;
        substream_id where;
        int error;
        std::vector<std::string> out;
    };
    const std::string a0 = "in-hw-0-0-0-A-0", a2 = "in-hw-0-0-2-A-2";
    const std::string ao = "out-hw-0-0-0-A-0", b0 = "in-hw-1-0-0-B-0";
    // An id with -1 after the card number addresses a fault of the whole card. Card 0 has inputs 0
    // to 2 and one output. A failed control open or device list costs the whole card; a failed
    // query of input 0 costs the three inputs but not the output; a failed query of input 1 costs
    // that one alone. In the last row the message stands between two added lines, since cards are
    // queried while the merge runs, and input 2 precedes output 0 because direction sorts before
    // subdevice.
    const enum_case cases[] = {
        {"control open fails",
         alsa_raw_sim::ctl_open,
         {0, -1, -1, -1},
         -EACCES,
         {"Permission denied() failed", added("hw:1,0,0", b0), opened("hw:1,0,0", b0)}},
        {"device list fails",
         alsa_raw_sim::next_device,
         {0, -1, -1, -1},
         -EIO,
         {added("hw:1,0,0", b0), opened("hw:1,0,0", b0)}},
        {"query of a direction fails",
         alsa_raw_sim::rawmidi_info,
         {0, 0, 0, 0},
         -EIO,
         {"Input/output error() failed", added("hw:0,0,0", ao), added("hw:1,0,0", b0), opened("hw:0,0,0", ao),
          opened("hw:1,0,0", b0)}},
        {"query of one subdevice fails, even with -ENOENT",
         alsa_raw_sim::rawmidi_info,
         {0, 0, 0, 1},
         -ENOENT,
         {added("hw:0,0,0", a0), "No such file or directory() failed", added("hw:0,0,2", a2),
          added("hw:0,0,0", ao), added("hw:1,0,0", b0), opened("hw:0,0,0", a0), opened("hw:0,0,2", a2),
          opened("hw:0,0,0", ao), opened("hw:1,0,0", b0)}},
    };
    for (const enum_case& c : cases) {
        SCOPED_TRACE(c.what);
        next_row();
        alsa_raw_sim::add_card(0);
        alsa_raw_sim::add_device(0, 0, "A", 3, 1);
        alsa_raw_sim::add_card(1);
        alsa_raw_sim::add_device(1, 0, "B", 1, 0);
        // Without the fourth argument the fault is used up by one call, so the second scan below
        // meets none.
        alsa_raw_sim::inject(c.call, c.where, c.error);
        scan();
        EXPECT_EQ(output(), lines(c.out));
        // The control handle must be closed on the failing paths too, or a handle would be lost at
        // each scan of a broken card.
        EXPECT_EQ(alsa_raw_sim::open_controls(), 0);
        // The next scan finds what was skipped.
        scan();
        // Three inputs and one output of card 0 and one input of card 1, whatever the first scan
        // missed.
        EXPECT_EQ(jack_sim::port_names().size(), 5u);
    }
}

TEST_F(scan_test, the_scan_thread_scans_at_start_and_finds_a_card_plugged_in_later)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "First", 1, 0);
    // From here the backend's own thread scans, so the test does not call scan() and can only wait
    // for what gets printed.
    ASSERT_EQ(backend->start(backend), 0);
    // Collects the text over all polls: output() removes what it returns, and a poll may take an
    // earlier line or a part of one along with it.
    std::string seen;
    auto printed = [&](const std::string& line) {
        return bytelane_test::wait_until([&] {
            seen += output();
            return seen.find(line + "\n") != std::string::npos;
        });
    };
    EXPECT_TRUE(printed(opened("hw:0,0,0", "in-hw-0-0-0-First-0"))) << seen;
    alsa_raw_sim::add_card(1);
    alsa_raw_sim::add_device(1, 0, "Second", 0, 1);
    // The next scan comes 2 seconds after the first.
    EXPECT_TRUE(printed(opened("hw:1,0,0", "out-hw-1-0-0-Second-0"))) << seen;
    EXPECT_EQ(backend->stop(backend), 0);
    // stop must have ended the threads before it returns, since there is no waiting here.
    EXPECT_EQ(jack_sim::live_threads(), 0);
}

// The host activates the client while the scan thread registers the ports
// of its first scan: both ask the server over the client's one socket, so
// they take turns through the JACK request lock.
TEST_F(scan_test, first_scan_and_activation_never_ask_the_server_at_once)
{
    alsa_raw_sim::add_card(0);
    // 32 ports make the first scan long enough in requests for the activations below to fall among
    // them.
    alsa_raw_sim::add_device(0, 0, "Many", 16, 16);
    ASSERT_EQ(backend->start(backend), 0);
    // Ends once all 32 ports are registered, or after 50 activations, so the loop is bounded even
    // if the scan makes no progress.
    for (int i = 0; i < 50 && jack_sim::port_names().size() < 32; ++i) {
        // Taken anew in each round and released at its end, which gives the scan thread its turns.
        // Holding it across the loop would keep the scan thread from registering anything.
        jack_request_guard hold(jack_request_mutex);
        jack_activate(jack_sim::client());
    }
    // The loop may have stopped at its 50 rounds with ports still to come, so the rest is waited
    // for before the stop.
    EXPECT_TRUE(bytelane_test::wait_until([] { return jack_sim::port_names().size() == 32; }));
    EXPECT_EQ(backend->stop(backend), 0);
    // front() is evaluated only when the expectation fails, that is when the list is not empty, so
    // it is never called on an empty list.
    EXPECT_TRUE(jack_sim::misuse().empty()) << jack_sim::misuse().front();
}

} // namespace

// The user's patterns, from the JACK name and the alias that a substream's
// port would get: a substream left out is never listed or opened, neither
// at the first scan nor when its card comes later, so other applications
// can open it.
class filtered_scan_test : public bytelane_test::raw_fixture {
protected:
    // The backend is created here and not in the set-up, because the patterns have to be in the
    // filter before bytelane_new gets it. The second argument of port_filter_add is false for a
    // pattern that ports must match and true for one that leaves them out; with both lists empty
    // nothing is filtered.
    void build_with(std::vector<const char*> only, std::vector<const char*> exclude)
    {
        char message[128];
        for (const char* p : only)
            ASSERT_EQ(port_filter_add(&filter, false, p, message, sizeof message), 0);
        for (const char* p : exclude)
            ASSERT_EQ(port_filter_add(&filter, true, p, message, sizeof message), 0);
        backend = bytelane_new(jack_sim::client(), &filter);
        ASSERT_NE(backend, nullptr);
    }
    std::string scan()
    {
        // Covers this one scan, so the returned text holds its messages and nothing from building
        // or destroying the backend.
        stderr_capture err;
        bytelane_internal::scan_cycle(reinterpret_cast<bytelane_internal::bytelane*>(backend));
        return err.take();
    }
    // The backend was given the address of the filter, so it is destroyed first and the patterns
    // are cleared after it. The inner block ends the capture, which swallows the messages of ports
    // being deleted.
    void TearDown() override
    {
        {
            stderr_capture quiet;
            destroy();
        }
        port_filter_clear(&filter);
    }
    // Cards made here differ in their number alone, so their ports would get the same alias and a
    // number is needed to tell them apart.
    static void add_virmidi_card(int card)
    {
        alsa_raw_sim::add_card(card);
        alsa_raw_sim::set_card_name(card, "Virtual MIDI");
        alsa_raw_sim::add_device(card, 0, "VirMIDI", 1, 1);
    }

    port_filter filter{};
};

TEST_F(filtered_scan_test, an_excluded_card_is_never_opened_also_when_plugged_in_later)
{
    add_virmidi_card(0);
    // The pattern has no anchor and so matches both in-hw-1-... and out-hw-1-..., which leaves out
    // the card in both directions.
    build_with({}, {"hw-1-"});
    // With patterns, a port is reported added once they have taken it.
    EXPECT_EQ(scan(), lines({
                          added("hw:0,0,0", "in-hw-0-0-0-VirMIDI-0"),
                          opened("hw:0,0,0", "in-hw-0-0-0-VirMIDI-0"),
                          added("hw:0,0,0", "out-hw-0-0-0-VirMIDI-0"),
                          opened("hw:0,0,0", "out-hw-0-0-0-VirMIDI-0"),
                      }));
    add_virmidi_card(1);
    add_virmidi_card(2);
    // With patterns a port is opened directly after it is added, before the next one is looked at,
    // unlike the two separate groups of an unfiltered scan. Card 1 sorts first and is passed over
    // without stopping card 2.
    EXPECT_EQ(scan(), lines({
                          added("hw:2,0,0", "in-hw-2-0-0-VirMIDI-0"),
                          opened("hw:2,0,0", "in-hw-2-0-0-VirMIDI-0"),
                          added("hw:2,0,0", "out-hw-2-0-0-VirMIDI-0"),
                          opened("hw:2,0,0", "out-hw-2-0-0-VirMIDI-0"),
                      }));
    // Card 1 is still present and unlisted, so it meets the patterns again at this scan and must
    // again leave no line.
    EXPECT_EQ(scan(), "");
    // A card that is left out goes without a line.
    alsa_raw_sim::remove_card(1);
    EXPECT_EQ(scan(), "");
    for (int is_output : {0, 1}) {
        EXPECT_TRUE(alsa_raw_sim::is_open(substream_id{0, 0, is_output, 0}));
        EXPECT_FALSE(alsa_raw_sim::is_open(substream_id{1, 0, is_output, 0}));
        EXPECT_TRUE(alsa_raw_sim::is_open(substream_id{2, 0, is_output, 0}));
    }
    // The expected order is that of registration, card by card with the input first, and not
    // alphabetical.
    EXPECT_EQ(jack_sim::port_names(),
              (std::vector<std::string>{"in-hw-0-0-0-VirMIDI-0", "out-hw-0-0-0-VirMIDI-0",
                                        "in-hw-2-0-0-VirMIDI-0", "out-hw-2-0-0-VirMIDI-0"}));
}

TEST_F(filtered_scan_test, patterns_see_the_alias_that_the_port_would_get)
{
    struct row {
        const char* what;
        std::vector<const char*> only;
        std::vector<const char*> exclude;
        std::vector<std::string> ports;
    };
    // Two cards of one name, found in one scan: the second one's aliases
    // end in "-2" (raw-in-Virtual-MIDI-VirMIDI-0-2), once the first one's
    // ports hold theirs. Numbers go to bridged cards only: with the first
    // card left out, the second would get the plain alias, so a pattern on
    // the plain alias leaves out both.
    const row rows[] = {
        {"the second card by its alias", {}, {"^raw-.*-2$"}, {"in-hw-0-0-0-VirMIDI-0", "out-hw-0-0-0-VirMIDI-0"}},
        {"the plain alias, whichever card would get it", {}, {"^raw-.*VirMIDI-0$"}, {}},
        {"one direction by the alias", {}, {"^raw-out-"}, {"in-hw-0-0-0-VirMIDI-0", "in-hw-1-0-0-VirMIDI-0"}},
        {"-i by the alias", {"^raw-in-virtual-midi"}, {}, {"in-hw-0-0-0-VirMIDI-0", "in-hw-1-0-0-VirMIDI-0"}},
        {"-i by the name, less one direction", {"hw-1-"}, {"^out-"}, {"in-hw-1-0-0-VirMIDI-0"}},
        {"-i that matches nothing", {"USB"}, {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Run by hand so that each row gets an empty filter, a new backend and no cards of the row
        // before. In the first round no backend has been built yet, so this must also work without
        // one. The framework's own call after the test cleans up the last row.
        TearDown();
        SetUp();
        add_virmidi_card(0);
        add_virmidi_card(1);
        build_with(r.only, r.exclude);
        scan();
        EXPECT_EQ(jack_sim::port_names(), r.ports);
        // One handle for each expected port: a substream that was opened first and filtered
        // afterwards would show up here, even if it never got a JACK name.
        EXPECT_EQ(alsa_raw_sim::open_handles(), static_cast<int>(r.ports.size()));
    }
}
