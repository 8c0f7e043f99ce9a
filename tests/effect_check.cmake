# The compile-time effect check, shown to refuse what it is there for: a
# function with the process-thread mark that calls a blocking function
# (malloc) must not compile, while the same function without the call must.
# Only in the RealtimeSanitizer build, where the marks are
# [[clang::nonblocking]] and -Wfunction-effects is on; the compiler runs at
# test time, so the refused source never stops the build.
if(PF_SANITIZE STREQUAL "realtime")
  set(effect_check_compile ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wfunction-effects -Werror
    -I${PROJECT_SOURCE_DIR}/support ${CMAKE_CURRENT_SOURCE_DIR}/effect_check/blocking_call.cpp)
  add_test(NAME effect_check.process_thread_code_calling_malloc_does_not_compile
    COMMAND ${effect_check_compile})
  # Under -Werror the diagnostic is an error: finding it means that the
  # compile failed, and for this reason.
  set_tests_properties(effect_check.process_thread_code_calling_malloc_does_not_compile PROPERTIES
    LABELS module
    PASS_REGULAR_EXPRESSION "function with 'nonblocking' attribute must not call non-'nonblocking' function 'malloc' \\[-Werror,-Wfunction-effects\\]")
  add_test(NAME effect_check.the_same_code_without_the_call_compiles
    COMMAND ${effect_check_compile} -DPF_WITHOUT_THE_CALL)
  set_tests_properties(effect_check.the_same_code_without_the_call_compiles PROPERTIES LABELS module)
endif()
