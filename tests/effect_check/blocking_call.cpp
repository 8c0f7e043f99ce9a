// Process-thread code that takes memory from the heap, which may lock and
// wait. The build with the compile-time effect check must refuse it; built
// with PF_WITHOUT_THE_CALL, the same function must compile, so the refusal
// is the call's and not something else about this file.
#include "thread_roles.h"

#include <cstddef>
#include <cstdlib>

void* take_buffer(std::size_t bytes) PF_PROCESS_THREAD
{
#ifdef PF_WITHOUT_THE_CALL
    (void)bytes;
    return nullptr;
#else
    return std::malloc(bytes);
#endif
}
