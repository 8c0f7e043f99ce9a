// Module tests of the byte-stream unpacker: a table of device byte streams and
// the messages they must give, fed whole and in every possible split, the
// limits of system exclusive, clearing, and a bounded property test over
// random streams. Runs on the test's main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "midi_framing_check.h"
#include "midi_unpack.h"

namespace {

using framing_test::bytes;
using framing_test::unpack_all;
using framing_test::unpack_in_chunks;

struct stream_case {
    const char* name;
    bytes in;
    std::vector<bytes> out;
};

const stream_case stream_cases[] = {
    {"running_status_note_on_gives_two_notes",
     {0x90, 0x3C, 0x64, 0x3E, 0x64},
     {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}}},
    {"note_on_velocity_0_becomes_note_off_velocity_64",
     {0x9F, 0x3C, 0x00},
     {{0x8F, 0x3C, 0x40}}},
    {"note_on_velocity_0_under_running_status_becomes_note_off",
     {0x95, 0x3C, 0x64, 0x3C, 0x00, 0x3E, 0x01},
     {{0x95, 0x3C, 0x64}, {0x85, 0x3C, 0x40}, {0x95, 0x3E, 0x01}}},
    {"note_off_velocity_0_stays_as_it_is",
     {0x80, 0x3C, 0x00},
     {{0x80, 0x3C, 0x00}}},
    {"real_time_between_data_bytes_comes_out_first",
     {0x90, 0x3C, 0xF8, 0x64},
     {{0xF8}, {0x90, 0x3C, 0x64}}},
    {"real_time_before_status_and_after_message",
     {0xFE, 0xB0, 0xFA, 0x07, 0xFC, 0x64, 0xFF},
     {{0xFE}, {0xFA}, {0xFC}, {0xB0, 0x07, 0x64}, {0xFF}}},
    {"undefined_real_time_bytes_pass_through",
     {0xF9, 0xFD},
     {{0xF9}, {0xFD}}},
    {"two_byte_messages_under_running_status",
     {0xC0, 0x05, 0x06, 0xD3, 0x10, 0x11},
     {{0xC0, 0x05}, {0xC0, 0x06}, {0xD3, 0x10}, {0xD3, 0x11}}},
    {"three_byte_channel_messages",
     {0xA1, 0x3C, 0x20, 0xB2, 0x07, 0x64, 0xE3, 0x00, 0x40},
     {{0xA1, 0x3C, 0x20}, {0xB2, 0x07, 0x64}, {0xE3, 0x00, 0x40}}},
    {"system_exclusive_is_one_message",
     {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
     {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}},
    {"empty_system_exclusive",
     {0xF0, 0xF7},
     {{0xF0, 0xF7}}},
    {"real_time_inside_system_exclusive_comes_out_at_once",
     {0xF0, 0x7E, 0xF8, 0x7F, 0xFE, 0xF7},
     {{0xF8}, {0xFE}, {0xF0, 0x7E, 0x7F, 0xF7}}},
    {"tune_request_ends_running_status",
     {0xF6, 0x10, 0x20},
     {{0xF6}}},
    {"system_common_messages_end_running_status",
     {0x90, 0x3C, 0x64, 0xF1, 0x20, 0x3E, 0x64, 0xF2, 0x01, 0x02, 0xF3, 0x05, 0x06},
     {{0x90, 0x3C, 0x64}, {0xF1, 0x20}, {0xF2, 0x01, 0x02}, {0xF3, 0x05}}},
    {"end_of_exclusive_alone_is_one_byte",
     {0xF7},
     {{0xF7}}},
    {"end_of_exclusive_after_a_message_is_one_byte",
     {0x90, 0x3C, 0x64, 0xF7, 0x3E, 0x64},
     {{0x90, 0x3C, 0x64}, {0xF7}}},
    // An 0xF7 cuts a message of fixed length short like any status byte; it
    // must never end up as its last data byte.
    {"end_of_exclusive_inside_a_note_drops_the_note_and_running_status",
     {0x90, 0x3C, 0xF7, 0x3E, 0x64},
     {{0xF7}}},
    {"end_of_exclusive_right_after_a_channel_status",
     {0x90, 0xF7, 0x3C, 0x64},
     {{0xF7}}},
    {"end_of_exclusive_inside_a_system_common_message",
     {0xF2, 0x01, 0xF7, 0xF3},
     {{0xF7}}},
    {"data_bytes_without_status_give_nothing",
     {0x3C, 0x64},
     {}},
    {"data_bytes_without_status_ended_by_end_of_exclusive_give_nothing",
     {0x3C, 0x64, 0xF7, 0xF7},
     {{0xF7}}},
    {"new_status_drops_an_unfinished_message",
     {0x90, 0x3C, 0xB0, 0x07, 0x64},
     {{0xB0, 0x07, 0x64}}},
    {"status_inside_system_exclusive_drops_it",
     {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64, 0xF0, 0x03, 0xF1, 0x04, 0x05, 0xF7},
     {{0x90, 0x3C, 0x64}, {0xF1, 0x04}}},
    {"undefined_system_common_is_open_until_end_of_exclusive",
     {0xF4, 0x01, 0x02, 0xF7, 0xF5, 0xF7},
     {{0xF4, 0x01, 0x02, 0xF7}, {0xF5, 0xF7}}},
    {"undefined_system_common_cut_by_a_status",
     {0xF5, 0x01, 0x90, 0x3C, 0x64},
     {{0x90, 0x3C, 0x64}}},
};

// Names the case in gtest's output instead of dumping its bytes.
void PrintTo(const stream_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string case_name(const testing::TestParamInfo<stream_case>& info)
{
    return info.param.name;
}

class unpack_stream : public testing::TestWithParam<stream_case> {};

TEST_P(unpack_stream, gives_its_messages_in_one_call)
{
    EXPECT_EQ(unpack_all(GetParam().in), GetParam().out);
}

// Every way of cutting the stream into reads (2^(n-1) of them), including
// one byte per read, must give exactly the same messages.
TEST_P(unpack_stream, gives_the_same_messages_in_every_split)
{
    const bytes& in = GetParam().in;
    const uint32_t cuts = static_cast<uint32_t>(in.size()) - 1;
    ASSERT_LE(cuts, 16u);
    for (uint32_t mask = 0; mask < (1u << cuts); ++mask) {
        std::vector<int> chunks;
        int len = 1;
        for (uint32_t c = 0; c < cuts; ++c, ++len) {
            if (mask & (1u << c)) {
                chunks.push_back(len);
                len = 0;
            }
        }
        ASSERT_EQ(unpack_in_chunks(in, chunks), GetParam().out) << "split mask " << mask;
    }
}

INSTANTIATE_TEST_SUITE_P(table, unpack_stream, testing::ValuesIn(stream_cases), case_name);

// Fills a message led by `status` to `total` bytes: data bytes, and an 0xF7
// at the end when `closed`.
bytes open_message(unsigned char status, int total, bool closed)
{
    bytes m(static_cast<size_t>(total), 0);
    m[0] = status;
    for (int j = 1; j < total; ++j)
        m[static_cast<size_t>(j)] = static_cast<unsigned char>(j % 0x80);
    if (closed)
        m.back() = 0xF7;
    return m;
}

void append(bytes& to, const bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

const bytes note = {0x91, 0x40, 0x50};

TEST(unpack_system_exclusive, up_to_the_buffer_size_comes_out_whole)
{
    for (int total : {framing_test::capacity - 1, framing_test::capacity}) {
        bytes in = open_message(0xF0, total, true);
        const bytes sysex = in;
        append(in, note);
        EXPECT_EQ(unpack_all(in), (std::vector<bytes>{sysex, note})) << total;
    }
}

// A message one byte too long, or much too long, is dropped whole with its
// 0xF7 and counted once; real-time bytes inside it and the message after it
// come out, however the bytes are split into reads.
TEST(unpack_system_exclusive, longer_than_the_buffer_is_dropped_whole_and_counted)
{
    const int cap = framing_test::capacity;
    for (int total : {cap + 1, cap + 2, 2000, 3 * cap + 5}) {
        bytes in = open_message(0xF0, total, true);
        in.insert(in.begin() + 500, 0xF8);
        in.insert(in.end() - 1, 0xFE);
        append(in, note);
        const std::vector<bytes> want = {{0xF8}, {0xFE}, note};
        for (const std::vector<int>& chunks :
             {std::vector<int>{}, std::vector<int>{1, 300, 1, 200}, std::vector<int>(in.size(), 1)}) {
            unsigned char data[framing_test::capacity];
            midi_unpack buf;
            midi_unpack_start(&buf, data, cap);
            auto log = framing_test::new_log();
            int at = 0;
            for (int n : chunks) {
                midi_unpack_buf(&buf, in.data() + at, n, *log);
                at += n;
            }
            midi_unpack_buf(&buf, in.data() + at, static_cast<int>(in.size()) - at, *log);
            EXPECT_EQ(log->messages(), want) << total << " in " << chunks.size() << " reads";
            EXPECT_EQ(buf.dropped, 1u) << total;
        }
    }
}

// A status byte ends the skipping as it ends any message: what follows is
// framed afresh, and only a later 0xF7 with nothing collected comes out.
TEST(unpack_system_exclusive, status_inside_a_dropped_one_starts_afresh)
{
    bytes in = open_message(0xF0, framing_test::capacity + 10, false);
    append(in, note);
    append(in, {0x41, 0x20, 0xF7});
    EXPECT_EQ(unpack_all(in), (std::vector<bytes>{note, {0x91, 0x41, 0x20}, {0xF7}}));
}

TEST(unpack_system_exclusive, undefined_status_comes_out_when_it_fills_the_buffer)
{
    bytes in = open_message(0xF4, framing_test::capacity, false);
    const bytes full = in;
    append(in, {0x01, 0x02, 0xF7});
    append(in, note);
    EXPECT_EQ(unpack_all(in), (std::vector<bytes>{full, note}));
}

TEST(unpack_clear, drops_a_message_put_together_in_part)
{
    unsigned char data[framing_test::capacity];
    midi_unpack buf;
    midi_unpack_start(&buf, data, framing_test::capacity);
    auto log = framing_test::new_log();
    const unsigned char first[] = {0x90, 0x3C};
    const unsigned char rest[] = {0x64};
    midi_unpack_buf(&buf, first, 2, *log);
    midi_unpack_clear(&buf);
    midi_unpack_buf(&buf, rest, 1, *log);
    EXPECT_EQ(log->count, 0);

    // Running status is gone too, and the next status starts afresh.
    const unsigned char more[] = {0x3E, 0x64, 0x90, 0x3C, 0x64};
    midi_unpack_buf(&buf, more, 5, *log);
    EXPECT_EQ(log->messages(), (std::vector<bytes>{{0x90, 0x3C, 0x64}}));
}

TEST(unpack_clear, drops_running_status_and_system_exclusive)
{
    unsigned char data[framing_test::capacity];
    midi_unpack buf;
    midi_unpack_start(&buf, data, framing_test::capacity);
    auto log = framing_test::new_log();
    const unsigned char running[] = {0x90, 0x3C, 0x64};
    midi_unpack_buf(&buf, running, 3, *log);
    midi_unpack_clear(&buf);
    const unsigned char orphans[] = {0x3E, 0x64};
    midi_unpack_buf(&buf, orphans, 2, *log);

    const unsigned char sysex_start[] = {0xF0, 0x01, 0x02};
    midi_unpack_buf(&buf, sysex_start, 3, *log);
    midi_unpack_clear(&buf);
    const unsigned char sysex_end[] = {0x03, 0xF7};
    midi_unpack_buf(&buf, sysex_end, 2, *log);
    EXPECT_EQ(log->messages(), (std::vector<bytes>{{0x90, 0x3C, 0x64}}));
}

// Random streams, biased towards status bytes and long system exclusive runs
// so that every branch and both buffer limits are reached, fed whole, byte by
// byte and in random reads: every message obeys the framing rules, and the
// split never changes what comes out. The fuzz target explores further.
TEST(unpack_property, any_bytes_in_any_split_give_well_formed_messages)
{
    std::mt19937 rng(20240611);
    auto whole = framing_test::new_log();
    auto split = framing_test::new_log();
    for (int round = 0; round < 300; ++round) {
        bytes in(std::uniform_int_distribution<size_t>(0, 3000)(rng));
        const int status_odds = std::uniform_int_distribution<int>(1, 400)(rng);
        for (auto& b : in) {
            const int roll = std::uniform_int_distribution<int>(0, status_odds)(rng);
            b = static_cast<unsigned char>(roll == 0 ? 0x80 + rng() % 0x80
                                                     : roll == 1 ? 0xF0 + rng() % 0x10
                                                                 : rng() % 0x80);
        }
        const int len = static_cast<int>(in.size());

        unsigned char data[framing_test::capacity];
        midi_unpack buf;
        midi_unpack_start(&buf, data, framing_test::capacity);
        whole->reset();
        midi_unpack_buf(&buf, in.data(), len, *whole);
        const char* fault = framing_test::stream_fault(in.data(), len, *whole);
        ASSERT_EQ(fault, nullptr) << fault << " in round " << round;

        for (int mode = 0; mode < 2; ++mode) {
            midi_unpack_start(&buf, data, framing_test::capacity);
            split->reset();
            for (int at = 0; at < len;) {
                int n = mode == 0 ? 1 : std::uniform_int_distribution<int>(0, 40)(rng);
                n = std::min(n, len - at);
                midi_unpack_buf(&buf, in.data() + at, n, *split);
                at += n;
            }
            ASSERT_TRUE(*split == *whole) << "round " << round << " mode " << mode;
        }

        // A consumer that refuses messages now and then (a full JACK buffer)
        // and is fed the bytes from where the unpacker stopped gets the same
        // messages, none cut, none twice, none out of order.
        midi_unpack_start(&buf, data, framing_test::capacity);
        split->reset();
        int refusals = 0;
        auto sometimes = [&](const unsigned char* m, int n) {
            if (rng() % 4 == 0) {
                ++refusals;
                return false;
            }
            (*split)(m, n);
            return true;
        };
        for (int at = 0; at < len;)
            at += midi_unpack_some(&buf, in.data() + at, len - at, sometimes);
        ASSERT_TRUE(*split == *whole) << "round " << round << " with " << refusals << " refusals";
    }
}

}  // namespace
