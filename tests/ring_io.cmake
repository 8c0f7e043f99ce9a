# The ring helpers shared by both backends (host/ring_io.h), against the real
# JACK ring buffer.
add_executable(ring_io_test ${PF_TESTS_DIR}/unit/ring_io_test.cpp)
target_include_directories(ring_io_test PRIVATE ${PROJECT_SOURCE_DIR}/host)
target_link_libraries(ring_io_test PRIVATE GTest::gtest_main PkgConfig::JACK Threads::Threads)
gtest_discover_tests(ring_io_test TEST_PREFIX ring_io. PROPERTIES LABELS module)
