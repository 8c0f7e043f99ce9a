# The platform simulation (tests/sim/): the JACK server, the sound cards'
# raw MIDI devices and the ALSA sequencer, each a static library that
# defines the server- and kernel-facing calls of its library. A test links
# the ones it needs; the ring buffer, snd_strerror, snd_midi_event and the
# rest of both libraries stay the real ones.
add_library(jack_sim STATIC ${PF_TESTS_DIR}/sim/jack_sim.cpp)
target_include_directories(jack_sim PUBLIC ${PF_TESTS_DIR}/sim)
target_link_libraries(jack_sim PUBLIC PkgConfig::JACK Threads::Threads)

add_library(alsa_raw_sim STATIC ${PF_TESTS_DIR}/sim/alsa_raw_sim.cpp)
target_include_directories(alsa_raw_sim PUBLIC ${PF_TESTS_DIR}/sim)
target_link_libraries(alsa_raw_sim PUBLIC PkgConfig::ALSA Threads::Threads)

add_library(alsa_seq_sim STATIC ${PF_TESTS_DIR}/sim/alsa_seq_sim.cpp)
target_include_directories(alsa_seq_sim PUBLIC ${PF_TESTS_DIR}/sim)
target_link_libraries(alsa_seq_sim PUBLIC PkgConfig::ALSA Threads::Threads ${CMAKE_DL_LIBS})
# Sanitizers intercept thread creation themselves; the simulation's failing
# pthread_create is only built without them.
if(PF_SANITIZE STREQUAL "none")
  target_compile_definitions(alsa_seq_sim PRIVATE ALSA_SEQ_SIM_THREAD_HOOK)
endif()
