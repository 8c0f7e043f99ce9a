// Device reads and writes of the raw MIDI I/O threads (placeholder: every
// port is given up at once).
#include "raw_records.h"

namespace bytelane {

int do_midi_input(process_midi_info*) { return 0; }
int do_midi_output(process_midi_info*) { return 0; }

} // namespace bytelane
