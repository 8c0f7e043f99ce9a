// The JACK library calls that real-time code may make, re-declared
// nonblocking so that clang's -Wfunction-effects accepts them. Each is known
// not to block: the JACK buffer, MIDI event, clock and ring buffer calls work
// on memory that the server or the ring already owns. Include this after the
// library headers, in every file whose PF_PROCESS_THREAD or PF_ANY_THREAD
// functions call the JACK library.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
extern "C" {
void* jack_port_get_buffer(jack_port_t*, jack_nframes_t) [[clang::nonblocking]];
jack_nframes_t jack_last_frame_time(const jack_client_t*) [[clang::nonblocking]];
jack_nframes_t jack_frame_time(const jack_client_t*) [[clang::nonblocking]];
jack_time_t jack_get_time(void) [[clang::nonblocking]];
jack_nframes_t jack_get_sample_rate(jack_client_t*) [[clang::nonblocking]];
uint32_t jack_midi_get_event_count(void*) [[clang::nonblocking]];
int jack_midi_event_get(jack_midi_event_t*, void*, uint32_t) [[clang::nonblocking]];
void jack_midi_clear_buffer(void*) [[clang::nonblocking]];
size_t jack_midi_max_event_size(void*) [[clang::nonblocking]];
jack_midi_data_t* jack_midi_event_reserve(void*, jack_nframes_t, size_t) [[clang::nonblocking]];
int jack_midi_event_write(void*, jack_nframes_t, const jack_midi_data_t*, size_t) [[clang::nonblocking]];
size_t jack_ringbuffer_read_space(const jack_ringbuffer_t*) [[clang::nonblocking]];
size_t jack_ringbuffer_write_space(const jack_ringbuffer_t*) [[clang::nonblocking]];
size_t jack_ringbuffer_read(jack_ringbuffer_t*, char*, size_t) [[clang::nonblocking]];
size_t jack_ringbuffer_write(jack_ringbuffer_t*, const char*, size_t) [[clang::nonblocking]];
size_t jack_ringbuffer_peek(jack_ringbuffer_t*, char*, size_t) [[clang::nonblocking]];
void jack_ringbuffer_read_advance(jack_ringbuffer_t*, size_t) [[clang::nonblocking]];
void jack_ringbuffer_write_advance(jack_ringbuffer_t*, size_t) [[clang::nonblocking]];
void jack_ringbuffer_get_read_vector(const jack_ringbuffer_t*, jack_ringbuffer_data_t*) [[clang::nonblocking]];
void jack_ringbuffer_get_write_vector(const jack_ringbuffer_t*, jack_ringbuffer_data_t*) [[clang::nonblocking]];
}
#endif
#endif
