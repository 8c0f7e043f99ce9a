# Timing: the kernel-only queue timer probe (placed beside portferry so that
# the system tests and the latency benchmark find it in $PF_BUILD_DIR) and the
# per-cycle cost benchmarks of both backends.
add_executable(pf_seq_timer_probe ${PF_TESTS_DIR}/clients/pf_seq_timer_probe.cpp)
target_link_libraries(pf_seq_timer_probe PRIVATE PkgConfig::ALSA)
set_target_properties(pf_seq_timer_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
