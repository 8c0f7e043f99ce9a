// Module tests of support/port_filter.cpp: which ports the patterns of -i
// and -x take, matched against a port's JACK name and its alias, and the
// message of a pattern that regcomp refuses.
#include "port_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct filter_case {
    const char* what;
    std::vector<const char*> only;
    std::vector<const char*> exclude;
    const char* name;
    const char* alias;
    // True when no exclude pattern matches and either only is empty or at least one of its
    // patterns matches. A match in the name or in the alias is enough.
    bool admitted;
};

TEST(port_filter, patterns_take_a_port_by_its_name_or_its_alias_in_any_case)
{
    // Name and alias are searched separately, so ^ means the start of either: ^out- misses both
    // in-20-0-out-Keys and seq-in-out-Keys. In the extended syntax row the group takes the 2 of
    // hw-2-0-. When both lists match, as for out-hw-0-0-0-VirMIDI-0-0, exclude wins.
    const filter_case cases[] = {
        {"no pattern takes everything", {}, {}, "in-14-0-Midi-Through-Port-0", "seq-in-Midi-Through-Port-0", true},
        {"-x on the name, anywhere in it", {}, {"hw-1-"}, "in-hw-1-0-0-VirMIDI-1-0", "raw-in-VirMIDI-2-VirMIDI-1-0", false},
        {"-x that neither matches", {}, {"hw-1-"}, "in-hw-0-0-0-VirMIDI-0-0", "raw-in-VirMIDI-VirMIDI-0-0", true},
        {"-x on the alias alone", {}, {"Through"}, "in-14-0-Port-0", "seq-in-Midi-Through-Port-0", false},
        {"-x ignores case", {}, {"midi-through"}, "in-14-0-Midi-Through-Port-0", "", false},
        {"-x anchored leaves out one direction", {}, {"^seq-out-"}, "out-20-0-Keys", "seq-out-Keys", false},
        {"... and keeps the other", {}, {"^seq-out-"}, "in-20-0-Keys", "seq-in-Keys", true},
        {"-x anchored is not matched inside", {}, {"^out-"}, "in-20-0-out-Keys", "seq-in-out-Keys", true},
        {"extended syntax", {}, {"hw-(1|2)-0-"}, "out-hw-2-0-0-X", "", false},
        {"any -x of several", {}, {"nothing", "Keys$"}, "in-20-0-Keys", "seq-in-Keys", false},
        {"-i that matches", {"VirMIDI"}, {}, "in-hw-0-0-0-VirMIDI-0-0", "", true},
        {"-i that does not", {"VirMIDI"}, {}, "in-14-0-Midi-Through-Port-0", "seq-in-Midi-Through-Port-0", false},
        {"-i on the alias", {"^seq-in-Synth"}, {}, "in-21-0-Voice", "seq-in-Synth-Voice", true},
        {"one -i of several is enough", {"nothing", "Through"}, {}, "in-14-0-Midi-Through-Port-0", "", true},
        {"-x leaves out what -i takes", {"VirMIDI"}, {"^out-"}, "out-hw-0-0-0-VirMIDI-0-0", "", false},
        {"-i and -x both satisfied", {"VirMIDI"}, {"^out-"}, "in-hw-0-0-0-VirMIDI-0-0", "", true},
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A value-initialised filter is a valid empty one, and a new one for each row keeps
        // patterns from carrying over.
        port_filter filter{};
        char message[128];
        // The second argument picks the list: false adds to only, true to exclude.
        for (const char* p : c.only)
            ASSERT_EQ(port_filter_add(&filter, false, p, message, sizeof message), 0);
        for (const char* p : c.exclude)
            ASSERT_EQ(port_filter_add(&filter, true, p, message, sizeof message), 0);
        EXPECT_EQ(port_filter_has_patterns(&filter), !c.only.empty() || !c.exclude.empty());
        EXPECT_EQ(port_filter_admits(&filter, c.name, c.alias), c.admitted);
        port_filter_clear(&filter);
        // Holds for the rows refused just before as well: clearing leaves an empty filter that can
        // still be asked, and an empty filter admits every port.
        EXPECT_TRUE(port_filter_admits(&filter, c.name, c.alias));
    }
    // A null filter counts as one without patterns.
    EXPECT_TRUE(port_filter_admits(nullptr, "in-20-0-Keys", "seq-in-Keys"));
}

TEST(port_filter, a_pattern_that_regcomp_refuses_is_not_added_and_says_why)
{
    // Both refusals go to this one filter, one for each list, so the last check shows that neither
    // left anything behind.
    port_filter filter{};
    char message[128] = "";
    // The open group is an error only in extended syntax; in basic syntax a bare ( is an ordinary
    // character.
    EXPECT_NE(port_filter_add(&filter, true, "hw-(1", message, sizeof message), 0);
    EXPECT_STREQ(message, "Unmatched ( or \\(");
    // Reuses the buffer, so the new text must fully replace the first message.
    EXPECT_NE(port_filter_add(&filter, false, "[a-", message, sizeof message), 0);
    EXPECT_STREQ(message, "Unmatched [, [^, [:, [., or [=");
    EXPECT_FALSE(port_filter_has_patterns(&filter));
}

} // namespace
