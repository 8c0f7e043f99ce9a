# Test clients of our own for the system tests, built against the real JACK
# library and placed beside portferry so that the VM scenarios find them in
# $PF_BUILD_DIR.
add_executable(pf_jack_probe ${PF_TESTS_DIR}/clients/pf_jack_probe.cpp)
target_link_libraries(pf_jack_probe PRIVATE PkgConfig::JACK Threads::Threads)
set_target_properties(pf_jack_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
