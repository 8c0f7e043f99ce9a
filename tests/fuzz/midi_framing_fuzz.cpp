// libFuzzer target for the byte-stream unpacker and packer, run by libFuzzer's
// single thread. Input: two bytes that choose how the stream is split into
// reads, then the device byte stream itself. It checks what must hold for
// any bytes: no assertion fires, every message obeys the framing rules, the
// split never changes the messages, and packing the messages and unpacking the
// result gives the same messages again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "midi_framing_check.h"
#include "midi_pack.h"
#include "midi_unpack.h"

namespace {

using framing_test::message_log;

// Longer inputs are cut; the logs hold twice this many bytes, the most that
// the unpacker can emit for it (a running status byte before each data byte).
constexpr int max_stream = 16384;

message_log whole;
message_log split;
message_log repacked;
unsigned char packed[max_stream * 2];

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "midi framing fault: %s\n", what);
    std::abort();
}

// Feeds the stream in reads whose lengths come from a small generator seeded
// by the input (zero-length reads included); seed 0 means one byte per read.
void unpack_split(const unsigned char* in, int len, uint32_t seed, message_log& log)
{
    unsigned char storage[framing_test::capacity];
    midi_unpack buf;
    midi_unpack_start(&buf, storage, framing_test::capacity);
    log.reset();
    uint32_t x = seed | 1u;
    const uint32_t longest = 1 + (seed >> 8) % 1100;
    for (int at = 0; at < len;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        int n = seed == 0 ? 1 : static_cast<int>(x % (longest + 1));
        if (n > len - at)
            n = len - at;
        midi_unpack_buf(&buf, in + at, n, log);
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t seed = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
    const unsigned char* in = data + 2;
    const int len = size - 2 > max_stream ? max_stream : static_cast<int>(size - 2);

    unsigned char storage[framing_test::capacity];
    midi_unpack buf;
    midi_unpack_start(&buf, storage, framing_test::capacity);
    whole.reset();
    midi_unpack_buf(&buf, in, len, whole);
    if (const char* why = framing_test::stream_fault(in, len, whole))
        fail(why);

    unpack_split(in, len, 0, split);
    if (!(split == whole))
        fail("byte-by-byte reads changed the messages");
    unpack_split(in, len, seed, split);
    if (!(split == whole))
        fail("a split of the stream changed the messages");

    midi_pack pk;
    midi_pack_init(&pk);
    int packed_len = 0;
    for (int k = 0; k < whole.count; ++k) {
        const midi_pack_part part =
            midi_pack_apply(&pk, whole.message(k), static_cast<size_t>(whole.length_of(k)));
        for (size_t j = 0; j < part.size; ++j)
            packed[packed_len++] = part.bytes[j];
    }
    midi_unpack_start(&buf, storage, framing_test::capacity);
    repacked.reset();
    midi_unpack_buf(&buf, packed, packed_len, repacked);
    if (!(repacked == whole))
        fail("unpacking the packed messages did not give them back");
    return 0;
}
