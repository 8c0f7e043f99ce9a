// Byte-stream packer: applies running status to the messages queued for a raw
// device, leaving out a channel status byte equal to the one sent last. Runs on
// the JACK process thread, one record per playback port.
#pragma once

#include <cstddef>

#include "midi_backend.h"

struct midi_pack {
    // The channel status (0x80 to 0xEF) the byte stream to the device runs
    // under, or 0 when none applies.
    int running_status;
};

// The part of a message to send: the whole message, or all but its status.
struct midi_pack_part {
    const unsigned char* bytes;
    size_t size;
};

inline void midi_pack_init(midi_pack* pk) PF_REALTIME
{
    pk->running_status = 0;
}

// Run only for a message that will really be queued, so that running_status
// always describes the bytes that reach the device. Running status holds from
// message to message however much time lies between them. Only the first byte
// is looked at. An empty message is handed back empty with the state left
// alone: there is no byte to send and nothing that could change the stream.
inline midi_pack_part midi_pack_apply(midi_pack* pk, const unsigned char* bytes,
                                      size_t size) PF_REALTIME
{
    if (size == 0)
        return {bytes, 0};
    const unsigned char b = bytes[0];
    if (b >= 0x80 && b < 0xF0) {
        if (b == pk->running_status)
            return {bytes + 1, size - 1};
        pk->running_status = b;
    } else if (b < 0xF8) {
        // A data byte, system exclusive or system common ends running status
        // at the device; real-time bytes leave it as it is.
        pk->running_status = 0;
    }
    return {bytes, size};
}
