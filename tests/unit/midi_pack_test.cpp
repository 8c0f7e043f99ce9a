// Module tests of the byte-stream packer: which bytes of each outgoing message
// go to the device under running status, and that unpacking the packed stream
// gives back the messages. Runs on the test's main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include "midi_framing_check.h"
#include "midi_pack.h"
#include "midi_unpack.h"

namespace {

using framing_test::bytes;

// Packs one message after another and returns what each sends.
std::vector<bytes> pack_each(const std::vector<bytes>& messages)
{
    midi_pack pk;
    midi_pack_init(&pk);
    std::vector<bytes> sent;
    for (const bytes& m : messages) {
        const midi_pack_part part = midi_pack_apply(&pk, m.data(), m.size());
        sent.emplace_back(part.bytes, part.bytes + part.size);
    }
    return sent;
}

struct pack_case {
    const char* name;
    std::vector<bytes> messages;
    std::vector<bytes> sent;
};

const pack_case pack_cases[] = {
    {"repeated_status_is_left_out_and_survives_real_time",
     {{0x90, 0x3C, 0x64},
      {0x90, 0x3E, 0x64},
      {0xF8},
      {0x90, 0x40, 0x64},
      {0xF0, 0x01, 0xF7},
      {0x90, 0x3C, 0x00}},
     {{0x90, 0x3C, 0x64}, {0x3E, 0x64}, {0xF8}, {0x40, 0x64}, {0xF0, 0x01, 0xF7},
      {0x90, 0x3C, 0x00}}},
    {"another_channel_or_kind_sends_the_status_again",
     {{0x90, 0x3C, 0x64}, {0x91, 0x3C, 0x64}, {0xB1, 0x07, 0x64}, {0xB1, 0x0A, 0x40},
      {0xC1, 0x05}, {0xC1, 0x06}},
     {{0x90, 0x3C, 0x64}, {0x91, 0x3C, 0x64}, {0xB1, 0x07, 0x64}, {0x0A, 0x40},
      {0xC1, 0x05}, {0x06}}},
    {"system_common_and_stray_bytes_end_running_status",
     {{0xE0, 0x00, 0x40}, {0xF6}, {0xE0, 0x00, 0x41}, {0xF7}, {0xE0, 0x00, 0x42},
      {0x10, 0x20}, {0xE0, 0x00, 0x43}, {0xE0, 0x00, 0x44}},
     {{0xE0, 0x00, 0x40}, {0xF6}, {0xE0, 0x00, 0x41}, {0xF7}, {0xE0, 0x00, 0x42},
      {0x10, 0x20}, {0xE0, 0x00, 0x43}, {0x00, 0x44}}},
    {"an_event_that_is_not_one_whole_channel_message_goes_out_whole_and_ends_running_status",
     {{0x90, 0x3C, 0x64}, {0x90, 0x3C}, {0x90, 0x3E, 0x64}, {0x90, 0x40, 0x64},
      {0x90, 0x41, 0x64, 0x42, 0x64}, {0x90, 0x43, 0x64}, {0xF8, 0x90, 0x44, 0x64},
      {0x90, 0x45, 0xF8}, {0x90, 0x46, 0x64}},
     {{0x90, 0x3C, 0x64}, {0x90, 0x3C}, {0x90, 0x3E, 0x64}, {0x40, 0x64},
      {0x90, 0x41, 0x64, 0x42, 0x64}, {0x90, 0x43, 0x64}, {0xF8, 0x90, 0x44, 0x64},
      {0x90, 0x45, 0xF8}, {0x90, 0x46, 0x64}}},
    {"empty_message_sends_nothing_and_keeps_running_status",
     {{0x90, 0x3C, 0x64}, {}, {0x90, 0x3E, 0x64}},
     {{0x90, 0x3C, 0x64}, {}, {0x3E, 0x64}}},
};

// Names the case in gtest's output instead of dumping its bytes.
void PrintTo(const pack_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string case_name(const testing::TestParamInfo<pack_case>& info)
{
    return info.param.name;
}

class pack_sequence : public testing::TestWithParam<pack_case> {};

TEST_P(pack_sequence, sends_the_expected_bytes)
{
    EXPECT_EQ(pack_each(GetParam().messages), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(table, pack_sequence, testing::ValuesIn(pack_cases), case_name);

// One well-formed message as an application would send it, drawn so that
// running status applies often (few channels and kinds) and every kind of
// message, up to the largest system exclusive, turns up.
bytes random_message(std::mt19937& rng)
{
    auto pick = [&rng](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    auto data = [&pick] { return static_cast<unsigned char>(pick(0, 0x7F)); };
    const int kind = pick(0, 19);
    if (kind < 12) {
        const auto status = static_cast<unsigned char>(0x80 + (pick(0, 6) << 4) + pick(0, 1));
        bytes m = {status};
        for (int j = 1; j < midi_voice_len[(status - 0x80) >> 4]; ++j)
            m.push_back(pick(0, 3) == 0 ? 0 : data());
        return m;
    }
    if (kind < 14)
        return {static_cast<unsigned char>(0xF8 + pick(0, 7))};
    if (kind < 16) {
        static const unsigned char common[] = {0xF1, 0xF2, 0xF3, 0xF6};
        const unsigned char status = common[pick(0, 3)];
        bytes m = {status};
        for (int j = 1; j < midi_system_len[status - 0xF0]; ++j)
            m.push_back(data());
        return m;
    }
    if (kind == 16)
        return {0xF7};
    bytes m = {0xF0};
    const int total = pick(0, 3) == 0 ? pick(1000, 1024) : pick(2, 40);
    while (static_cast<int>(m.size()) < total - 1)
        m.push_back(data());
    m.push_back(0xF7);
    return m;
}

// What the unpacker hands on for a message: the same bytes, except that a
// note-on with velocity 0 comes out as a note-off with velocity 64.
bytes as_unpacked(bytes m)
{
    if ((m[0] & 0xF0) == 0x90 && m[2] == 0)
        m = {static_cast<unsigned char>(0x80 | (m[0] & 0x0F)), m[1], 0x40};
    return m;
}

TEST(pack_round_trip, unpacking_the_packed_stream_gives_back_the_messages)
{
    std::mt19937 rng(7041);
    for (int round = 0; round < 50; ++round) {
        std::vector<bytes> messages(200);
        for (auto& m : messages)
            m = random_message(rng);

        bytes stream;
        std::vector<bytes> want;
        for (const bytes& s : pack_each(messages))
            stream.insert(stream.end(), s.begin(), s.end());
        for (const bytes& m : messages)
            want.push_back(as_unpacked(m));

        std::vector<int> reads;
        for (int left = static_cast<int>(stream.size()); left > 0;) {
            const int n = std::min(left, std::uniform_int_distribution<int>(1, 64)(rng));
            reads.push_back(n);
            left -= n;
        }
        ASSERT_EQ(framing_test::unpack_all(stream), want) << "round " << round;
        ASSERT_EQ(framing_test::unpack_in_chunks(stream, reads), want) << "round " << round;
    }
}

}  // namespace
