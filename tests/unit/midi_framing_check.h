// Test support for the byte-stream unpacker and packer: a fixed-size log that
// can stand as the unpacker's emit callback (it allocates nothing, so the
// real-time checks of the sanitizer builds hold inside midi_unpack_buf), and
// the rules that every emitted message must obey. Used by the module tests and
// the fuzz target, on the test's own thread.
#pragma once

#include <memory>
#include <vector>

#include "midi_unpack.h"

namespace framing_test {

using bytes = std::vector<unsigned char>;

// The unpacker's buffer in these tests: small, so that the limits of system
// exclusive are cheap to reach. The backend gives its ports a larger one.
constexpr int capacity = 1024;

// Every message the unpacker emitted, in order, back to back.
struct message_log {
    static constexpr int max_bytes = 1 << 17;
    static constexpr int max_messages = 1 << 16;

    unsigned char data[max_bytes];
    int end[max_messages];  // end[k]: one past the last byte of message k
    int count = 0;
    bool overflow = false;

    int used() const { return count == 0 ? 0 : end[count - 1]; }
    int begin_of(int k) const { return k == 0 ? 0 : end[k - 1]; }
    int length_of(int k) const { return end[k] - begin_of(k); }
    const unsigned char* message(int k) const { return data + begin_of(k); }

    void operator()(const unsigned char* m, int len) PF_PROCESS_THREAD
    {
        const int at = used();
        if (count == max_messages || len > max_bytes - at) {
            overflow = true;
            return;
        }
        for (int j = 0; j < len; ++j)
            data[at + j] = m[j];
        end[count++] = at + len;
    }

    void reset()
    {
        count = 0;
        overflow = false;
    }

    std::vector<bytes> messages() const
    {
        std::vector<bytes> out;
        for (int k = 0; k < count; ++k)
            out.emplace_back(message(k), message(k) + length_of(k));
        return out;
    }

    bool operator==(const message_log& other) const
    {
        if (count != other.count || overflow != other.overflow)
            return false;
        for (int k = 0; k < count; ++k)
            if (end[k] != other.end[k])
                return false;
        for (int j = 0, n = used(); j < n; ++j)
            if (data[j] != other.data[j])
                return false;
        return true;
    }
};

inline std::unique_ptr<message_log> new_log()
{
    return std::make_unique<message_log>();
}

// Feeds bytes to a fresh unpacker in chunks of the given lengths (the last
// chunk takes whatever is left) and returns what it emitted.
inline std::vector<bytes> unpack_in_chunks(const bytes& in, const std::vector<int>& chunks)
{
    unsigned char data[capacity];
    midi_unpack buf;
    midi_unpack_start(&buf, data, capacity);
    auto log = new_log();
    int at = 0;
    for (int n : chunks) {
        midi_unpack_buf(&buf, in.data() + at, n, *log);
        at += n;
    }
    midi_unpack_buf(&buf, in.data() + at, static_cast<int>(in.size()) - at, *log);
    return log->messages();
}

inline std::vector<bytes> unpack_all(const bytes& in)
{
    return unpack_in_chunks(in, {});
}

// Why message m of len bytes could never come out of a correct unpacker, or
// null when it obeys every rule.
inline const char* message_fault(const unsigned char* m, int len)
{
    if (len < 1)
        return "empty message";
    const unsigned char s = m[0];
    if (s < 0x80)
        return "message without a status byte";
    if (s >= 0xF8)
        return len == 1 ? nullptr : "real-time message longer than one byte";
    if (s == 0xF7)
        return len == 1 ? nullptr : "message led by 0xF7 longer than one byte";

    int data_end = len;  // bytes m[1] .. m[data_end-1] must be data bytes
    if (s < 0xF0) {
        if (len != midi_voice_len[(s - 0x80) >> 4])
            return "channel message of the wrong length";
        if ((s & 0xF0) == 0x90 && m[2] == 0)
            return "note-on with velocity 0 not turned into a note-off";
    } else if (s == 0xF0) {
        if (len > capacity)
            return "system exclusive longer than the buffer";
        if (len < 2 || m[len - 1] != 0xF7)
            return "system exclusive not closed by 0xF7";
        data_end = len - 1;
    } else if (s == 0xF4 || s == 0xF5) {
        // Open length: ended by 0xF7, or cut off when the buffer filled.
        if (len > capacity)
            return "undefined system common message longer than the buffer";
        if (m[len - 1] == 0xF7)
            data_end = len - 1;
        else if (len != capacity)
            return "undefined system common message neither ended nor full";
    } else if (len != midi_system_len[s - 0xF0]) {
        return "system common message of the wrong length";
    }
    for (int j = 1; j < data_end; ++j)
        if (m[j] >= 0x80)
            return "status byte inside a message";
    return nullptr;
}

// Checks everything that must hold for the messages unpacked from `in`,
// whatever the bytes: each message obeys message_fault, the real-time bytes of
// the input come out one by one in their order, and the log did not overflow.
// Returns null when all holds.
inline const char* stream_fault(const unsigned char* in, int len, const message_log& log)
{
    if (log.overflow)
        return "message log overflowed";
    int next_rt = 0;
    for (int k = 0; k < log.count; ++k) {
        const unsigned char* m = log.message(k);
        if (const char* why = message_fault(m, log.length_of(k)))
            return why;
        if (m[0] >= 0xF8) {
            while (next_rt < len && in[next_rt] < 0xF8)
                ++next_rt;
            if (next_rt == len || in[next_rt] != m[0])
                return "real-time byte out of order or not from the input";
            ++next_rt;
        }
    }
    while (next_rt < len && in[next_rt] < 0xF8)
        ++next_rt;
    if (next_rt != len)
        return "real-time byte of the input not emitted";
    return nullptr;
}

}  // namespace framing_test
