// Two threads hand records through one ring with the ring helpers: every
// record arrives whole and in order, also when records wrap around the end.
#include "ring_io.h"

#include <gtest/gtest.h>

#include <cstdint>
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
            ASSERT_EQ(ring_write(rb, &r, sizeof r), sizeof r);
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
    ASSERT_EQ(ring_write(rb, fill, sizeof fill), sizeof fill);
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

} // namespace
