// Module tests of the sequencer backend's port aliases (cuelane/seq_ports.cpp
// and support/port_alias.cpp): every mirrored port carries
// "tidegate:seq-<dir>-<client>-<port>" and its pretty name, set by whichever
// thread made the port (the start before activation, the port thread after
// announcements and after a freewheel), never by JACK's notification thread;
// an alias goes with its port.
#include "cuelane_fixture.h"
#include "cuelane_internal.h"

#include <jack/metadata.h>

#include <cerrno>
#include <map>
#include <utility>

namespace {

using namespace cuelane_test;

struct aliases : backend_test {
    static std::vector<std::string> of(const std::string& short_name)
    {
        jack_port_t* port = jack_sim::find(short_name);
        return port ? jack_sim::aliases(port) : std::vector<std::string>{"(no port " + short_name + ")"};
    }
};

TEST_F(aliases, ports_found_at_start_get_aliases_of_client_and_port_name_and_a_pretty_name)
{
    alsa_seq_sim::add_client(20, "Keyboard");
    alsa_seq_sim::add_port(20, 0, "Keyboard MIDI 1", read_write_caps);
    alsa_seq_sim::add_client(21, "Synth");
    alsa_seq_sim::add_port(21, 3, "Voice", write_caps);
    start_backend();
    // The client's name leads the port's name: not repeated.
    EXPECT_EQ(of("in-20-0-Keyboard-MIDI-1"), std::vector<std::string>{"tidegate:seq-in-Keyboard-MIDI-1"});
    EXPECT_EQ(of("out-20-0-Keyboard-MIDI-1"), std::vector<std::string>{"tidegate:seq-out-Keyboard-MIDI-1"});
    EXPECT_EQ(of("out-21-3-Voice"), std::vector<std::string>{"tidegate:seq-out-Synth-Voice"});
    EXPECT_EQ(jack_sim::properties(jack_sim::find("out-21-3-Voice")),
              (std::map<std::string, std::string>{{JACK_METADATA_PRETTY_NAME, "Voice"}}));
}

TEST_F(aliases, identical_clients_get_distinct_aliases_and_a_gone_port_frees_its_alias)
{
    alsa_seq_sim::add_client(20, "Twin");
    alsa_seq_sim::add_port(20, 0, "Keys", read_caps);
    start_backend();
    alsa_seq_sim::add_client(21, "Twin");
    alsa_seq_sim::add_port(21, 0, "Keys", read_caps);
    // The alias comes a little after the registration.
    ASSERT_TRUE(cycles_until([] {
        return registered("in-21-0-Keys") && !of("in-21-0-Keys").empty();
    }));
    EXPECT_EQ(of("in-20-0-Keys"), std::vector<std::string>{"tidegate:seq-in-Twin-Keys"});
    EXPECT_EQ(of("in-21-0-Keys"), std::vector<std::string>{"tidegate:seq-in-Twin-Keys-2"});

    jack_port_t* first = jack_sim::find("in-20-0-Keys");
    alsa_seq_sim::remove_port(20, 0);
    ASSERT_TRUE(cycles_until([] { return !registered("in-20-0-Keys"); }));
    EXPECT_EQ(jack_sim::aliases(first), std::vector<std::string>{});
    EXPECT_EQ(jack_sim::properties(first), (std::map<std::string, std::string>{}));
    // The same device again under a new client number takes the free place.
    alsa_seq_sim::add_client(22, "Twin");
    alsa_seq_sim::add_port(22, 0, "Keys", read_caps);
    // The alias comes a little after the registration.
    ASSERT_TRUE(cycles_until([] {
        return registered("in-22-0-Keys") && !of("in-22-0-Keys").empty();
    }));
    EXPECT_EQ(of("in-22-0-Keys"), std::vector<std::string>{"tidegate:seq-in-Twin-Keys"});
    EXPECT_EQ(of("in-21-0-Keys"), std::vector<std::string>{"tidegate:seq-in-Twin-Keys-2"});
}

// The simulation lists metadata changes made on the notification thread as
// misuse, which the fixture's tear-down checks.
TEST_F(aliases, after_a_freewheel_the_port_thread_sets_the_aliases_of_new_ports)
{
    alsa_seq_sim::add_client(20, "Keys");
    alsa_seq_sim::add_port(20, 0, "Main", read_caps);
    start_backend();
    freewheel(true);
    alsa_seq_sim::add_client(21, "Pads");
    alsa_seq_sim::add_port(21, 0, "Main", read_caps);
    freewheel(false);
    ASSERT_TRUE(cycles_until([] { return registered("in-21-0-Main"); }));
    EXPECT_EQ(of("in-20-0-Main"), std::vector<std::string>{"tidegate:seq-in-Keys-Main"});
    EXPECT_EQ(of("in-21-0-Main"), std::vector<std::string>{"tidegate:seq-in-Pads-Main"});
}

TEST_F(aliases, detach_removes_every_alias_with_its_port)
{
    alsa_seq_sim::add_port(20, 0, "Keys", read_write_caps);
    start_backend();
    std::vector<jack_port_t*> ports;
    for (const std::string& name : jack_sim::port_names())
        ports.push_back(jack_sim::find(name));
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(jack_sim::aliases(ports[0]), std::vector<std::string>{"tidegate:seq-in-client-20-Keys"});
    ASSERT_EQ(backend->detach(backend), 0);
    for (jack_port_t* port : ports) {
        EXPECT_EQ(jack_sim::aliases(port), std::vector<std::string>{});
        EXPECT_EQ(jack_sim::properties(port), (std::map<std::string, std::string>{}));
    }
}

// The adapter on its own: the alias and metadata that it makes of a port's
// info, with the client's name that it asks of the sequencer.
TEST_F(aliases, sequencer_adapter_asks_for_the_client_name)
{
    alsa_seq_sim::add_client(24, "Arturia KeyStep 37");
    alsa_seq_sim::add_client(128, "Sequencer App");
    port_alias_registry registry{};
    auto* seq = reinterpret_cast<snd_seq_t*>(&registry); // never looked into
    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    // Registers a JACK port and attaches it with info set to the given port.
    auto attach = [&](const char* jack_name, unsigned long flags, int client, int port, const char* name,
                      unsigned int type) {
        jack_port_t* jack_port =
            jack_port_register(jack_sim::client(), jack_name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
        EXPECT_NE(jack_port, nullptr) << jack_name;
        snd_seq_port_info_set_client(info, client);
        snd_seq_port_info_set_port(info, port);
        snd_seq_port_info_set_name(info, name);
        snd_seq_port_info_set_type(info, type);
        return std::pair{jack_port,
                         cuelane_internal::port_alias_attach_seq(&registry, jack_sim::client(), jack_port, seq, info)};
    };
    const unsigned long alsa_to_jack = JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal;
    const unsigned long jack_to_alsa = JackPortIsInput | JackPortIsPhysical | JackPortIsTerminal;

    // A kernel driver's port is hardware and names its sequencer address.
    auto [keyboard, err] = attach("in-24-0-Arturia-KeyStep-37-MIDI-1", alsa_to_jack, 24, 0,
                                  "Arturia KeyStep 37 MIDI 1",
                                  SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(jack_sim::aliases(keyboard),
              std::vector<std::string>{"tidegate:seq-in-Arturia-KeyStep-37-MIDI-1"});
    std::map<std::string, std::string> want{{JACK_METADATA_PRETTY_NAME, "Arturia KeyStep 37 MIDI 1"},
                                            {JACK_METADATA_HARDWARE, "24:0"}};
    EXPECT_EQ(jack_sim::properties(keyboard), want);

    // An application's port is not hardware; a JACK input is the "out" side.
    auto [app, app_err] = attach("out-128-3-Synth-In", jack_to_alsa, 128, 3, "Synth In",
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_EQ(app_err, 0);
    EXPECT_EQ(jack_sim::aliases(app), std::vector<std::string>{"tidegate:seq-out-Sequencer-App-Synth-In"});
    EXPECT_EQ(jack_sim::properties(app).count(JACK_METADATA_HARDWARE), 0u);

    // A client that is already gone: no alias.
    auto [gone, gone_err] = attach("in-130-0-x", alsa_to_jack, 130, 0, "x", SND_SEQ_PORT_TYPE_APPLICATION);
    EXPECT_EQ(gone_err, -ENOENT);
    EXPECT_TRUE(jack_sim::aliases(gone).empty());
    port_alias_clear(&registry);
}

} // namespace
