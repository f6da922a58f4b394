/*
 * Records the order in which watched buffers are freed. A test registers a pointer through Watch
 * or WatchedBuffer; a wrapped free() then passes through Note, which moves the pointer from the
 * watched list to the freed list and wakes WaitForFreed. Both lists are fixed arrays under one
 * mutex, so that recording needs no memory of its own.
 */
#include "free_recorder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

// With --wrap=free the linker binds this name to the C library's free.
extern "C" void __real_free(void* pointer);

namespace dvrtest::supervisor_link {
namespace {

constexpr std::size_t kCapacity = 256;

std::mutex mutex;
std::condition_variable changed;         // paired with mutex
std::array<void*, kCapacity> watched{};  // guarded by mutex
std::size_t watchedCount = 0;            // guarded by mutex
std::array<void*, kCapacity> freed{};    // guarded by mutex
std::size_t freedCount = 0;              // guarded by mutex

void Note(void* pointer) {
  if (pointer == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex);
  auto* const end = watched.begin() + watchedCount;
  auto* const found = std::find(watched.begin(), end, pointer);
  if (found == end) return;
  // The address may come back from malloc later: it is watched no more.
  *found = watched[--watchedCount];
  // Beyond 256 entries further frees go unrecorded until Reset.
  if (freedCount < kCapacity) freed[freedCount++] = pointer;
  changed.notify_all();
}

}  // namespace

// Only the counts are cleared; entries beyond a count are not read.
void Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  watchedCount = 0;
  freedCount = 0;
}

void Watch(void* pointer) {
  std::lock_guard<std::mutex> lock(mutex);
  if (watchedCount < kCapacity) watched[watchedCount++] = pointer;
}

std::vector<void*> Freed() {
  std::array<void*, kCapacity> copy;
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied under the lock, so that the vector is allocated after its release.
    copy = freed;
    count = freedCount;
  }
  return std::vector<void*>(copy.begin(), copy.begin() + count);
}

bool WaitForFreed(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is tested first, so a count already reached returns at once.
  return changed.wait_for(lock, timeout, [count] { return freedCount >= count; });
}

void* WatchedBuffer(std::size_t size, unsigned char fill) {
  // At least one byte, because malloc(0) may return null.
  void* buffer = std::malloc(std::max<std::size_t>(size, 1));
  std::memset(buffer, fill, std::max<std::size_t>(size, 1));
  Watch(buffer);
  return buffer;
}

}  // namespace dvrtest::supervisor_link

extern "C" void __wrap_free(void* pointer) {
  // Noted before the real free: afterwards another thread could receive and watch the same
  // address.
  dvrtest::supervisor_link::Note(pointer);
  __real_free(pointer);
}
