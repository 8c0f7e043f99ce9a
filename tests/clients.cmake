# Test clients of our own for the system tests, built against the real JACK
# library and placed beside portferry so that the VM scenarios find them in
# $PF_BUILD_DIR.
add_executable(pf_jack_probe ${PF_TESTS_DIR}/clients/pf_jack_probe.cpp)
target_link_libraries(pf_jack_probe PRIVATE PkgConfig::JACK Threads::Threads)
set_target_properties(pf_jack_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The stall measurement's timer of the process thread's sequencer calls,
# preloaded into portferry (tests/bench/stall).
add_library(pf_seq_call_timer SHARED ${PF_TESTS_DIR}/bench/stall/seq_call_timer.cpp)
target_link_libraries(pf_seq_call_timer PRIVATE PkgConfig::ALSA ${CMAKE_DL_LIBS})
set_target_properties(pf_seq_call_timer PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
