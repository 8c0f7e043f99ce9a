# The module tests (tests/unit/, label module): one GoogleTest executable per
# part of the program, each linked against the simulations it needs. A test
# file opens with the path of the source it tests and is named after it
# where the part has more than one (bytelane_raw_io_test.cpp tests
# bytelane/raw_io.cpp; cuelane_seq_process_*_test.cpp cuelane/seq_process.cpp).

# The raw MIDI backend (bytelane/), over the JACK server and sound card
# simulations.
file(GLOB bytelane_test_files CONFIGURE_DEPENDS ${PF_TESTS_DIR}/unit/bytelane_*_test.cpp)
add_executable(bytelane_test ${bytelane_test_files})
target_include_directories(bytelane_test PRIVATE ${PF_TESTS_DIR}/unit)
target_link_libraries(bytelane_test PRIVATE bytelane jack_sim alsa_raw_sim GTest::gtest_main)
gtest_discover_tests(bytelane_test TEST_PREFIX bytelane. PROPERTIES LABELS module)

# The sequencer backend (cuelane/), over the JACK server and sequencer
# simulations.
file(GLOB cuelane_test_files CONFIGURE_DEPENDS ${PF_TESTS_DIR}/unit/cuelane_*_test.cpp)
add_executable(cuelane_test ${cuelane_test_files})
target_include_directories(cuelane_test PRIVATE ${PF_TESTS_DIR}/unit)
# The host's callbacks too: the freewheel tests go through the host's own.
target_link_libraries(cuelane_test PRIVATE cuelane host_bridge alsa_seq_sim jack_sim GTest::gtest_main)
gtest_discover_tests(cuelane_test TEST_PREFIX cuelane. DISCOVERY_TIMEOUT 60 PROPERTIES LABELS module TIMEOUT 120)

# The host's callbacks (host/bridge.cpp), over the JACK server simulation.
add_executable(bridge_test ${PF_TESTS_DIR}/unit/bridge_test.cpp)
target_link_libraries(bridge_test PRIVATE host_bridge jack_sim GTest::gtest_main)
gtest_discover_tests(bridge_test TEST_PREFIX bridge. PROPERTIES LABELS module)

# The byte-stream unpacker and packer (bytelane/midi_unpack.h,
# bytelane/midi_pack.h). Both headers need only the thread-role marks of
# support/, so neither JACK nor anything of the simulation is linked.
set(PF_FRAMING_INCLUDES ${PROJECT_SOURCE_DIR}/bytelane ${PROJECT_SOURCE_DIR}/support
  ${PF_TESTS_DIR}/unit)
add_executable(midi_framing_test ${PF_TESTS_DIR}/unit/midi_unpack_test.cpp ${PF_TESTS_DIR}/unit/midi_pack_test.cpp)
target_include_directories(midi_framing_test PRIVATE ${PF_FRAMING_INCLUDES})
target_link_libraries(midi_framing_test PRIVATE GTest::gtest_main)
gtest_discover_tests(midi_framing_test TEST_PREFIX framing. PROPERTIES LABELS module)

# The support code (support/): the ring helpers against the real JACK ring
# buffer, the frame arithmetic, the port alias registry over the JACK server
# simulation.
add_executable(ring_io_test ${PF_TESTS_DIR}/unit/ring_io_test.cpp)
target_link_libraries(ring_io_test PRIVATE pf_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(ring_io_test TEST_PREFIX ring_io. PROPERTIES LABELS module)

add_executable(frame_time_test ${PF_TESTS_DIR}/unit/frame_time_test.cpp)
target_include_directories(frame_time_test PRIVATE ${PROJECT_SOURCE_DIR}/support)
target_link_libraries(frame_time_test PRIVATE GTest::gtest_main)
gtest_discover_tests(frame_time_test TEST_PREFIX frame_time. PROPERTIES LABELS module)

add_executable(port_alias_test ${PF_TESTS_DIR}/unit/port_alias_test.cpp)
target_link_libraries(port_alias_test PRIVATE pf_support jack_sim GTest::gtest_main)
gtest_discover_tests(port_alias_test TEST_PREFIX port_alias. PROPERTIES LABELS module)

# The user's choice of ports (support/port_filter.cpp) and the command line
# (host/options.cpp), with the test support's capture of standard error.
add_executable(port_filter_test ${PF_TESTS_DIR}/unit/port_filter_test.cpp)
target_link_libraries(port_filter_test PRIVATE pf_support GTest::gtest_main)
gtest_discover_tests(port_filter_test TEST_PREFIX port_filter. PROPERTIES LABELS module)

add_executable(options_test ${PF_TESTS_DIR}/unit/options_test.cpp)
target_include_directories(options_test PRIVATE ${PF_TESTS_DIR}/unit)
target_link_libraries(options_test PRIVATE host_options jack_sim GTest::gtest_main)
gtest_discover_tests(options_test TEST_PREFIX options. PROPERTIES LABELS module)
