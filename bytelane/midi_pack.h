// Byte-stream packer: applies running status to the messages queued for a raw
// device, leaving out a channel status byte equal to the one sent last. Runs on
// the JACK process thread, one record per playback port.
#pragma once

#include <cstddef>

#include "thread_roles.h"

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

// Run by the scan thread as it sets up the port, before the process thread
// has it.
inline void midi_pack_init(midi_pack* pk)
{
    pk->running_status = 0;
}

// Run only for a message that will really be queued, so that running_status
// always describes the bytes that reach the device. Running status holds from
// message to message however much time lies between them. An empty message is
// handed back empty with the state left alone: there is no byte to send and
// nothing that could change the stream.
//
// Only a message that is exactly one whole channel message may run under
// running status or set it. A JACK event is not bound to hold one message: a
// cut-off one (0x90 0x3C) left its status waiting at the device for data
// bytes, so the next note-on sent without its status would be read as that
// message's missing data; one that holds more than one message may change the
// device's status in its middle. Anything else but a lone real-time byte, which
// leaves the stream as it was, ends running status and goes out whole.
inline midi_pack_part midi_pack_apply(midi_pack* pk, const unsigned char* bytes,
                                      size_t size) PF_PROCESS_THREAD
{
    if (size == 0)
        return {bytes, 0};
    const unsigned char b = bytes[0];
    if (b >= 0xF8 && size == 1)
        return {bytes, size};
    bool whole_channel_message = b >= 0x80 && b < 0xF0 && size == ((b & 0xE0) == 0xC0 ? 2u : 3u);
    for (size_t i = 1; whole_channel_message && i < size; ++i)
        whole_channel_message = bytes[i] < 0x80;
    if (!whole_channel_message) {
        pk->running_status = 0;
        return {bytes, size};
    }
    if (b == pk->running_status)
        return {bytes + 1, size - 1};
    pk->running_status = b;
    return {bytes, size};
}
