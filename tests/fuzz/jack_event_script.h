// Turns a fuzzer's input into JACK process cycles for the backends' JACK
// input ports: which events each port's buffer holds in every cycle (any size
// including 0, any bytes, times that never decrease within a port's buffer),
// how the cycles follow each other, and the clock and device conditions
// around them. Shared by the fuzz targets of both backends, run on libFuzzer's
// one thread.
//
// Input: one byte of set-up (ports 1 + bits 0-1, period from bits 2-3), four
// bytes of the first cycle's start frame (little endian, so that the frame
// counter's wrap is reachable), then operations until the input ends:
//   00-DF  an event for port op & 3: a byte that advances the port's time in
//          this cycle (kept inside the cycle), a size byte (FF: two more
//          bytes, little endian, at most max_event), then the event's bytes
//   E0-EF  the cycle ends; op & 15 more periods pass before the next one
//          (missed cycles); one byte places the snapshot frame from 0 to 4
//          periods after the cycle start; one byte places the raw MIDI
//          thread's passes from 1 to 3 periods after it
//   F0-F7  the sequencer queue's clock jumps by a signed byte times 50 us
//   F8-FF  port op & 3's device takes this many more bytes (FF: no limit)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jack_event_script {

constexpr int max_ports = 4;
constexpr size_t max_event = 2048;

struct event {
    uint32_t time;
    std::vector<unsigned char> bytes;
};

struct cycle {
    std::vector<event> events[max_ports];
    uint32_t skipped = 0;      // periods missed after this cycle
    uint32_t snapshot_at = 0;  // frame_now - cycle_start
    uint32_t passes_at = 0;    // raw MIDI thread passes: frames after cycle_start
    int64_t clock_jump_ns = 0; // applied before this cycle
    int room[max_ports];       // device room set before this cycle; -2: unchanged, -1: unlimited
};

struct script {
    int ports = 1;
    uint32_t nframes = 256;
    uint32_t first_start = 0;
    std::vector<cycle> cycles;
};

inline script parse(const uint8_t* data, size_t size)
{
    script s;
    size_t at = 0;
    auto next = [&](uint8_t fallback = 0) -> uint8_t { return at < size ? data[at++] : fallback; };
    const uint8_t setup = next();
    s.ports = 1 + (setup & 3);
    static constexpr uint32_t periods[4] = {64, 256, 1024, 4096};
    s.nframes = periods[(setup >> 2) & 3];
    for (int k = 0; k < 4; ++k)
        s.first_start |= static_cast<uint32_t>(next()) << (8 * k);

    auto fresh = [&] {
        cycle c;
        for (int& r : c.room)
            r = -2;
        return c;
    };
    cycle c = fresh();
    uint32_t last_time[max_ports] = {};
    bool open = false; // the cycle being built has operations in it
    while (at < size) {
        const uint8_t op = next();
        open = true;
        if (op < 0xE0) {
            const int port = (op & 3) % s.ports;
            uint32_t t = last_time[port] + next();
            if (t > s.nframes - 1)
                t = s.nframes - 1;
            last_time[port] = t;
            size_t n = next();
            if (n == 0xFF) {
                n = next();
                n |= static_cast<size_t>(next()) << 8;
                if (n > max_event)
                    n = max_event;
            }
            if (n > size - at)
                n = size - at;
            c.events[port].push_back({t, std::vector<unsigned char>(data + at, data + at + n)});
            at += n;
        } else if (op < 0xF0) {
            c.skipped = op & 15;
            c.snapshot_at = next() * 4 * s.nframes / 256;
            c.passes_at = s.nframes + next() * 2 * s.nframes / 256;
            s.cycles.push_back(std::move(c));
            c = fresh();
            for (uint32_t& t : last_time)
                t = 0;
            open = false;
        } else if (op < 0xF8) {
            c.clock_jump_ns += static_cast<int8_t>(next()) * int64_t{50000};
        } else {
            const uint8_t room = next();
            c.room[(op & 3) % s.ports] = room == 0xFF ? -1 : room;
        }
    }
    if (open) {
        c.passes_at = s.nframes;
        s.cycles.push_back(std::move(c));
    }
    return s;
}

} // namespace jack_event_script
