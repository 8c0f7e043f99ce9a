// The raw backend's work on the JACK process thread (placeholder: the data
// path is not built yet, so a cycle leaves every port alone).
#include "raw_records.h"

namespace bytelane {

void jack_process(raw_stream*, jack_nframes_t) PF_REALTIME {}
void do_jack_input(process_jack_info*) PF_REALTIME {}
void do_jack_output(process_jack_info*) PF_REALTIME {}

int input_port_init(bytelane*, raw_port* port)
{
    midi_unpack_start(&reinterpret_cast<input_port*>(port)->unpack);
    return 0;
}
void input_port_close(bytelane*, raw_port*) {}
int output_port_init(bytelane*, raw_port* port)
{
    midi_pack_init(&reinterpret_cast<output_port*>(port)->pack);
    return 0;
}
void output_port_close(bytelane*, raw_port*) {}

} // namespace bytelane
