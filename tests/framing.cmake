# Byte-stream unpacker and packer (bytelane/midi_unpack.h, bytelane/midi_pack.h):
# module tests, the fuzz target (clang with PF_SANITIZE=address) and the
# throughput benchmark. Both headers stand alone, so nothing of the
# simulation is linked.
set(framing_includes ${PROJECT_SOURCE_DIR}/bytelane ${PROJECT_SOURCE_DIR}/host ${PF_TESTS_DIR}/unit)

add_executable(midi_framing_test
  ${PF_TESTS_DIR}/unit/midi_unpack_test.cpp
  ${PF_TESTS_DIR}/unit/midi_pack_test.cpp)
target_include_directories(midi_framing_test PRIVATE ${framing_includes})
target_link_libraries(midi_framing_test PRIVATE GTest::gtest_main PkgConfig::JACK)
gtest_discover_tests(midi_framing_test TEST_PREFIX framing. PROPERTIES LABELS module)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND PF_SANITIZE STREQUAL "address")
  add_executable(midi_framing_fuzz ${PF_TESTS_DIR}/fuzz/midi_framing_fuzz.cpp)
  target_include_directories(midi_framing_fuzz PRIVATE ${framing_includes})
  target_compile_options(midi_framing_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(midi_framing_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(midi_framing_fuzz PRIVATE PkgConfig::JACK)
  # New inputs go to the build tree; the committed seeds are only read.
  set(framing_corpus ${CMAKE_CURRENT_BINARY_DIR}/midi_framing_corpus)
  file(MAKE_DIRECTORY ${framing_corpus})
  add_test(NAME framing.fuzz
    COMMAND midi_framing_fuzz -max_total_time=30 -seed=1 -max_len=4096 -print_final_stats=1
            ${framing_corpus} ${PF_TESTS_DIR}/fuzz/midi_framing_seeds)
  set_tests_properties(framing.fuzz PROPERTIES LABELS fuzz TIMEOUT 180)
endif()

if(TARGET benchmark::benchmark)
  add_executable(midi_framing_bench ${PF_TESTS_DIR}/bench/midi_framing_bench.cpp)
  target_include_directories(midi_framing_bench PRIVATE ${framing_includes})
  target_link_libraries(midi_framing_bench PRIVATE benchmark::benchmark PkgConfig::JACK)
  # Only shows that the benchmark runs; measure with a release build by hand.
  add_test(NAME framing.bench_smoke COMMAND midi_framing_bench --benchmark_min_time=0.001)
  set_tests_properties(framing.bench_smoke PROPERTIES LABELS module TIMEOUT 120)
endif()
