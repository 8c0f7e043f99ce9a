# Port aliases and metadata (host/port_alias.cpp): module tests over the JACK
# simulation, with the real ALSA library for its info records. The package
# and man page are checked by tests/host/package_install.sh.
add_executable(port_alias_test
  ${PF_TESTS_DIR}/unit/port_alias_test.cpp
  ${PROJECT_SOURCE_DIR}/host/port_alias.cpp)
target_include_directories(port_alias_test PRIVATE ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(port_alias_test PRIVATE jack_sim PkgConfig::ALSA GTest::gtest_main)
gtest_discover_tests(port_alias_test TEST_PREFIX port_alias. PROPERTIES LABELS module)
