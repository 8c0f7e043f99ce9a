# The sequencer test client of the burst, storm, churn and name system tests,
# built against the real ALSA and JACK libraries and placed beside portferry
# so that the VM scenarios find it in $PF_BUILD_DIR.
add_executable(pf_seq_tool ${PF_TESTS_DIR}/clients/pf_seq_tool.cpp)
target_link_libraries(pf_seq_tool PRIVATE PkgConfig::ALSA PkgConfig::JACK Threads::Threads)
set_target_properties(pf_seq_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
