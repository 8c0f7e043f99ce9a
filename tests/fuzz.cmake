# The fuzz targets (tests/fuzz/, label fuzz): clang with PF_SANITIZE=address
# only. Each test runs its target for 30 seconds from the committed seeds,
# which are only read; new inputs go to the build tree.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND PF_SANITIZE STREQUAL "address"))
  return()
endif()

# Registers test_name, which runs target over the seeds in the folder seeds
# with the further options given.
function(add_fuzz_test test_name target seeds)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${test_name} COMMAND ${target} -max_total_time=30 -seed=1 ${ARGN}
           -print_final_stats=1 ${corpus} ${seeds})
  set_tests_properties(${test_name} PROPERTIES LABELS fuzz TIMEOUT 180)
endfunction()

# The byte-stream unpacker and packer, on their own.
add_executable(midi_framing_fuzz ${PF_TESTS_DIR}/fuzz/midi_framing_fuzz.cpp)
target_include_directories(midi_framing_fuzz PRIVATE ${PF_FRAMING_INCLUDES})
add_fuzz_test(framing.fuzz midi_framing_fuzz ${PF_TESTS_DIR}/fuzz/midi_framing_seeds -max_len=4096)

# Both backends' JACK-to-ALSA direction and the sequencer backend's
# sequencer-to-JACK direction (any sequencer events, with time stamps from
# anywhere in their range), over the platform simulations. The backend's
# sources are compiled into each target, so that libFuzzer follows the
# coverage of the code under test and not only of the harness. The
# backends' progress lines on standard error are discarded
# (-close_fd_mask=2); sanitizer and target reports still come out.
add_executable(bytelane_output_fuzz ${PF_TESTS_DIR}/fuzz/bytelane_output_fuzz.cpp ${BYTELANE_SOURCES})
target_include_directories(bytelane_output_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/bytelane
  ${PROJECT_SOURCE_DIR}/host ${PF_TESTS_DIR}/unit ${PF_TESTS_DIR}/fuzz)
target_link_libraries(bytelane_output_fuzz PRIVATE pf_support jack_sim alsa_raw_sim
  PkgConfig::ALSA Threads::Threads)

foreach(direction output input)
  add_executable(cuelane_${direction}_fuzz ${PF_TESTS_DIR}/fuzz/cuelane_${direction}_fuzz.cpp ${CUELANE_SOURCES})
  target_include_directories(cuelane_${direction}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/cuelane
    ${PROJECT_SOURCE_DIR}/host ${PF_TESTS_DIR}/unit ${PF_TESTS_DIR}/fuzz)
  target_link_libraries(cuelane_${direction}_fuzz PRIVATE pf_support alsa_seq_sim jack_sim
    PkgConfig::ALSA Threads::Threads)
endforeach()

set(fuzz_options -max_len=8192 -close_fd_mask=2)
add_fuzz_test(memory.bytelane_output_fuzz bytelane_output_fuzz ${PF_TESTS_DIR}/fuzz/jack_output_seeds ${fuzz_options})
add_fuzz_test(memory.cuelane_output_fuzz cuelane_output_fuzz ${PF_TESTS_DIR}/fuzz/jack_output_seeds ${fuzz_options})
add_fuzz_test(memory.cuelane_input_fuzz cuelane_input_fuzz ${PF_TESTS_DIR}/fuzz/seq_input_seeds ${fuzz_options})
