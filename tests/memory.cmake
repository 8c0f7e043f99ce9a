# Fuzz targets for the JACK-to-ALSA direction of both backends, over the
# platform simulations: clang with PF_SANITIZE=address only. The backend's
# sources are compiled into each target, so that libFuzzer follows the
# coverage of the code under test and not only of the harness.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND PF_SANITIZE STREQUAL "address")
  set(jack_output_seeds ${PF_TESTS_DIR}/fuzz/jack_output_seeds)

  add_executable(bytelane_output_fuzz ${PF_TESTS_DIR}/fuzz/bytelane_output_fuzz.cpp
    ${BYTELANE_SOURCES} ${PROJECT_SOURCE_DIR}/host/port_alias.cpp)
  target_include_directories(bytelane_output_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/bytelane
    ${PROJECT_SOURCE_DIR}/host ${PF_TESTS_DIR}/unit ${PF_TESTS_DIR}/fuzz)
  target_link_libraries(bytelane_output_fuzz PRIVATE jack_sim alsa_raw_sim
    PkgConfig::JACK PkgConfig::ALSA Threads::Threads)

  add_executable(cuelane_output_fuzz ${PF_TESTS_DIR}/fuzz/cuelane_output_fuzz.cpp ${CUELANE_SOURCES}
    ${PROJECT_SOURCE_DIR}/host/port_alias.cpp)
  target_include_directories(cuelane_output_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/cuelane
    ${PROJECT_SOURCE_DIR}/host ${PF_TESTS_DIR}/unit ${PF_TESTS_DIR}/fuzz)
  target_link_libraries(cuelane_output_fuzz PRIVATE alsa_seq_sim jack_sim
    PkgConfig::JACK PkgConfig::ALSA Threads::Threads)

  foreach(target bytelane_output_fuzz cuelane_output_fuzz)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # New inputs go to the build tree; the committed seeds are only read.
    # The backends' progress lines on standard error are discarded
    # (-close_fd_mask=2); sanitizer and target reports still come out.
    string(REPLACE "_fuzz" "" name ${target})
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME memory.${name}_fuzz
      COMMAND ${target} -max_total_time=30 -seed=1 -max_len=8192 -close_fd_mask=2
              -print_final_stats=1 ${corpus} ${jack_output_seeds})
    set_tests_properties(memory.${name}_fuzz PROPERTIES LABELS fuzz TIMEOUT 180)
  endforeach()
endif()

# Fuzz target for the sequencer backend's sequencer-to-JACK direction: any
# sequencer events with time stamps from anywhere in their range.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND PF_SANITIZE STREQUAL "address")
  add_executable(cuelane_input_fuzz ${PF_TESTS_DIR}/fuzz/cuelane_input_fuzz.cpp ${CUELANE_SOURCES}
    ${PROJECT_SOURCE_DIR}/host/port_alias.cpp)
  target_include_directories(cuelane_input_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/cuelane
    ${PROJECT_SOURCE_DIR}/host ${PF_TESTS_DIR}/fuzz)
  target_link_libraries(cuelane_input_fuzz PRIVATE alsa_seq_sim jack_sim
    PkgConfig::JACK PkgConfig::ALSA Threads::Threads)
  target_compile_options(cuelane_input_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(cuelane_input_fuzz PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/cuelane_input_fuzz_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME memory.cuelane_input_fuzz
    COMMAND cuelane_input_fuzz -max_total_time=30 -seed=1 -max_len=8192 -close_fd_mask=2
            -print_final_stats=1 ${corpus} ${PF_TESTS_DIR}/fuzz/seq_input_seeds)
  set_tests_properties(memory.cuelane_input_fuzz PROPERTIES LABELS fuzz TIMEOUT 180)
endif()
