// Two threads hand records through one ring with the ring helpers: every
// record arrives whole and in order, also when records wrap around the end,
// and a record goes in whole or not at all.
#include "ring_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

struct record {
    uint32_t seq;
    uint32_t check;
    char pad[5]; // 13 bytes, so records keep crossing the ring's end
};

TEST(ring_io, records_cross_between_threads_whole_and_in_order)
{
    constexpr uint32_t count = 200000;
    jack_ringbuffer_t* rb = jack_ringbuffer_create(256);
    ASSERT_NE(rb, nullptr);

    std::thread writer([rb] {
        for (uint32_t i = 0; i < count;) {
            if (ring_write_space(rb) < sizeof(record)) {
                std::this_thread::yield();
                continue;
            }
            record r{i, i * 2654435761u, {}};
            ASSERT_TRUE(ring_write_record(rb, &r, sizeof r));
            ++i;
        }
    });

    uint32_t expected = 0;
    while (expected < count) {
        if (ring_read_space(rb) < sizeof(record)) {
            std::this_thread::yield();
            continue;
        }
        record r;
        ASSERT_EQ(ring_read(rb, &r, sizeof r), sizeof r);
        ASSERT_EQ(r.seq, expected);
        ASSERT_EQ(r.check, expected * 2654435761u);
        ++expected;
    }
    writer.join();
    EXPECT_EQ(ring_read_space(rb), 0u);
    jack_ringbuffer_free(rb);
}

TEST(ring_io, vectors_and_skip_hand_over_bytes_in_place)
{
    jack_ringbuffer_t* rb = jack_ringbuffer_create(16);
    char fill[12] = {};
    ASSERT_TRUE(ring_write_record(rb, fill, sizeof fill));
    ASSERT_EQ(ring_skip(rb, sizeof fill), sizeof fill);

    // Free space now wraps: 4 bytes at the end, the rest at the start.
    jack_ringbuffer_data_t vec[2];
    ring_write_vector(rb, vec);
    ASSERT_EQ(vec[0].len + vec[1].len, 15u);
    const char text[] = "0123456789";
    size_t first = vec[0].len < 10 ? vec[0].len : 10;
    memcpy(vec[0].buf, text, first);
    memcpy(vec[1].buf, text + first, 10 - first);
    ring_commit(rb, 10);

    char out[11] = {};
    EXPECT_EQ(ring_peek(rb, out, 10), 10u);
    EXPECT_STREQ(out, "0123456789");
    EXPECT_EQ(ring_skip(rb, 100), 10u);
    EXPECT_EQ(ring_read_space(rb), 0u);
    jack_ringbuffer_free(rb);
}

// A record that does not fit leaves the ring as it was; a record in two
// parts comes out as the two parts in order, also across the ring's end.
TEST(ring_io, a_record_goes_in_whole_or_not_at_all)
{
    jack_ringbuffer_t* rb = jack_ringbuffer_create(16); // 15 bytes of room
    const char head[4] = {'h', 'e', 'a', 'd'};
    const char body[7] = {'0', '1', '2', '3', '4', '5', '6'};
    ASSERT_TRUE(ring_write_record(rb, body, sizeof body));
    EXPECT_FALSE(ring_write_record(rb, head, sizeof head, body, sizeof body));
    EXPECT_EQ(ring_read_space(rb), sizeof body);

    char out[sizeof head + sizeof body] = {};
    ASSERT_EQ(ring_read(rb, out, sizeof body), sizeof body);
    // Room again, with the free space now wrapping inside the body.
    ASSERT_TRUE(ring_write_record(rb, head, sizeof head, body, sizeof body));
    EXPECT_EQ(ring_read_space(rb), sizeof out);
    ASSERT_EQ(ring_read(rb, out, sizeof out), sizeof out);
    EXPECT_EQ(std::string(out, sizeof out), "head0123456");
    jack_ringbuffer_free(rb);
}

} // namespace
