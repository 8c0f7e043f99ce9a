# Sequencer backend (cuelane/): module tests over the JACK server simulation
# and the ALSA sequencer simulation, and the per-cycle benchmark.
add_library(alsa_seq_sim STATIC ${PF_TESTS_DIR}/sim/alsa_seq_sim.cpp)
target_include_directories(alsa_seq_sim PUBLIC ${PF_TESTS_DIR}/sim)
target_link_libraries(alsa_seq_sim PUBLIC PkgConfig::ALSA Threads::Threads ${CMAKE_DL_LIBS})
# Sanitizers intercept thread creation themselves; the simulation's failing
# pthread_create is only built without them.
if(PF_SANITIZE STREQUAL "none")
  target_compile_definitions(alsa_seq_sim PRIVATE ALSA_SEQ_SIM_THREAD_HOOK)
endif()

file(GLOB cuelane_test_sources CONFIGURE_DEPENDS ${PF_TESTS_DIR}/unit/cuelane_*_test.cpp)
# The backend gives its ports aliases through the host's port_alias.cpp.
add_executable(cuelane_test ${cuelane_test_sources} ${PROJECT_SOURCE_DIR}/host/port_alias.cpp)
target_include_directories(cuelane_test PRIVATE ${PF_TESTS_DIR}/unit)
target_link_libraries(cuelane_test PRIVATE cuelane alsa_seq_sim jack_sim GTest::gtest_main)
gtest_discover_tests(cuelane_test TEST_PREFIX cuelane. DISCOVERY_TIMEOUT 60 PROPERTIES LABELS module TIMEOUT 120)

if(TARGET benchmark::benchmark)
  add_executable(cuelane_cycle_bench ${PF_TESTS_DIR}/bench/cuelane_cycle_bench.cpp
    ${PROJECT_SOURCE_DIR}/host/port_alias.cpp)
  target_link_libraries(cuelane_cycle_bench PRIVATE cuelane alsa_seq_sim jack_sim benchmark::benchmark)
  # Only shows that the benchmark runs; measure with a release build by hand.
  add_test(NAME cuelane.bench_smoke COMMAND cuelane_cycle_bench --benchmark_min_time=0.001)
  set_tests_properties(cuelane.bench_smoke PROPERTIES LABELS module TIMEOUT 120)
endif()
