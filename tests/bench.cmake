# The benchmarks (tests/bench/): the per-cycle cost of both backends, linked
# like their module tests against the simulations, and the byte-stream
# unpacker's throughput, when Google Benchmark is installed. Their tests
# (label module) only show that each runs; measure with a release build by
# hand.
function(add_bench_smoke test_name target)
  add_test(NAME ${test_name} COMMAND ${target} --benchmark_min_time=0.001)
  set_tests_properties(${test_name} PROPERTIES LABELS module TIMEOUT 120)
endfunction()

if(TARGET benchmark::benchmark)
  add_executable(bytelane_cycle_bench ${PF_TESTS_DIR}/bench/bytelane_cycle_bench.cpp)
  target_link_libraries(bytelane_cycle_bench PRIVATE bytelane jack_sim alsa_raw_sim benchmark::benchmark)

  add_executable(cuelane_cycle_bench ${PF_TESTS_DIR}/bench/cuelane_cycle_bench.cpp)
  target_link_libraries(cuelane_cycle_bench PRIVATE cuelane alsa_seq_sim jack_sim benchmark::benchmark)

  add_executable(midi_framing_bench ${PF_TESTS_DIR}/bench/midi_framing_bench.cpp)
  target_include_directories(midi_framing_bench PRIVATE ${PF_FRAMING_INCLUDES})
  target_link_libraries(midi_framing_bench PRIVATE benchmark::benchmark)

  add_bench_smoke(bytelane.bench_smoke bytelane_cycle_bench)
  add_bench_smoke(cuelane.bench_smoke cuelane_cycle_bench)
  add_bench_smoke(framing.bench_smoke midi_framing_bench)
endif()

# The stall measurement's timer of the process thread's sequencer calls,
# preloaded into portferry (tests/bench/stall), beside portferry.
add_library(pf_seq_call_timer SHARED ${PF_TESTS_DIR}/bench/stall/seq_call_timer.cpp)
target_link_libraries(pf_seq_call_timer PRIVATE PkgConfig::ALSA ${CMAKE_DL_LIBS})
set_target_properties(pf_seq_call_timer PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The sequencer backend's process callback on the real JACK library and a
# real JACK server, over the simulated sequencer, beside a trivial client
# with as many ports (tests/bench/jack_cycle). Its test is a short smoke run
# against a private server; run.sh gives the figures.
add_executable(pf_jack_cycle_bench ${PF_TESTS_DIR}/bench/jack_cycle/jack_cycle_bench.cpp)
target_link_libraries(pf_jack_cycle_bench PRIVATE cuelane alsa_seq_sim PkgConfig::JACK)
# It needs a JACK server, as the host tests do, and measures the plain build.
if(PF_SANITIZE STREQUAL "none")
  add_test(NAME host.jack_cycle_smoke
           COMMAND bash ${PF_TESTS_DIR}/bench/jack_cycle/run.sh ${CMAKE_BINARY_DIR} --cycles 50 2 16)
  set_tests_properties(host.jack_cycle_smoke PROPERTIES LABELS host TIMEOUT 120)
endif()
