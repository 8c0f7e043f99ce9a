// Placeholder until the raw-MIDI backend lands.
#include "midi_backend.h"

midi_backend* bytelane_new(jack_client_t*)
{
    return nullptr;
}
