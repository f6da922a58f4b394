#include "core/dvrcore.h"

void dvrcore::BroadcastEvents() {
  std::unique_lock<std::mutex> lock(queueMutex);
  while (true) {
    if (eventQueue.empty()) {
      if (stopRequested.load()) return;
      queueCondition.wait(lock);
      continue;
    }
    eventQueue.pop_front();
  }
}

void dvrcore::ReportLeaks() {}
