// Placeholder until the sequencer backend lands.
#include "midi_backend.h"

midi_backend* cuelane_new(jack_client_t*, const char*)
{
    return nullptr;
}
