// The MIDI I/O thread of one raw stream (placeholder: it only waits on its
// wake pipe and ends when the backend stops).
#include "raw_records.h"

#include <unistd.h>

namespace bytelane {

void* midi_thread(void* arg)
{
    auto* stream = static_cast<raw_stream*>(arg);
    pollfd wake{stream->wake_fds[0], POLLIN | POLLERR | POLLNVAL, 0};
    while (running_load(stream->owner)) {
        int n = poll(&wake, 1, 1000);
        if (!running_load(stream->owner))
            break;
        if (n > 0) {
            if (wake.revents & ~POLLIN)
                break;
            unsigned char byte;
            (void)!read(wake.fd, &byte, 1);
        }
    }
    return nullptr;
}

} // namespace bytelane
