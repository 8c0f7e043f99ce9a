# Raw-MIDI backend (bytelane/): module tests over the JACK server and sound
# card simulations. The backend's objects are linked against the
# simulations' definitions of the server- and kernel-facing calls; the ring
# buffer, snd_strerror and the rest of both libraries stay the real ones.
add_library(alsa_raw_sim STATIC ${PF_TESTS_DIR}/sim/alsa_raw_sim.cpp)
target_include_directories(alsa_raw_sim PUBLIC ${PF_TESTS_DIR}/sim)
target_link_libraries(alsa_raw_sim PUBLIC PkgConfig::ALSA Threads::Threads)

file(GLOB bytelane_test_files CONFIGURE_DEPENDS ${PF_TESTS_DIR}/unit/bytelane_*_test.cpp)
# The backend gives its ports aliases through the host's port_alias.cpp.
add_executable(bytelane_test ${bytelane_test_files} $<TARGET_OBJECTS:bytelane>
  ${PROJECT_SOURCE_DIR}/host/port_alias.cpp)
target_include_directories(bytelane_test PRIVATE ${PROJECT_SOURCE_DIR}/bytelane
  ${PROJECT_SOURCE_DIR}/host ${PF_TESTS_DIR}/unit)
target_link_libraries(bytelane_test PRIVATE jack_sim alsa_raw_sim GTest::gtest_main
  PkgConfig::JACK PkgConfig::ALSA Threads::Threads)
gtest_discover_tests(bytelane_test TEST_PREFIX bytelane. PROPERTIES LABELS module)
