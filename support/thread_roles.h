// The two marks that say which thread may run a function, for every source
// file of the program and its backends.
#pragma once

// PF_PROCESS_THREAD marks the code of the JACK process thread: the host's
// process callback, each backend's read and write and all they call that
// is the backend's own, down to the deliberate system calls of the cycle.
// Some of it also runs on other threads (its comment then says which and
// when). Searching for PF_PROCESS_THREAD lists the process thread's code.
//
// PF_ANY_THREAD marks the small helpers that never block and that every
// thread may call, the process thread among them: the ring transfers and
// the atomic loads and stores of the words that threads hand each other.
// Searching for PF_ANY_THREAD lists them; searching for both marks lists
// everything that runs in real time.
//
// Under clang both are [[clang::nonblocking]], so -Wfunction-effects checks
// at compile time and RealtimeSanitizer at run time that nothing such a
// function calls allocates, locks, waits or prints. Elsewhere they are
// empty.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define PF_PROCESS_THREAD [[clang::nonblocking]]
#define PF_ANY_THREAD [[clang::nonblocking]]
#endif
#endif
#ifndef PF_PROCESS_THREAD
#define PF_PROCESS_THREAD
#define PF_ANY_THREAD
#endif
