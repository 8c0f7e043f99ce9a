// Playback toward MIDI devices, paced to what a device's output buffer
// holds.
//
// The kernel's sequencer client of a sound card writes every event, when it
// is due, into the card's raw MIDI output buffer (4096 bytes) and silently
// cuts out whatever does not fit into the buffer's free space at that
// moment. A device on a MIDI 1.0 cable drains that buffer at 3125 bytes a
// second at most, so one SysEx longer than the buffer, or a few shorter
// ones in a row, would reach the device with a hole. Toward such a port
// the buffer is modelled as a leaky bucket: what this backend sent fills
// it, and it drains from then on at paced_bytes_per_s, a little below the
// cable's rate. A message goes out at its own time when the bucket has
// room for it then, which is always the case for ordinary traffic to an
// idle device; otherwise it waits on the queue until the bucket has drained
// enough. A SysEx that does not fit at once is sent as pieces of at most
// piece_bytes, each scheduled at the time the bucket has room for it. The
// bucket is filled only to paced_fill_bytes, half the device's buffer: the
// other half takes queue timer lateness, real-time bytes that pass a dump
// and bytes that other clients send to the same device, and it keeps what
// waits in the device's buffer short.
//
// The port's later messages go after the last piece, in order (the port's
// monotonic clamp, last_out_ns). Real-time bytes (clock, start, stop) go at
// their own time, between the pieces, as on a cable; the bucket counts them
// too, and the spare 125 bytes a second of the cable's rate carry them. The
// device's buffer is first in, first out: on a cable a real-time byte
// still waits behind what the buffer holds, at most paced_fill_bytes, 0.65 s;
// a USB device empties it at once.
//
// What a dump costs: the first paced_fill_bytes go at once, the rest at
// paced_bytes_per_s. A 30720-byte dump is written into the device's buffer
// over 9.6 s, against 9.8 s for the same bytes on a MIDI cable; a USB
// device, which could take it in a fraction of a second, takes it in those
// 9.6 s too, and messages sent to the port meanwhile wait behind it.
//
// Pieces scheduled ahead wait in the client's output pool, or in the
// library's output buffer while the pool is full (the pool is as large as
// that buffer, see size_buffers). A SysEx goes out only if the library's
// buffer takes all its pieces now; otherwise it is dropped whole, with the
// usual line, and never cut. When the port goes away, the pieces still
// waiting are taken off the queue, so that a device plugged in again under
// the same address never gets the tail of a dump without its head.
#include "cuelane_internal.h"
#include "seq_rt_calls.h"

namespace cuelane_internal {

namespace {

constexpr int64_t paced_fill_bytes = 2048;
constexpr int64_t paced_bytes_per_s = 3000;
// 18 cells of the pool's 28 bytes each, and one for the event.
constexpr size_t piece_bytes = 504;
// Longer than any modelled fill takes to drain: the bucket is empty.
constexpr int64_t drained_ns = 60 * ns_per_second;

// The modelled fill at time t; at level_ns for a time before it.
int64_t level_at(const playback_pace& pace, int64_t t) PF_PROCESS_THREAD
{
    int64_t gone_ns = t - pace.level_ns;
    if (gone_ns <= 0)
        return pace.level;
    if (gone_ns >= drained_ns)
        return 0;
    int64_t drained = gone_ns * paced_bytes_per_s / ns_per_second;
    return drained >= pace.level ? 0 : pace.level - drained;
}

// The earliest time from from on at which n bytes (at most
// paced_fill_bytes) fit into the bucket; they are put in at that time.
int64_t fit(playback_pace* pace, int64_t from, int64_t n) PF_PROCESS_THREAD
{
    int64_t at = from > pace->level_ns ? from : pace->level_ns;
    int64_t level = level_at(*pace, at);
    if (level + n > paced_fill_bytes) {
        // Still above 0 until then, so it drains at the full rate.
        int64_t excess = level + n - paced_fill_bytes;
        at += (excess * ns_per_second + paced_bytes_per_s - 1) / paced_bytes_per_s;
        level = paced_fill_bytes - n;
    }
    pace->level = level + n;
    pace->level_ns = at;
    return at;
}

// A SysEx that does not fit at once: its pieces, each when the bucket has
// room, from from on; false when the library's buffer cannot take them all.
bool send_pieces(cuelane* self, seq_port* port, snd_seq_event_t* ev, const unsigned char* bytes,
                 size_t size, int64_t from) PF_PROCESS_THREAD
{
    const size_t pieces = (size + piece_bytes - 1) / piece_bytes;
    if (seq_rt::output_room(self->seq) < size + pieces * sizeof(snd_seq_event_t))
        return false;
    int64_t at = from;
    for (size_t done = 0; done < size;) {
        const size_t len = size - done < piece_bytes ? size - done : piece_bytes;
        ev->data.ext.len = static_cast<unsigned int>(len);
        ev->data.ext.ptr = const_cast<unsigned char*>(bytes + done);
        at = fit(&port->pace, at, static_cast<int64_t>(len));
        output_at(self, ev, at);
        done += len;
    }
    port->last_out_ns = at;
    return true;
}

} // namespace

// Ports of the kernel's clients of sound cards (and of any client that
// says its port is hardware) lead to a device's buffer; a sequencer
// application's port takes each event whole and is not paced.
bool paced_port(const snd_seq_port_info_t* info)
{
    return (snd_seq_port_info_get_type(info) & SND_SEQ_PORT_TYPE_HARDWARE) != 0;
}

void send_paced(cuelane* self, seq_port* port, snd_seq_event_t* ev, const unsigned char* bytes, size_t size,
                int64_t candidate) PF_PROCESS_THREAD
{
    playback_pace& pace = port->pace;
    if (size == 1 && bytes[0] >= 0xF8 && candidate < port->last_out_ns) {
        // A real-time byte while earlier messages wait: it goes between
        // them, at its own time, after the port's previous real-time byte.
        const int64_t at = candidate > pace.rt_ns ? candidate : pace.rt_ns;
        pace.rt_ns = at;
        pace.level += 1;
        if (output_at(self, ev, at) < 0)
            count_refused(self, port);
        return;
    }
    const int64_t from = candidate > port->last_out_ns ? candidate : port->last_out_ns;
    const bool sysex = ev->type == SND_SEQ_EVENT_SYSEX;
    const auto n = static_cast<int64_t>(size);
    if (sysex && (n > paced_fill_bytes || level_at(pace, from) + n > paced_fill_bytes)) {
        if (!send_pieces(self, port, ev, bytes, size, from))
            report_drop(self, port, size);
        return;
    }
    port->last_out_ns = fit(&pace, from, n);
    if (size == 1 && bytes[0] >= 0xF8)
        pace.rt_ns = port->last_out_ns;
    if (output_at(self, ev, port->last_out_ns) < 0) {
        if (sysex)
            report_drop(self, port, size);
        else
            count_refused(self, port);
    }
}

void forget_paced(cuelane* self, seq_port* port, const process_info* info) PF_PROCESS_THREAD
{
    if (!port->pace.on)
        return;
    port->pace.on = false;
    if (port->pace.level_ns > info->seq_now_ns)
        seq_rt::remove_output_to(self->seq, self->queue, port->addr);
}

} // namespace cuelane_internal
