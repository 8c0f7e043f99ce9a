# The test clients of our own (tests/clients/), built against the real JACK
# and ALSA libraries and placed beside portferry, where the system tests, the
# latency benchmark and the demo find them in $PF_BUILD_DIR:
#   pf_jack_probe       a JACK MIDI client that sends and records events
#   pf_seq_tool         the sequencer client of the burst, storm, churn and
#                       name groups
#   pf_seq_timer_probe  the kernel-only queue timer probe
#   pf_raw_loop_probe   the kernel-only raw MIDI loop probe
#   pf_uart_peer        the host end of the guest's UART MIDI card, which the
#                       runner starts (tests/vm/run-guest)
add_executable(pf_jack_probe ${PF_TESTS_DIR}/clients/pf_jack_probe.cpp)
target_link_libraries(pf_jack_probe PRIVATE PkgConfig::JACK Threads::Threads)

add_executable(pf_seq_tool ${PF_TESTS_DIR}/clients/pf_seq_tool.cpp)
target_link_libraries(pf_seq_tool PRIVATE PkgConfig::ALSA PkgConfig::JACK Threads::Threads)

add_executable(pf_seq_timer_probe ${PF_TESTS_DIR}/clients/pf_seq_timer_probe.cpp)
target_link_libraries(pf_seq_timer_probe PRIVATE PkgConfig::ALSA)

add_executable(pf_raw_loop_probe ${PF_TESTS_DIR}/clients/pf_raw_loop_probe.cpp)
target_link_libraries(pf_raw_loop_probe PRIVATE PkgConfig::ALSA Threads::Threads)

add_executable(pf_uart_peer ${PF_TESTS_DIR}/clients/pf_uart_peer.cpp)

set_target_properties(pf_jack_probe pf_seq_tool pf_seq_timer_probe pf_raw_loop_probe pf_uart_peer
  PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
