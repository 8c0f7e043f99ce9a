# Timing: the kernel-only queue timer probe (placed beside portferry so that
# the system tests and the latency benchmark find it in $PF_BUILD_DIR) and the
# per-cycle cost benchmarks of both backends.
add_executable(pf_seq_timer_probe ${PF_TESTS_DIR}/clients/pf_seq_timer_probe.cpp)
target_link_libraries(pf_seq_timer_probe PRIVATE PkgConfig::ALSA)
set_target_properties(pf_seq_timer_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The raw backend's per-cycle cost, linked like its module tests against the
# JACK and sound card simulations.
if(TARGET benchmark::benchmark)
  add_executable(bytelane_cycle_bench ${PF_TESTS_DIR}/bench/bytelane_cycle_bench.cpp $<TARGET_OBJECTS:bytelane>
    ${PROJECT_SOURCE_DIR}/host/port_alias.cpp)
  target_include_directories(bytelane_cycle_bench PRIVATE ${PROJECT_SOURCE_DIR}/bytelane ${PROJECT_SOURCE_DIR}/host)
  target_link_libraries(bytelane_cycle_bench PRIVATE jack_sim alsa_raw_sim benchmark::benchmark
    PkgConfig::JACK PkgConfig::ALSA Threads::Threads)
  # Only shows that the benchmark runs; measure with a release build by hand.
  add_test(NAME bytelane.bench_smoke COMMAND bytelane_cycle_bench --benchmark_min_time=0.001)
  set_tests_properties(bytelane.bench_smoke PROPERTIES LABELS module TIMEOUT 120)
endif()

# The kernel-only raw MIDI loop probe, beside portferry for the latency
# benchmark and the raw timing system test.
add_executable(pf_raw_loop_probe ${PF_TESTS_DIR}/clients/pf_raw_loop_probe.cpp)
target_link_libraries(pf_raw_loop_probe PRIVATE PkgConfig::ALSA Threads::Threads)
set_target_properties(pf_raw_loop_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
