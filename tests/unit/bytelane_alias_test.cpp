// Module tests of the raw backend's port aliases (bytelane/raw_scan.cpp and
// support/port_alias.cpp): every port that the scan opens carries
// "tidegate:raw-<dir>-<card>-<substream>" and its metadata, the alias goes
// with the port, and a card that comes back under another number gets the
// aliases it had. scan_cycle runs on the test's main thread, acting as the
// scan thread.
#include "bytelane_fixture.h"

#include <jack/metadata.h>

#include <cerrno>
#include <map>

namespace {

using bytelane_internal::PORT_REMOVED_FROM_JACK;

class alias_test : public bytelane_test::backend_test {
protected:
    void scan() { bytelane_internal::scan_cycle(self()); }

    // Short port name -> its aliases, for every registered port.
    std::map<std::string, std::vector<std::string>> aliases()
    {
        std::map<std::string, std::vector<std::string>> out;
        for (const std::string& name : jack_sim::port_names())
            out[name] = jack_sim::aliases(jack_sim::find(name));
        return out;
    }
    // Gives up every port, as the process and MIDI threads would, and lets
    // the scan delete them.
    void give_up_all()
    {
        for (bytelane_internal::raw_port* p = self()->port_list; p; p = p->next)
            bytelane_internal::port_state_store(p, PORT_REMOVED_FROM_JACK);
        scan();
    }
};

using alias_map = std::map<std::string, std::vector<std::string>>;

TEST_F(alias_test, each_port_gets_an_alias_of_card_and_substream_name_and_its_metadata)
{
    alsa_raw_sim::add_card(1);
    alsa_raw_sim::set_card_name(1, "Studio");
    alsa_raw_sim::add_device(1, 0, "Keys MIDI", 1, 1);
    alsa_raw_sim::add_device(1, 2, "Studio Pads", 1, 0);
    scan();
    EXPECT_EQ(aliases(), (alias_map{
                             {"in-hw-1-0-0-Keys-MIDI-0", {"tidegate:raw-in-Studio-Keys-MIDI-0"}},
                             {"out-hw-1-0-0-Keys-MIDI-0", {"tidegate:raw-out-Studio-Keys-MIDI-0"}},
                             // The card's name leads the substream's: not repeated.
                             {"in-hw-1-2-0-Studio-Pads-0", {"tidegate:raw-in-Studio-Pads-0"}},
                         }));
    EXPECT_EQ(jack_sim::properties(jack_sim::find("in-hw-1-0-0-Keys-MIDI-0")),
              (std::map<std::string, std::string>{
                  {JACK_METADATA_PRETTY_NAME, "Keys MIDI 0"},
                  {JACK_METADATA_HARDWARE, "hw:1,0,0"},
              }));
}

TEST_F(alias_test, two_identical_cards_get_distinct_aliases_and_a_card_plugged_back_gets_its_old_ones)
{
    for (int card : {0, 1}) {
        alsa_raw_sim::add_card(card);
        alsa_raw_sim::set_card_name(card, "Twin");
        alsa_raw_sim::add_device(card, 0, "Port", 1, 0);
    }
    scan();
    EXPECT_EQ(aliases(), (alias_map{
                             {"in-hw-0-0-0-Port-0", {"tidegate:raw-in-Twin-Port-0"}},
                             {"in-hw-1-0-0-Port-0", {"tidegate:raw-in-Twin-Port-0-2"}},
                         }));

    // Both unplugged, then only the second one back, now as card 4: with
    // nothing left of the old ports, it is the first of its name again.
    alsa_raw_sim::remove_card(0);
    alsa_raw_sim::remove_card(1);
    give_up_all();
    ASSERT_EQ(jack_sim::port_names(), std::vector<std::string>{});
    alsa_raw_sim::add_card(4);
    alsa_raw_sim::set_card_name(4, "Twin");
    alsa_raw_sim::add_device(4, 0, "Port", 1, 0);
    scan();
    EXPECT_EQ(aliases(), (alias_map{{"in-hw-4-0-0-Port-0", {"tidegate:raw-in-Twin-Port-0"}}}));
    output();
}

TEST_F(alias_test, detach_removes_every_alias_with_its_port)
{
    alsa_raw_sim::add_card(0);
    alsa_raw_sim::add_device(0, 0, "Pads", 2, 1);
    scan();
    std::vector<jack_port_t*> registered;
    for (const std::string& name : jack_sim::port_names())
        registered.push_back(jack_sim::find(name));
    ASSERT_EQ(registered.size(), 3u);
    backend->detach(backend);
    EXPECT_EQ(self()->aliases.head, nullptr);
    for (jack_port_t* port : registered) {
        EXPECT_EQ(jack_sim::aliases(port), std::vector<std::string>{});
        EXPECT_EQ(jack_sim::properties(port), (std::map<std::string, std::string>{}));
    }
    output();
}

// The adapter takes the substream's name as the scan recorded it (the
// subdevice's, or the device's when the subdevice has none, as the port
// names do) and asks ALSA only for the card's name.
TEST_F(alias_test, raw_adapter_names_card_and_substream)
{
    alsa_raw_sim::add_card(1);
    alsa_raw_sim::set_card_name(1, "Scarlett 2i4 USB");
    alsa_raw_sim::add_device(1, 0, "Scarlett 2i4 USB MIDI", 1, 0);
    alsa_raw_sim::set_subdevice_name({1, 0, 0, 0}, "Scarlett 2i4 USB MIDI 1");
    // Two subdevices without names: the second is told apart by device and
    // subdevice.
    alsa_raw_sim::add_card(2);
    alsa_raw_sim::set_card_name(2, "Virtual MIDI");
    alsa_raw_sim::add_device(2, 1, "VirMidi", 0, 2);
    alsa_raw_sim::set_subdevice_name({2, 1, 1, 0}, "");
    alsa_raw_sim::set_subdevice_name({2, 1, 1, 1}, "");
    scan();
    EXPECT_EQ(aliases(), (alias_map{
                             {"in-hw-1-0-0-Scarlett-2i4-USB-MIDI-1", {"tidegate:raw-in-Scarlett-2i4-USB-MIDI-1"}},
                             {"out-hw-2-1-0-VirMidi", {"tidegate:raw-out-Virtual-MIDI-VirMidi"}},
                             {"out-hw-2-1-1-VirMidi", {"tidegate:raw-out-Virtual-MIDI-VirMidi-1-1"}},
                         }));
    EXPECT_EQ(jack_sim::properties(jack_sim::find("in-hw-1-0-0-Scarlett-2i4-USB-MIDI-1"))[JACK_METADATA_HARDWARE],
              "hw:1,0,0");
    EXPECT_EQ(jack_sim::properties(jack_sim::find("out-hw-2-1-1-VirMidi"))[JACK_METADATA_PRETTY_NAME], "VirMidi");

    // A card that went away between the scan and the naming: no alias.
    bytelane_internal::raw_port gone{};
    gone.id = {3, 0, 0, 0};
    gone.jack_port = jack_port_register(jack_sim::client(), "in-hw-3-0-0-Gone", JACK_DEFAULT_MIDI_TYPE,
                                        JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal, 0);
    ASSERT_NE(gone.jack_port, nullptr);
    port_alias_registry registry{};
    EXPECT_EQ(bytelane_internal::port_alias_attach_raw(&registry, jack_sim::client(), &gone), -ENODEV);
    EXPECT_TRUE(jack_sim::aliases(gone.jack_port).empty());
    EXPECT_EQ(registry.head, nullptr);
    output();
}

} // namespace
