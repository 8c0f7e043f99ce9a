// The rule that every message crossing between JACK and the sequencer obeys,
// for the fuzz targets of the sequencer backend: one whole MIDI message of a
// status that ALSA's MIDI event coder has an event for, with the length its
// status implies, or a SysEx closed by 0xF7 with only data bytes between.
#pragma once

#include <vector>

namespace midi_message {

// Why the bytes are not one such message, or null.
inline const char* fault(const std::vector<unsigned char>& m)
{
    static constexpr int voice_len[7] = {3, 3, 3, 3, 2, 2, 3};
    static constexpr int system_len[16] = {0, 2, 3, 2, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1};
    if (m.empty())
        return "event without bytes";
    const unsigned char s = m[0];
    size_t data_end = m.size();
    if (s < 0x80)
        return "message without a status byte";
    if (s < 0xF0) {
        if (m.size() != static_cast<size_t>(voice_len[(s - 0x80) >> 4]))
            return "channel message of the wrong length";
    } else if (s == 0xF0) {
        if (m.size() < 2 || m.back() != 0xF7)
            return "system exclusive not closed by 0xF7";
        data_end = m.size() - 1;
    } else if (system_len[s - 0xF0] == 0 || m.size() != static_cast<size_t>(system_len[s - 0xF0])) {
        return "system message of a status the coder has no event for, or of the wrong length";
    }
    for (size_t j = 1; j < data_end; ++j)
        if (m[j] >= 0x80)
            return "status byte inside a message";
    return nullptr;
}

} // namespace midi_message
