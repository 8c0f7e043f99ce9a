// The lock every thread of the program holds while it asks the JACK server
// for something: activation and deactivation (the host), port registration
// and unregistration and port metadata (the backends' scan, port and
// lifecycle threads).
//
// All threads of one client send their requests over one socket and read
// the replies from it, and the JACK library does not serialise them: two
// requests at once interleave on the socket, the server reads garbage and
// drops the client. That was seen as "can't activate jack client" when the
// raw scan thread registered its first ports while the host activated the
// client. The JACK process thread and JACK's notification thread make no
// requests and never take the lock.
#pragma once

#include <mutex>

inline std::mutex jack_request_mutex;

// Holds jack_request_mutex for the rest of the scope.
using jack_request_guard = std::lock_guard<std::mutex>;
