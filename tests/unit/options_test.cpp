// Module tests of host/options.cpp: what the command line sets, what it
// refuses, and the message of a bad pattern. getopt's own diagnostics go
// to standard error, which is captured.
#include "options.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::stderr_capture;

// The settings point into the words, which live as long as the result.
struct parsed {
    int result;
    options opts;
    std::string err;
    // Shared so that copying or assigning a parsed never relocates the strings: a short
    // std::string keeps its characters inside the object, so a copied vector would leave the
    // pointers in opts aimed at the old one.
    std::shared_ptr<std::vector<std::string>> words;
};

parsed parse(const std::vector<std::string>& given)
{
    parsed p;
    p.words = std::make_shared<std::vector<std::string>>(given);
    std::vector<std::string>& words = *p.words;
    // Has to come before the pointers are taken, since inserting at the front moves the strings.
    // getopt starts at argv[1], so without a program name the first given word would be skipped.
    words.insert(words.begin(), "portferry");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    // Ends the array as main's argv ends, and is not counted in argc: {"-b", "raw"} gives argc 3
    // and four pointers.
    argv.push_back(nullptr);
    stderr_capture err;
    p.result = parse_options(static_cast<int>(words.size()), argv.data(), &p.opts);
    p.err = err.take();
    return p;
}

// One command line and what it must set. Where result is nonzero the fields after it are not
// compared.
struct option_case {
    std::vector<std::string> words;
    int result;
    bool raw;
    bool wait;
    bool hardware_only;
    size_t only;
    size_t exclude;
};

TEST(options, the_command_line_sets_backend_wait_hardware_and_patterns_and_refuses_what_is_wrong)
{
    // The three spellings -xhw-1-, --exclude Through and --exclude=^seq-out- add up to an exclude
    // count of 3. -Hw is -H and -w in one word. --waiting is refused because getopt accepts a
    // shortened long option, not a lengthened one.
    const option_case cases[] = {
        {{}, 0, false, false, false, 0, 0},
        {{"-b", "raw"}, 0, true, false, false, 0, 0},
        {{"-b", "RAW"}, 1, false, false, false, 0, 0},
        {{"-b", "sequencer"}, 1, false, false, false, 0, 0},
        {{"-x", "hw-1-"}, 0, false, false, false, 0, 1},
        {{"-xhw-1-", "--exclude", "Through", "--exclude=^seq-out-"}, 0, false, false, false, 0, 3},
        {{"-i", "VirMIDI", "--only", "USB", "-x", "^out-"}, 0, false, false, false, 2, 1},
        {{"-H"}, 0, false, false, true, 0, 0},
        {{"--hardware-only", "-w"}, 0, false, true, true, 0, 0},
        {{"--wait", "-b", "raw"}, 0, true, true, false, 0, 0},
        {{"-Hw"}, 0, false, true, true, 0, 0},
        {{"-x"}, 1, false, false, false, 0, 0},
        {{"--only"}, 1, false, false, false, 0, 0},
        {{"-q"}, 1, false, false, false, 0, 0},
        {{"--waiting"}, 1, false, false, false, 0, 0},
        {{"-x", "ok", "-x", "bad("}, 1, false, false, false, 0, 0},
        {{"-i", "[z-a]"}, 1, false, false, false, 0, 0},
        // A good pattern with a bad backend: refused all the same.
        {{"-x", "ok", "-b", "alsa"}, 1, false, false, false, 0, 0},
    };
    for (const option_case& c : cases) {
        std::string line;
        for (const std::string& w : c.words)
            line += " " + w;
        SCOPED_TRACE(line);
        parsed p = parse(c.words);
        EXPECT_EQ(p.result, c.result);
        if (c.result != 0) {
            // Nothing compiled is kept by a command line that is refused.
            EXPECT_FALSE(port_filter_has_patterns(&p.opts.filter));
            continue;
        }
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.opts.raw, c.raw);
        EXPECT_EQ(p.opts.wait_for_server, c.wait);
        EXPECT_EQ(p.opts.filter.hardware_only, c.hardware_only);
        EXPECT_EQ(p.opts.filter.only.size(), c.only);
        EXPECT_EQ(p.opts.filter.exclude.size(), c.exclude);
        // Releases this row's compiled patterns before p goes; a refused row has none to release,
        // as checked above.
        port_filter_clear(&p.opts.filter);
    }
}

TEST(options, the_other_settings_keep_their_defaults_and_the_last_of_each_counts)
{
    parsed p = parse({});
    EXPECT_STREQ(p.opts.jack_name, "tidegate");
    EXPECT_STREQ(p.opts.seq_name, "jack_midi");
    EXPECT_STREQ(p.opts.backend_name, "seq");
    EXPECT_EQ(p.opts.server_name, nullptr);
    // -n comes twice, once with its value apart and once attached, and "second" wins by coming
    // last.
    p = parse({"-n", "first", "-nsecond", "-s", "seqname", "-j", "default", "-w"});
    EXPECT_EQ(p.result, 0);
    EXPECT_STREQ(p.opts.jack_name, "second");
    EXPECT_STREQ(p.opts.seq_name, "seqname");
    EXPECT_STREQ(p.opts.server_name, "default");
}

TEST(options, a_bad_pattern_is_named_with_what_regcomp_found_wrong)
{
    // The first pattern compiles, so the message has to pick out the second. The text after the
    // colon is the C library's.
    parsed p = parse({"-i", "ok", "--exclude", "hw-(1"});
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.err, "portferry: bad pattern 'hw-(1': Unmatched ( or \\(\n");
}

} // namespace
