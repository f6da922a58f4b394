#include "core/request_threads.h"

#include <cstdlib>

namespace dvr {

void RequestBookkeeping::Cancel(uint64_t request) {
  MutexLock lock(requestMutex);
  cancelledRequests.insert(request);
}

void RequestBookkeeping::Reopen(uint64_t request) {
  MutexLock lock(requestMutex);
  cancelledRequests.erase(request);
}

bool RequestBookkeeping::BeginRequestThread(const PLUGININFO* plugin) {
  MutexLock lock(requestMutex);
  PluginRequests& entry = perPlugin_[plugin];
  if (entry.closed) return false;
  ++entry.running;
  return true;
}

void RequestBookkeeping::EndRequestThread(const PLUGININFO* plugin) {
  MutexLock lock(requestMutex);
  // Notified under the lock: once the waiter sees zero it may go on to destroy
  // the core, so nothing here may be touched after the lock is released.
  if (--perPlugin_[plugin].running == 0) requestThreadEnded.NotifyAll();
}

void RequestBookkeeping::Register(RequestThreadState* state) {
  MutexLock lock(requestMutex);
  requestThreads.emplace(pthread_self(), state);
}

void RequestBookkeeping::Unregister(const PLUGININFO* plugin) {
  MutexLock lock(requestMutex);
  requestThreads.erase(pthread_self());
  if (--perPlugin_[plugin].running == 0) requestThreadEnded.NotifyAll();
}

void RequestBookkeeping::WaitForRequestThreads(const PLUGININFO* plugin) {
  MutexLock lock(requestMutex);
  if (!unloading_.exchange(true)) {
    // Each waiter checks the flag under its state's mutex, which is taken here
    // after the flag is set: no wait can miss it.
    for (const auto& [thread, state] : requestThreads) {
      MutexLock stateLock(state->mutex);
      state->condition.NotifyOne();
    }
  }
  PluginRequests& entry = perPlugin_[plugin];  // map entries never move
  entry.closed = true;
  while (entry.running != 0) requestThreadEnded.Wait(requestMutex);
}

RequestThreadState* RequestBookkeeping::EnterRequestEvent(uint64_t request, const void* copy) {
  RequestThreadState* state = nullptr;
  {
    MutexLock lock(requestMutex);
    if (cancelledRequests.count(request) != 0) return nullptr;
    const auto found = requestThreads.find(pthread_self());
    if (found == requestThreads.end()) return nullptr;
    state = found->second;
  }
  // The state is the calling thread's own, so it outlives this call. requestMutex
  // is not held while waiting: a waiting request thread blocks nobody else.
  if (copy != nullptr) {
    MutexLock lock(state->mutex);
    while (state->pending != nullptr && !unloading_.load()) state->condition.Wait(state->mutex);
    if (state->pending != nullptr) return nullptr;  // given up: the plug-ins are being unloaded
    state->pending = copy;
  }
  return state;
}

void RequestBookkeeping::WithdrawPending(RequestThreadState& state, const void* copy) {
  MutexLock lock(state.mutex);
  if (state.pending == copy) state.pending = nullptr;
}

void RequestBookkeeping::FreePayload(void* payload) {
  {
    MutexLock lock(requestMutex);
    for (const auto& [thread, state] : requestThreads) {
      MutexLock stateLock(state->mutex);
      if (state->pending == payload) {
        state->pending = nullptr;
        state->condition.NotifyOne();
      }
    }
  }
  free(payload);
}

}  // namespace dvr
