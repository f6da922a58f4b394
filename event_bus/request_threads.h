// Request bookkeeping: cancelled request handles and the running request threads.
//
// A request (an event with source 0) starts one detached thread per matching
// plug-in that reads; the events such a thread raises carry the request handle,
// are accepted only from that thread while the handle is open, and are paced so
// that each thread has at most one payload in flight (`pending`).
//
// Locks: requestMutex guards everything here except the insides of a
// RequestThreadState, which its own mutex guards; requestMutex is always taken
// before a state's mutex, and released before anyone waits on a state.
#ifndef DVRCORE_EVENT_BUS_REQUEST_THREADS_H
#define DVRCORE_EVENT_BUS_REQUEST_THREADS_H

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

struct PLUGININFO;

// Per running request thread. Created and destroyed only by its own thread, so
// that thread may use it after releasing requestMutex.
struct RequestThreadState {
  std::mutex mutex;
  std::condition_variable condition;  // paired with mutex; signalled when pending clears
  const void* pending = nullptr;      // guarded by mutex (changed under requestMutex too)
};

struct RequestBookkeeping {
  std::mutex requestMutex;
  std::set<uint64_t> cancelledRequests;                       // guarded by requestMutex
  std::map<pthread_t, RequestThreadState*> requestThreads;    // guarded by requestMutex
};

#endif  // DVRCORE_EVENT_BUS_REQUEST_THREADS_H
