// Module tests of the stable port aliases and port metadata: the alias
// format, how clashes are settled, what attach and detach leave on a JACK
// port of the simulated server, and the sequencer and raw MIDI adapters with
// the ALSA calls that ask the kernel answered here.
#include "port_alias.h"

#include "jack_sim.h"

#include <gtest/gtest.h>
#include <jack/metadata.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Sequencer clients that the interposed snd_seq_get_any_client_info knows.
std::map<int, std::string> seq_clients;

// What the interposed snd_rawmidi_info and snd_card_get_name report.
struct raw_device {
    int card;
    unsigned device;
    unsigned subdevice;
    std::string device_name;
    std::string subdevice_name;
};
raw_device raw_now;
std::map<int, std::string> card_names;

// The kernel's layout of snd_rawmidi_info_t (sound/asound.h). ALSA has no
// setters for the fields the kernel fills, so the interposed query writes
// them through this; the test checks that the size agrees.
struct kernel_rawmidi_info {
    unsigned int device;
    unsigned int subdevice;
    int stream;
    int card;
    unsigned int flags;
    unsigned char id[64];
    unsigned char name[80];
    unsigned char subname[32];
    unsigned int subdevices_count;
    unsigned int subdevices_avail;
    unsigned char reserved[64];
};

} // namespace

extern "C" {

int snd_seq_get_any_client_info(snd_seq_t*, int client, snd_seq_client_info_t* info)
{
    auto it = seq_clients.find(client);
    if (it == seq_clients.end())
        return -ENOENT;
    snd_seq_client_info_set_client(info, client);
    snd_seq_client_info_set_name(info, it->second.c_str());
    return 0;
}

int snd_rawmidi_info(snd_rawmidi_t*, snd_rawmidi_info_t* info)
{
    auto* k = reinterpret_cast<kernel_rawmidi_info*>(info);
    std::memset(k, 0, sizeof *k);
    k->card = raw_now.card;
    k->device = raw_now.device;
    k->subdevice = raw_now.subdevice;
    std::snprintf(reinterpret_cast<char*>(k->name), sizeof k->name, "%s", raw_now.device_name.c_str());
    std::snprintf(reinterpret_cast<char*>(k->subname), sizeof k->subname, "%s",
                  raw_now.subdevice_name.c_str());
    return 0;
}

int snd_card_get_name(int card, char** name)
{
    auto it = card_names.find(card);
    if (it == card_names.end())
        return -ENODEV;
    *name = strdup(it->second.c_str());
    return *name ? 0 : -ENOMEM;
}

} // extern "C"

namespace {

constexpr unsigned long alsa_to_jack_flags = JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal;
constexpr unsigned long jack_to_alsa_flags = JackPortIsInput | JackPortIsPhysical | JackPortIsTerminal;

class port_alias_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        jack_sim::reset();
        seq_clients.clear();
        card_names.clear();
    }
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

TEST_F(port_alias_test, sequencer_adapter_asks_for_the_client_name)
{
    seq_clients = {{24, "Arturia KeyStep 37"}, {128, "Sequencer App"}};
    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    auto* seq = reinterpret_cast<snd_seq_t*>(&seq_clients); // never looked into

    // A kernel driver's port is hardware and names its sequencer address.
    jack_port_t* keyboard = register_port("in-24-0-Arturia-KeyStep-37-MIDI-1");
    snd_seq_port_info_set_client(info, 24);
    snd_seq_port_info_set_port(info, 0);
    snd_seq_port_info_set_name(info, "Arturia KeyStep 37 MIDI 1");
    snd_seq_port_info_set_type(info, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    ASSERT_EQ(port_alias_attach_seq(&registry, jack_sim::client(), keyboard, seq, info), 0);
    EXPECT_EQ(jack_sim::aliases(keyboard),
              std::vector<std::string>{"tidegate:seq-in-Arturia-KeyStep-37-MIDI-1"});
    std::map<std::string, std::string> want{{JACK_METADATA_PRETTY_NAME, "Arturia KeyStep 37 MIDI 1"},
                                            {JACK_METADATA_HARDWARE, "24:0"}};
    EXPECT_EQ(jack_sim::properties(keyboard), want);

    // An application's port is not hardware; a JACK input is the "out" side.
    jack_port_t* app = register_port("out-128-3-Synth-In", jack_to_alsa_flags);
    snd_seq_port_info_set_client(info, 128);
    snd_seq_port_info_set_port(info, 3);
    snd_seq_port_info_set_name(info, "Synth In");
    snd_seq_port_info_set_type(info, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_EQ(port_alias_attach_seq(&registry, jack_sim::client(), app, seq, info), 0);
    EXPECT_EQ(jack_sim::aliases(app), std::vector<std::string>{"tidegate:seq-out-Sequencer-App-Synth-In"});
    EXPECT_EQ(jack_sim::properties(app).count(JACK_METADATA_HARDWARE), 0u);

    // A client that is already gone: no alias.
    jack_port_t* gone = register_port("in-130-0-x");
    snd_seq_port_info_set_client(info, 130);
    EXPECT_EQ(port_alias_attach_seq(&registry, jack_sim::client(), gone, seq, info), -ENOENT);
    EXPECT_TRUE(jack_sim::aliases(gone).empty());
}

TEST_F(port_alias_test, raw_adapter_names_card_and_substream)
{
    ASSERT_EQ(sizeof(kernel_rawmidi_info), snd_rawmidi_info_sizeof());
    int dummy = 0;
    auto* handle = reinterpret_cast<snd_rawmidi_t*>(&dummy); // never looked into
    card_names = {{1, "Scarlett 2i4 USB"}, {2, "Virtual MIDI"}};

    raw_now = {1, 0, 0, "Scarlett 2i4 USB MIDI", "Scarlett 2i4 USB MIDI 1"};
    jack_port_t* usb = register_port("in-hw-1-0-0-Scarlett-2i4-USB-MIDI-1");
    ASSERT_EQ(port_alias_attach_raw(&registry, jack_sim::client(), usb, handle), 0);
    EXPECT_EQ(jack_sim::aliases(usb), std::vector<std::string>{"tidegate:raw-in-Scarlett-2i4-USB-MIDI-1"});
    EXPECT_EQ(jack_sim::properties(usb)[JACK_METADATA_HARDWARE], "hw:1,0,0");

    // Subdevices without names of their own take the device's name, as the
    // port names do; the second is told apart by device and subdevice.
    raw_now = {2, 1, 0, "VirMidi", ""};
    jack_port_t* first = register_port("out-hw-2-1-0-VirMidi", jack_to_alsa_flags);
    ASSERT_EQ(port_alias_attach_raw(&registry, jack_sim::client(), first, handle), 0);
    raw_now = {2, 1, 1, "VirMidi", ""};
    jack_port_t* second = register_port("out-hw-2-1-1-VirMidi", jack_to_alsa_flags);
    ASSERT_EQ(port_alias_attach_raw(&registry, jack_sim::client(), second, handle), 0);
    EXPECT_EQ(jack_sim::aliases(first), std::vector<std::string>{"tidegate:raw-out-Virtual-MIDI-VirMidi"});
    EXPECT_EQ(jack_sim::aliases(second),
              std::vector<std::string>{"tidegate:raw-out-Virtual-MIDI-VirMidi-1-1"});
    EXPECT_EQ(jack_sim::properties(second)[JACK_METADATA_PRETTY_NAME], "VirMidi");

    // A card that went away between opening and naming: no alias.
    raw_now = {3, 0, 0, "Gone", "Gone"};
    jack_port_t* gone = register_port("in-hw-3-0-0-Gone");
    EXPECT_EQ(port_alias_attach_raw(&registry, jack_sim::client(), gone, handle), -ENODEV);
    EXPECT_TRUE(jack_sim::aliases(gone).empty());
}

} // namespace
