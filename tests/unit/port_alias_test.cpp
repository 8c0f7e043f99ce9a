// Module tests of the stable port aliases and port metadata: the alias
// format, how clashes are settled, and what attach and detach leave on a
// JACK port of the simulated server. The backends' adapters are tested with
// their backends.
#include "port_alias.h"

#include "jack_sim.h"

#include <gtest/gtest.h>
#include <jack/metadata.h>

#include <cerrno>
#include <map>
#include <string>

namespace {

constexpr unsigned long alsa_to_jack_flags = JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal;
constexpr unsigned long jack_to_alsa_flags = JackPortIsInput | JackPortIsPhysical | JackPortIsTerminal;

class port_alias_test : public ::testing::Test {
protected:
    void SetUp() override { jack_sim::reset(); }
    void TearDown() override { port_alias_clear(&registry); }

    jack_port_t* register_port(const std::string& name, unsigned long flags = alsa_to_jack_flags)
    {
        jack_port_t* port = jack_port_register(jack_sim::client(), name.c_str(),
                                               JACK_DEFAULT_MIDI_TYPE, flags, 0);
        EXPECT_NE(port, nullptr) << name;
        return port;
    }

    // Registers a port and attaches a sequencer source to it; returns the
    // alias that JACK got, or the error.
    std::string attach_seq(int client, int port, const char* client_name, const char* port_name,
                           unsigned long flags = alsa_to_jack_flags)
    {
        std::string jack_name = "p" + std::to_string(next_port++);
        jack_port_t* jack_port = register_port(jack_name, flags);
        std::string tag = std::to_string(port);
        port_alias_source source{"seq", client_name, client, port_name, tag.c_str(), nullptr};
        int err = port_alias_attach(&registry, jack_sim::client(), jack_port, &source);
        if (err != 0)
            return "error " + std::to_string(err);
        auto aliases = jack_sim::aliases(jack_port);
        return aliases.size() == 1 ? aliases[0] : "aliases: " + std::to_string(aliases.size());
    }

    port_alias_registry registry{};
    int next_port = 0;
};

struct format_case {
    const char* what;
    const char* kind;
    const char* device;
    const char* port;
    bool alsa_to_jack;
    const char* want;
};

TEST_F(port_alias_test, alias_is_made_of_the_alsa_names_alone)
{
    const std::string a40(40, 'a'), b40(40, 'b');
    const format_case cases[] = {
        {"port name repeats the client name", "seq", "Midi Through", "Midi Through Port-0", true,
         "seq-in-Midi-Through-Port-0"},
        {"client and port name", "seq", "Virtual Raw MIDI 0-0", "VirMIDI 0-0", false,
         "seq-out-Virtual-Raw-MIDI-0-0-VirMIDI-0-0"},
        {"raw substream naming its card", "raw", "Scarlett 2i4 USB", "Scarlett 2i4 USB MIDI 1", true,
         "raw-in-Scarlett-2i4-USB-MIDI-1"},
        {"port name equal to the client name", "seq", "Synth", "Synth", false, "seq-out-Synth"},
        {"prefix that is not a whole word", "seq", "KeyStep", "KeyStep37 MIDI", true,
         "seq-in-KeyStep-KeyStep37-MIDI"},
        {"every byte of a multi-byte character", "seq", "Caf\xc3\xa9", "Out:1", false,
         "seq-out-Caf---Out-1"},
        {"no client name", "seq", "", "Port", true, "seq-in-Port"},
    };
    for (const auto& c : cases) {
        port_alias_source source{c.kind, c.device, 20, c.port, "0", nullptr};
        char alias[port_alias_size];
        ASSERT_EQ(port_alias_format(&registry, &source, c.alsa_to_jack, alias), 0) << c.what;
        EXPECT_STREQ(alias, c.want) << c.what;
    }

    // A long name is cut to 63 characters before it is sanitised.
    port_alias_source source{"seq", a40.c_str(), 20, b40.c_str(), "0", nullptr};
    char alias[port_alias_size];
    ASSERT_EQ(port_alias_format(&registry, &source, true, alias), 0);
    EXPECT_EQ(std::string(alias), "seq-in-" + a40 + "-" + std::string(15, 'b'));
}

TEST_F(port_alias_test, clashes_are_settled_by_port_number_inside_a_client_and_by_instance_across_clients)
{
    // Two identical keyboards, each with two ports of the same name.
    EXPECT_EQ(attach_seq(20, 0, "KeyStep", "MIDI 1"), "tidegate:seq-in-KeyStep-MIDI-1");
    EXPECT_EQ(attach_seq(20, 1, "KeyStep", "MIDI 1"), "tidegate:seq-in-KeyStep-MIDI-1-1");
    EXPECT_EQ(attach_seq(24, 0, "KeyStep", "MIDI 1"), "tidegate:seq-in-KeyStep-MIDI-1-2");
    EXPECT_EQ(attach_seq(24, 1, "KeyStep", "MIDI 1"), "tidegate:seq-in-KeyStep-MIDI-1-1-2");
    // The other direction has names of its own.
    EXPECT_EQ(attach_seq(20, 0, "KeyStep", "MIDI 1", jack_to_alsa_flags),
              "tidegate:seq-out-KeyStep-MIDI-1");

    // A port that is closed and opened again gets its plain alias back,
    // although another port of its client has the same name.
    port_alias_detach(&registry, jack_sim::client(), jack_sim::find("p0"));
    EXPECT_EQ(attach_seq(20, 0, "KeyStep", "MIDI 1"), "tidegate:seq-in-KeyStep-MIDI-1");

    // The first keyboard is unplugged; plugged in again under another client
    // number, it gets its old names back while the second keeps its own.
    for (const char* name : {"p5", "p1", "p4"})
        port_alias_detach(&registry, jack_sim::client(), jack_sim::find(name));
    EXPECT_EQ(attach_seq(28, 0, "KeyStep", "MIDI 1"), "tidegate:seq-in-KeyStep-MIDI-1");
    EXPECT_EQ(attach_seq(28, 1, "KeyStep", "MIDI 1"), "tidegate:seq-in-KeyStep-MIDI-1-1");
    EXPECT_EQ(jack_sim::aliases(jack_sim::find("p2")),
              std::vector<std::string>{"tidegate:seq-in-KeyStep-MIDI-1-2"});
}

TEST_F(port_alias_test, names_that_become_equal_stay_apart)
{
    // Different clients whose names sanitise to the same text.
    EXPECT_EQ(attach_seq(20, 0, "A B", "x"), "tidegate:seq-in-A-B-x");
    EXPECT_EQ(attach_seq(21, 0, "A-B", "x"), "tidegate:seq-in-A-B-x-2");
    EXPECT_EQ(attach_seq(22, 0, "A:B", "x"), "tidegate:seq-in-A-B-x-3");

    // Long names that are equal once cut: the suffix replaces the end, so
    // the alias stays within 63 characters.
    const std::string long_name(70, 'k');
    std::string first = attach_seq(30, 0, long_name.c_str(), "port");
    std::string second = attach_seq(31, 0, long_name.c_str(), "port");
    std::string third = attach_seq(31, 1, long_name.c_str(), "port");
    EXPECT_EQ(first, "tidegate:seq-in-" + std::string(56, 'k'));
    EXPECT_EQ(second, "tidegate:seq-in-" + std::string(54, 'k') + "-2");
    EXPECT_EQ(third, "tidegate:seq-in-" + std::string(52, 'k') + "-1-2");
}

TEST_F(port_alias_test, attach_sets_alias_and_metadata_and_detach_removes_them)
{
    jack_port_t* port = register_port("in-hw-1-0-2-VirMidi");
    port_alias_source source{"raw", "Virtual MIDI", 1, "VirMidi", "0-2", "hw:1,0,2"};
    ASSERT_EQ(port_alias_attach(&registry, jack_sim::client(), port, &source), 0);
    EXPECT_EQ(jack_sim::aliases(port), std::vector<std::string>{"tidegate:raw-in-Virtual-MIDI-VirMidi"});
    std::map<std::string, std::string> want{{JACK_METADATA_PRETTY_NAME, "VirMidi"},
                                            {JACK_METADATA_HARDWARE, "hw:1,0,2"}};
    EXPECT_EQ(jack_sim::properties(port), want);

    // A second attach of the same port changes nothing.
    EXPECT_EQ(port_alias_attach(&registry, jack_sim::client(), port, &source), -EEXIST);
    EXPECT_EQ(jack_sim::aliases(port).size(), 1u);

    port_alias_detach(&registry, jack_sim::client(), port);
    EXPECT_TRUE(jack_sim::aliases(port).empty());
    EXPECT_TRUE(jack_sim::properties(port).empty());
    EXPECT_EQ(registry.head, nullptr);
    // Detaching a port without a record is harmless.
    port_alias_detach(&registry, jack_sim::client(), port);

    // A sequencer source without a hardware value gets only the pretty name.
    EXPECT_EQ(attach_seq(128, 0, "Sequencer App", "Out"), "tidegate:seq-in-Sequencer-App-Out");
    want = {{JACK_METADATA_PRETTY_NAME, "Out"}};
    EXPECT_EQ(jack_sim::properties(jack_sim::find("p0")), want);
}

TEST_F(port_alias_test, alias_refused_by_jack_is_not_held)
{
    jack_port_t* port = register_port("full");
    ASSERT_EQ(jack_port_set_alias(port, "other:a"), 0);
    ASSERT_EQ(jack_port_set_alias(port, "other:b"), 0);
    port_alias_source source{"seq", "Midi Through", 14, "Midi Through Port-0", "0", nullptr};
    EXPECT_NE(port_alias_attach(&registry, jack_sim::client(), port, &source), 0);
    EXPECT_EQ(registry.head, nullptr);
    EXPECT_TRUE(jack_sim::properties(port).empty());
    // The name was not taken: the next port of that name gets it unchanged.
    EXPECT_EQ(attach_seq(14, 0, "Midi Through", "Midi Through Port-0"),
              "tidegate:seq-in-Midi-Through-Port-0");
}

} // namespace
