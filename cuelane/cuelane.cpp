// The sequencer backend object and its lifecycle: construction, the own
// sequencer client, port and queue, start and stop of the port thread, and
// teardown. Runs on the main thread.
#include "cuelane_internal.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <unistd.h>

using namespace cuelane_internal;

namespace {

constexpr unsigned int own_port_caps =
    SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT;
static_assert(own_port_caps == 131);

// Scheduled events leave the queue on its timer's ticks, 1000 per second by
// default, so playback could come out up to a millisecond late.
constexpr unsigned int queue_timer_hz = 10000;
// The kernel's default input pool of 200 events loses a whole burst. 2000
// is the most it lets a client have (SNDRV_SEQ_MAX_CLIENT_EVENTS, for both
// pools): a larger request is ignored without an error, and the pool stays
// as it was.
constexpr int client_pool_events = 2000;
constexpr size_t cell_bytes = sizeof(snd_seq_event_t);

void stream_init(cuelane* self, int index)
{
    seq_stream& stream = self->streams[index];
    stream.new_ports = jack_ringbuffer_create(new_ports_bytes);
    snd_midi_event_new(coder_bytes, &stream.coder);
    // Every decoded message with its status byte, so that each message of
    // an event that decodes to several stands alone.
    if (stream.coder && index == capture)
        snd_midi_event_no_status(stream.coder, 1);
}

void stream_close(cuelane* self, int index)
{
    seq_stream& stream = self->streams[index];
    if (stream.coder)
        snd_midi_event_free(stream.coder);
    stream.coder = nullptr;
    if (stream.new_ports)
        jack_ringbuffer_free(stream.new_ports);
    stream.new_ports = nullptr;
}

// Matches the library's buffers to the client's pools. The kernel keeps a
// variable-length event (a SysEx) in pool cells of one event's size each,
// and hands a read only whole events: an event that the input pool admits
// but the library's input buffer cannot hold would make every read fail
// with -EAGAIN, and nothing behind it would ever be read again. So the input
// buffer holds the largest event the input pool admits; if it cannot be
// made that large, the pool is made as small as the buffer allows. On the
// way out, an event larger than the output buffer is refused by the library
// and one larger than the output pool by the kernel, which would leave it
// at the head of the output buffer for good: max_out_bytes is the largest
// that both take.
void size_buffers(cuelane* self)
{
    snd_seq_client_pool_t* pool;
    snd_seq_client_pool_alloca(&pool);
    size_t in_cells = 200;
    size_t out_cells = 500;
    if (snd_seq_get_client_pool(self->seq, pool) == 0) {
        in_cells = snd_seq_client_pool_get_input_pool(pool);
        out_cells = snd_seq_client_pool_get_output_pool(pool);
    }
    if (snd_seq_set_input_buffer_size(self->seq, (in_cells + 1) * cell_bytes) < 0) {
        size_t fits = snd_seq_get_input_buffer_size(self->seq) / cell_bytes;
        snd_seq_set_client_pool_input(self->seq, fits > 2 ? fits - 1 : 1);
    }
    if (snd_seq_set_output_buffer_size(self->seq, (out_cells + 1) * cell_bytes) < 0)
        out_cells = snd_seq_get_output_buffer_size(self->seq) / cell_bytes - 1;
    // An event takes one cell, its data one more for every cell's size or
    // part of it; the kernel refuses one that needs the whole pool.
    self->max_out_bytes = out_cells > 2 ? (out_cells - 2) * cell_bytes : 0;
}

// Asks the queue to tick at queue_timer_hz on the high-resolution timer. The
// kernel falls back to its system timer when that timer is missing; if it
// refuses the request altogether, the queue keeps its default timer.
void request_fine_queue_timer(cuelane* self)
{
    snd_seq_queue_timer_t* timer;
    snd_seq_queue_timer_alloca(&timer);
    if (snd_seq_get_queue_timer(self->seq, self->queue, timer) < 0)
        return;
    snd_timer_id_t* id;
    snd_timer_id_alloca(&id);
    snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
    snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
    snd_timer_id_set_card(id, -1);
    snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
    snd_timer_id_set_subdevice(id, 0);
    snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
    snd_seq_queue_timer_set_id(timer, id);
    snd_seq_queue_timer_set_resolution(timer, queue_timer_hz);
    snd_seq_set_queue_timer(self->seq, self->queue, timer);
}

// Ends the dumps that are being paced toward devices; the process thread
// stays out.
void cut_dumps(cuelane* self)
{
    for (auto& head : self->streams[playback].ports)
        for (seq_port* port = head.load(std::memory_order_acquire); port;
             port = port->next.load(std::memory_order_acquire))
            cut_paced(self, port);
}

int cuelane_attach(midi_backend* backend)
{
    cuelane* self = as_cuelane(backend);
    if (self->seq)
        return -EALREADY;
    int err = snd_seq_open(&self->seq, "hw", SND_SEQ_OPEN_DUPLEX, 0);
    if (err < 0) {
        std::fputs("failed to open alsa seq\n", stderr);
        self->seq = nullptr;
        return err;
    }
    snd_seq_set_client_name(self->seq, self->client_name);
    self->port_id = snd_seq_create_simple_port(self->seq, "port", own_port_caps,
                                               SND_SEQ_PORT_TYPE_APPLICATION);
    self->client_id = snd_seq_client_id(self->seq);
    // Larger pools than the kernel's defaults; where refused, the defaults
    // stay.
    snd_seq_set_client_pool_input(self->seq, client_pool_events);
    snd_seq_set_client_pool_output(self->seq, client_pool_events);
    size_buffers(self);
    // The kernel counts the input pool's refusals from when the pool was
    // made, now; losses are counted from here on.
    self->input_lost.store(0, std::memory_order_relaxed);
    self->input_refused_seen = input_refusals(self->client_id);
    self->queue = snd_seq_alloc_queue(self->seq);
    // The timer must be chosen before the queue starts.
    request_fine_queue_timer(self);
    // The start request waits in the output buffer until the first drain,
    // in the first cuelane_write of a running backend.
    snd_seq_control_queue(self->seq, self->queue, SND_SEQ_EVENT_START, 0, nullptr);
    snd_seq_nonblock(self->seq, 1);
    return 0;
}

int cuelane_start(midi_backend* backend)
{
    cuelane* self = as_cuelane(backend);
    if (!self->seq)
        return -EBADF;
    if (self->running.load(std::memory_order_acquire))
        return -EALREADY;
    snd_seq_connect_from(self->seq, self->port_id, SND_SEQ_CLIENT_SYSTEM,
                         SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    snd_seq_drop_input(self->seq);
    // The first start after attach comes before the JACK client is
    // activated, and takes the ports it finds into service for the first
    // cycle. A later start is the restart after freewheeling, made while the
    // client is active, when the process thread takes new ports only from
    // the rings: the port thread walks the sequencer instead, at once.
    bool walk_here = !self->walked;
    if (walk_here) {
        self->rescan.store(0, std::memory_order_relaxed);
        // The process thread stays out until the client is activated, so
        // this thread links the ports it made itself, and walks on where a
        // walk stopped at a full new_ports ring.
        bool walked_all;
        do {
            walked_all = add_existing_ports(self) && update_ports(self);
            add_ports(&self->streams[capture]);
            add_ports(&self->streams[playback]);
        } while (!walked_all);
        self->walked = true;
    } else {
        self->rescan.store(1, std::memory_order_relaxed);
    }
    // The process thread drops a SysEx that it was putting together when it
    // sees a new start: the pieces that come now belong to no message it
    // has.
    self->starts.fetch_add(1, std::memory_order_relaxed);
    self->running.store(1, std::memory_order_release);
    int err = pthread_create(&self->thread, nullptr, port_thread, self);
    if (err != 0) {
        self->running.store(0, std::memory_order_release);
        self->thread = pthread_t{};
        return -err;
    }
    if (!walk_here)
        sem_post(&self->port_wake);
    return 0;
}

int cuelane_stop(midi_backend* backend)
{
    cuelane* self = as_cuelane(backend);
    if (!self->running.load(std::memory_order_acquire))
        return -EALREADY;
    snd_seq_disconnect_from(self->seq, self->port_id, SND_SEQ_CLIENT_SYSTEM,
                            SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    self->running.store(0, std::memory_order_seq_cst);
    sem_post(&self->port_wake);
    pthread_join(self->thread, nullptr);
    self->thread = pthread_t{};
    // A cycle that began before running was cleared ends within a period.
    for (int i = 0; i < 1000 && self->in_write.load(std::memory_order_seq_cst); ++i)
        usleep(1000);
    cut_dumps(self);
    print_reports(self);
    report_input_lost(self);
    return 0;
}

int cuelane_detach(midi_backend* backend)
{
    cuelane* self = as_cuelane(backend);
    if (!self->seq)
        return -EALREADY;
    cuelane_stop(backend);
    self->aliases.left_to_client_close = self->ops.ports_go_with_client;
    jack_ringbuffer_reset(self->port_add);
    free_ports(self, self->dead_ports);
    stream_detach(self, capture);
    stream_detach(self, playback);
    port_alias_settle(&self->aliases, self->client);
    snd_seq_close(self->seq);
    self->seq = nullptr;
    self->walked = false;
    return 0;
}

void cuelane_delete(midi_backend* backend)
{
    cuelane* self = as_cuelane(backend);
    cuelane_detach(backend);
    stream_close(self, playback);
    stream_close(self, capture);
    if (self->port_add)
        jack_ringbuffer_free(self->port_add);
    if (self->dead_ports)
        jack_ringbuffer_free(self->dead_ports);
    if (self->reports)
        jack_ringbuffer_free(self->reports);
    sem_destroy(&self->port_wake);
    delete self;
}

} // namespace

midi_backend* cuelane_new(jack_client_t* client, const char* name, const port_filter* filter)
{
    cuelane* self = new (std::nothrow) cuelane{};
    if (!self)
        return nullptr;
    self->client = client;
    self->filter = filter;
    std::snprintf(self->client_name, sizeof self->client_name, "%s", name ? name : "jack_midi");
    self->port_add = jack_ringbuffer_create(port_add_bytes);
    self->dead_ports = jack_ringbuffer_create(dead_ports_bytes);
    self->reports = jack_ringbuffer_create(reports_bytes);
    bool sem_made = sem_init(&self->port_wake, 0, 0) == 0;
    stream_init(self, capture);
    stream_init(self, playback);
    // Every later step relies on these; without one of them the object is
    // released again instead of failing on first use.
    if (!self->port_add || !self->dead_ports || !self->reports || !sem_made ||
        !self->streams[capture].new_ports || !self->streams[capture].coder ||
        !self->streams[playback].new_ports || !self->streams[playback].coder) {
        stream_close(self, playback);
        stream_close(self, capture);
        if (sem_made)
            sem_destroy(&self->port_wake);
        if (self->reports)
            jack_ringbuffer_free(self->reports);
        if (self->dead_ports)
            jack_ringbuffer_free(self->dead_ports);
        if (self->port_add)
            jack_ringbuffer_free(self->port_add);
        delete self;
        return nullptr;
    }
    self->ops.destroy = cuelane_delete;
    self->ops.attach = cuelane_attach;
    self->ops.detach = cuelane_detach;
    self->ops.start = cuelane_start;
    self->ops.stop = cuelane_stop;
    self->ops.read = cuelane_read;
    self->ops.write = cuelane_write;
    return &self->ops;
}
