// BusCore: the real core object, in process, for the event-pipeline rows. It
// is a dvrcore built by the bench whose plug-in table holds fake plug-in
// records (set up through core_access.h): the producers (no Write) and the
// subscribers, whose Write entries are DeliveryCheck's. The main thread runs
// the core's own broadcast loop, as in the real executable, until Stop().
//
// Threads: construct, RunLoop and destroy on the main thread; Stop and
// PluginEventCallback from any thread. One at a time per process, like the core.
#ifndef DVRCORE_BENCH_BUS_CORE_H
#define DVRCORE_BENCH_BUS_CORE_H

#include <memory>

#include "core/dvrcore.h"

namespace dvrbench {

// The type word of the rows' ordinary records and the mask that subscribes to it.
inline constexpr uint64_t kRecordType = 0x20;

struct BusSetup {
  int producers = 1;
  int subscribers = 1;
  int8_t producerLevel = -1;  // the level configured for every producer's index; -1: none
};

class BusCore {
 public:
  explicit BusCore(const BusSetup& setup);
  ~BusCore();
  void RunLoop();
  void Stop();

 private:
  std::unique_ptr<dvrcore> core_;
};

}  // namespace dvrbench

#endif  // DVRCORE_BENCH_BUS_CORE_H
