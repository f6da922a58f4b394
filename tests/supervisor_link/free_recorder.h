// Watching which buffers the code under test frees, and in which order.
//
// The test executable that uses this is linked with -Wl,--wrap=free: every
// free() call made by code linked statically into it (the core library and
// the tests themselves) passes through the recorder before reaching the C
// library; calls from shared libraries do not. Only watched pointers are
// recorded. Any thread; all state is guarded by one internal mutex, and the
// recording path never allocates.
#ifndef DVRCORE_TESTS_SUPERVISOR_LINK_FREE_RECORDER_H
#define DVRCORE_TESTS_SUPERVISOR_LINK_FREE_RECORDER_H

#include <chrono>
#include <cstddef>
#include <vector>

namespace dvrtest::supervisor_link {

// Forgets every watched and every recorded pointer.
void Reset();
// Starts watching a pointer that malloc has just returned.
void Watch(void* pointer);
// The watched pointers freed so far, in the order of their free() calls.
std::vector<void*> Freed();
// Waits until at least count watched pointers have been freed.
bool WaitForFreed(std::size_t count, std::chrono::milliseconds timeout);

// A watched buffer of size bytes (at least 1) from malloc, filled with fill.
void* WatchedBuffer(std::size_t size, unsigned char fill);

}  // namespace dvrtest::supervisor_link

#endif  // DVRCORE_TESTS_SUPERVISOR_LINK_FREE_RECORDER_H
