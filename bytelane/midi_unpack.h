// Byte-stream unpacker: turns the MIDI 1.0 bytes read from a raw device, split
// across reads in any way, into complete messages that each carry their status
// byte. Runs on the JACK process thread, one record per capture port.
#pragma once

#include <cassert>

#include "thread_roles.h"

// Message length by the high nibble of a channel status, indexed by
// (status - 0x80) >> 4. Only the first seven entries are ever used.
inline constexpr int midi_voice_len[8] = {3, 3, 3, 3, 2, 2, 3, 1};

// Message length of the system common statuses, indexed by status - 0xF0.
// 0 leaves the length open until an 0xF7 ends the message or the buffer
// fills. The entry for 0xF7 is never used: 0xF7 has a rule of its own.
inline constexpr int midi_system_len[8] = {0, 2, 3, 2, 0, 0, 1, 1};

// Between two bytes 0 <= pos < expect <= size holds, so a message always
// completes, and pos drops back, before pos can reach size. The owner gives
// the buffer; its size is the longest message put together, so a system
// exclusive message longer than that is dropped whole.
struct midi_unpack {
    int pos;      // bytes of the message being put together that stand in data
    int expect;   // pos at which that message is complete; size while open
    int size;     // capacity of data
    int skipping; // 1 from a cut-off system exclusive message up to its 0xF7
    // System exclusive messages dropped for their length; the owner reads
    // and resets it.
    unsigned dropped;
    unsigned char* data; // data[0] is the status byte when there is one
};

// Run by the scan thread as it sets up the port, before the process thread
// has it.
inline void midi_unpack_start(midi_unpack* buf, unsigned char* data, int size)
{
    assert(size >= 3 && "size >= 3");
    buf->data = data;
    buf->size = size;
    buf->pos = 0;
    buf->expect = size;
    buf->skipping = 0;
    buf->dropped = 0;
}

// Drops any message that was partly put together, and running status with it.
inline void midi_unpack_clear(midi_unpack* buf) PF_PROCESS_THREAD
{
    buf->pos = 0;
    buf->expect = buf->size;
    buf->skipping = 0;
}

// Consumes bytes in order and calls emit(bytes, length) once for every
// message that completes, in the order in which they complete; a real-time
// byte goes out the moment it is read. Emit returns false when it cannot take
// the message now (its JACK buffer is full): the unpacker then stops in front
// of the byte that completed it, with its state as it was before that byte,
// so that the same bytes fed again later give the same message, whole. The
// result is the number of bytes consumed, len unless emit refused. The state
// carries over from call to call, so a message may span any number of calls.
// The bytes handed to emit are valid only during that call: they point into
// the input, into data, or into a 3-byte temporary. Emit is a template
// parameter so that the call inlines and nothing is allocated; it must itself
// be real-time safe.
template <typename Emit>
inline int midi_unpack_some(midi_unpack* buf, const unsigned char* bytes, int len,
                            Emit&& emit) PF_PROCESS_THREAD
{
    int i = 0;
    for (; i < len; ++i) {
        const unsigned char byte = bytes[i];
        if (byte >= 0xF8) {
            // System real-time may stand anywhere, even between the data bytes
            // of another message, so it leaves the state alone.
            if (!emit(bytes + i, 1))
                return i;
            continue;
        }
        // A byte writes data[0] (a status) or data[pos] (past what is
        // collected), so these four are all that a refused message must
        // restore.
        const int was_pos = buf->pos;
        const int was_expect = buf->expect;
        const int was_skipping = buf->skipping;
        const unsigned char was_status = buf->data[0];
        if (byte < 0x80) {
            // The rest of a system exclusive message that was too long is
            // not collected: nothing of it may come out.
            if (buf->skipping)
                continue;
            assert(buf->pos < buf->size);
            buf->data[buf->pos++] = byte;
        } else if (byte < 0xF0) {
            assert(byte >= 0x80 && byte < 0xF0);
            buf->skipping = 0;
            buf->data[0] = byte;
            buf->pos = 1;
            buf->expect = midi_voice_len[(byte - 0x80) >> 4];
        } else if (byte == 0xF7) {
            if (buf->skipping) {
                // The end of a message that was dropped for its length goes
                // with it, so not even a lone 0xF7 of it comes out.
                buf->skipping = 0;
                continue;
            }
            if (buf->expect < buf->size) {
                // Only channel and system common messages have a fixed length.
                // An 0xF7 inside one of them must not be emitted as one of its
                // data bytes (a note-on with velocity 0xF7, and a running
                // status cut short for every message after it). Like any
                // status byte it drops the unfinished message and ends running
                // status; then it counts as an 0xF7 with nothing collected.
                buf->pos = 0;
                buf->expect = buf->size;
            }
            assert(buf->pos < buf->size);
            buf->data[buf->pos++] = byte;
            buf->expect = buf->pos;
        } else {
            assert(byte >= 0xF0 && byte < 0xF8);
            buf->skipping = 0;
            buf->data[0] = byte;
            buf->pos = 1;
            buf->expect = midi_system_len[byte - 0xF0];
            if (buf->expect == 0)
                buf->expect = buf->size;
        }

        if (buf->pos != buf->expect)
            continue;

        // Bytes collected without a status are dropped, and so is a system
        // exclusive message that filled the buffer without its end: it is
        // counted, and the rest of it up to its 0xF7 is skipped.
        const unsigned char status = buf->data[0];
        const bool sysex_cut = status == 0xF0 && buf->data[buf->pos - 1] != 0xF7;
        if (sysex_cut) {
            ++buf->dropped;
            buf->skipping = 1;
        }
        if (status >= 0x80 && !sysex_cut) {
            // A note-on with velocity 0 becomes a note-off with velocity 64
            // on every channel. The sequencer backend rewrites only the
            // first channel's (cuelane/seq_process.cpp, data_event); the two
            // rules differ on purpose, each being what its backend has
            // always delivered, and neither is to be made like the other.
            bool taken;
            if ((status & 0xF0) == 0x90 && buf->data[2] == 0) {
                const unsigned char note_off[3] = {
                    static_cast<unsigned char>(0x80 | (status & 0x0F)), buf->data[1], 0x40};
                taken = emit(note_off, 3);
            } else {
                taken = emit(buf->data, buf->pos);
            }
            if (!taken) {
                buf->pos = was_pos;
                buf->expect = was_expect;
                buf->skipping = was_skipping;
                buf->data[0] = was_status;
                return i;
            }
        }
        if (status >= 0x80 && status < 0xF0) {
            // Running status on input: the status stays in data[0] and the
            // next data bytes form the next message under it.
            buf->pos = 1;
        } else {
            buf->pos = 0;
            buf->expect = buf->size;
        }
    }
    assert(i==len);
    return i;
}

// As midi_unpack_some for an emit that takes every message: consumes exactly
// len bytes.
template <typename Emit>
inline void midi_unpack_buf(midi_unpack* buf, const unsigned char* bytes, int len,
                            Emit&& emit) PF_PROCESS_THREAD
{
    midi_unpack_some(buf, bytes, len, [&emit](const unsigned char* message, int size) PF_PROCESS_THREAD {
        emit(message, size);
        return true;
    });
}
