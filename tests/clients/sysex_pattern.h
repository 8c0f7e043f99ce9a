// The SysEx messages that the system tests send through the bridge, and a
// digest to compare what came out with what went in: a test client makes a
// SysEx of any size from its size alone, and every client prints sizes and
// digests in the same form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace sysex_pattern {

// 0xF0, size - 2 data bytes that depend on their place and on the size,
// 0xF7.
inline std::vector<unsigned char> make(size_t size)
{
    std::vector<unsigned char> m(size < 2 ? 2 : size);
    m.front() = 0xF0;
    for (size_t i = 1; i + 1 < m.size(); ++i)
        m[i] = static_cast<unsigned char>((i * 7 + m.size()) & 0x7F);
    m.back() = 0xF7;
    return m;
}

// FNV-1a over the bytes.
inline uint32_t digest(const unsigned char* bytes, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

// "size=N digest=XXXXXXXX"
inline void print(FILE* f, const unsigned char* bytes, size_t n)
{
    std::fprintf(f, "size=%zu digest=%08x", n, digest(bytes, n));
}

} // namespace sysex_pattern
