// The mark of the code that runs on the JACK process thread, shared by the
// host, both backends and the support code.
#pragma once

// Marks a function that runs on the JACK process thread. Under clang it is
// [[clang::nonblocking]], so -Wfunction-effects checks at compile time and
// RealtimeSanitizer at run time that nothing it calls allocates, locks,
// waits or prints. Searching for this mark lists all real-time code.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define PF_REALTIME [[clang::nonblocking]]
#endif
#endif
#ifndef PF_REALTIME
#define PF_REALTIME
#endif
