// The raw-MIDI backend object: its constructor, its two streams, and the
// lifecycle operations that start and stop its scan thread and its two MIDI
// I/O threads. Runs on the host's main thread; read and write run on the
// JACK process thread.
#include "raw_records.h"

#include <jack/thread.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bytelane_internal {
namespace {

// Any byte ends a thread's poll; the thread then finds running at 0.
constexpr unsigned char stop_byte = 0x71;
constexpr int midi_thread_priority = 80;
constexpr int scan_thread_priority = 0;

// Wakes a MIDI thread or the scan thread, which then finds running at 0.
// Write failures are ignored. A MIDI thread's wake pipe is non-blocking, and
// when it is full its reader is woken already. The scan thread's pipe is
// blocking, but it gets one byte a stop, which the scan thread reads as it
// wakes: it never fills, so the write never waits.
void write_stop_byte(int fd)
{
    (void)!write(fd, &stop_byte, 1);
}

int stream_init(raw_stream* stream, bytelane* owner, const char* name)
{
    stream->owner = owner;
    stream->name = name;
    stream->bounds = estimate_unbounded;
    if (pipe(stream->wake_fds) != 0) {
        const int err = errno;
        stream->wake_fds[0] = -1;
        std::fprintf(stderr, "pipe() in stream_init(%s) failed: %s\n", name, std::strerror(err));
        return -err;
    }
    // The process thread writes a wake byte into this pipe in every cycle
    // that has something new for the MIDI thread.
    // The write end is non-blocking so that a MIDI thread that has ended, or
    // fallen far behind, can never stall the process thread on a full pipe.
    // The price is that bytelane_stop's stop byte may find the pipe full and
    // be dropped, which is harmless: a full pipe wakes its reader anyway.
    (void)fcntl(stream->wake_fds[1], F_SETFL, fcntl(stream->wake_fds[1], F_GETFL) | O_NONBLOCK);

    const size_t ring_bytes = max_side_ports * sizeof(raw_port*);
    stream->jack_side.new_ports = jack_ringbuffer_create(ring_bytes);
    stream->midi_side.new_ports = jack_ringbuffer_create(ring_bytes);
    if (!stream->jack_side.new_ports || !stream->midi_side.new_ports)
        return -ENOMEM;
    return 0;
}

void stream_close(raw_stream* stream)
{
    if (stream->wake_fds[0] != -1) {
        close(stream->wake_fds[0]);
        close(stream->wake_fds[1]);
    }
    if (stream->jack_side.new_ports)
        jack_ringbuffer_free(stream->jack_side.new_ports);
    if (stream->midi_side.new_ports)
        jack_ringbuffer_free(stream->midi_side.new_ports);
}

// Also run by every lifecycle operation.
bytelane* self_of(midi_backend* backend) PF_PROCESS_THREAD
{
    return reinterpret_cast<bytelane*>(backend);
}

int bytelane_attach(midi_backend*)
{
    return 0;
}

int bytelane_start(midi_backend* backend)
{
    bytelane* self = self_of(backend);
    if (running_load(self))
        return -EALREADY;
    // Set before any thread exists, so that the new threads find it set.
    running_store(self, 1);

    raw_stream* in = &self->streams[0];
    raw_stream* out = &self->streams[1];
    int err = jack_client_create_thread(self->client, &in->thread, midi_thread_priority,
                                        jack_is_realtime(self->client), midi_thread, in);
    if (err != 0) {
        running_store(self, 0);
        return err;
    }
    err = jack_client_create_thread(self->client, &out->thread, midi_thread_priority,
                                    jack_is_realtime(self->client), midi_thread, out);
    if (err != 0) {
        running_store(self, 0);
        write_stop_byte(in->wake_fds[1]);
        pthread_join(in->thread, nullptr);
        return err;
    }
    err = jack_client_create_thread(self->client, &self->thread, scan_thread_priority, 0,
                                    scan_thread, self);
    if (err != 0) {
        running_store(self, 0);
        write_stop_byte(in->wake_fds[1]);
        write_stop_byte(out->wake_fds[1]);
        pthread_join(in->thread, nullptr);
        pthread_join(out->thread, nullptr);
        return err;
    }
    return 0;
}

int bytelane_stop(midi_backend* backend)
{
    bytelane* self = self_of(backend);
    if (!running_load(self))
        return -EALREADY;
    running_store(self, 0);
    write_stop_byte(self->streams[0].wake_fds[1]);
    write_stop_byte(self->streams[1].wake_fds[1]);
    write_stop_byte(self->wake_fds[1]);
    pthread_join(self->streams[0].thread, nullptr);
    pthread_join(self->streams[1].thread, nullptr);
    pthread_join(self->thread, nullptr);
    return 0;
}

int bytelane_detach(midi_backend* backend)
{
    bytelane* self = self_of(backend);
    (void)bytelane_stop(backend);
    self->aliases.left_to_client_close = self->ops.ports_go_with_client;
    // Every thread has ended, so every port may go, whatever its state.
    while (self->port_list) {
        port_state_store(self->port_list, PORT_REMOVED_FROM_JACK);
        scan_port_del(self, &self->port_list);
    }
    port_alias_settle(&self->aliases, self->client);
    // The host destroys the backend right after detach, but the hand-over
    // rings and arrays would still name the freed ports; they are emptied
    // so that a later start could only ever find ports that exist.
    for (raw_stream& stream : self->streams)
        for (stream_side* side : {&stream.jack_side, &stream.midi_side}) {
            jack_ringbuffer_reset(side->new_ports);
            side->count = 0;
        }
    return 0;
}

void bytelane_delete(midi_backend* backend)
{
    bytelane* self = self_of(backend);
    bytelane_detach(backend);
    stream_close(&self->streams[1]);
    stream_close(&self->streams[0]);
    close(self->wake_fds[0]);
    close(self->wake_fds[1]);
    std::free(self);
}

int bytelane_read(midi_backend* backend, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    jack_process(&self_of(backend)->streams[0], nframes);
    return 0;
}

int bytelane_write(midi_backend* backend, jack_nframes_t nframes) PF_PROCESS_THREAD
{
    jack_process(&self_of(backend)->streams[1], nframes);
    return 0;
}

midi_backend* new_backend(jack_client_t* client, const port_filter* filter)
{
    auto* self = static_cast<bytelane*>(std::calloc(1, sizeof(bytelane)));
    if (!self)
        return nullptr;
    self->client = client;
    self->filter = filter;
    quiet_alsa_library();
    if (pipe(self->wake_fds) != 0) {
        // The line names a function that is not this one: a fixed text
        // that scripts may rely on, kept exactly as it is.
        std::fprintf(stderr, "pipe() in tidegate_new failed: %s\n", std::strerror(errno));
        std::free(self);
        return nullptr;
    }

    raw_stream* in = &self->streams[0];
    if (stream_init(in, self, "in") != 0) {
        stream_close(in);
        close(self->wake_fds[1]);
        close(self->wake_fds[0]);
        std::free(self);
        return nullptr;
    }
    in->poll_events = POLLIN;
    in->port_bytes = sizeof(input_port);
    in->init_hook = input_port_init;
    in->close_hook = input_port_close;
    in->jack_hook = do_jack_input;
    in->midi_hook = do_midi_input;

    raw_stream* out = &self->streams[1];
    if (stream_init(out, self, "out") != 0) {
        stream_close(out);
        stream_close(in);
        close(self->wake_fds[1]);
        close(self->wake_fds[0]);
        std::free(self);
        return nullptr;
    }
    out->poll_events = POLLOUT;
    out->port_bytes = sizeof(output_port);
    out->init_hook = output_port_init;
    out->close_hook = output_port_close;
    out->jack_hook = do_jack_output;
    out->midi_hook = do_midi_output;
    out->midi_first = serve_due_output;

    self->ops.destroy = bytelane_delete;
    self->ops.attach = bytelane_attach;
    self->ops.detach = bytelane_detach;
    self->ops.start = bytelane_start;
    self->ops.stop = bytelane_stop;
    self->ops.read = bytelane_read;
    self->ops.write = bytelane_write;
    return &self->ops;
}

} // namespace
} // namespace bytelane_internal

midi_backend* bytelane_new(jack_client_t* client, const port_filter* filter)
{
    return bytelane_internal::new_backend(client, filter);
}
