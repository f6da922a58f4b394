/*
 * Fills a core's tables with made-up producers and subscribers, then lends the calling thread to
 * its broadcast loop. The constructor registers names, levels and plug-ins through Access before
 * RunLoop starts, and Stop requests the end of that loop. The core must outlive both calls, since
 * each works on it directly.
 */
#include "bench/bus_core.h"

#include <string>

#include "bench/core_access.h"
#include "bench/delivery_check.h"
#include "dvrcore_video.h"
#include "event_bus/event_match.h"

namespace dvrbench {

using Access = DvrcoreBenchAccess;

namespace {

std::unique_ptr<PLUGININFO> FakePlugin(uint64_t id, const std::string& fileName) {
  auto plugin = std::make_unique<PLUGININFO>();
  plugin->info.size = sizeof plugin->info;
  plugin->info.version = 2;
  plugin->info.id = id;
  plugin->fileName = fileName;
  return plugin;
}

}  // namespace

BusCore::BusCore(const BusSetup& setup) : core_(std::make_unique<dvrcore>("/nonexistent/bench/dvrcore")) {
  dvrcore& core = *core_;
  Access::sourceNames(core).Set(CORE_SOURCE_ID, "core");
  for (int p = 0; p < setup.producers; ++p) {
    // The name equals the file name's stem, so producer 0 is "producer0" from "producer0.so".
    const std::string name = "producer" + std::to_string(p);
    auto plugin = FakePlugin(ProducerId(p), name + ".so");
    Access::sourceNames(core).Set(plugin->id(), name);
    // Levels are kept per plug-in index, not per ID; the ID and index are read before the record
    // is moved into the table.
    if (setup.producerLevel != -1) Access::logLevels(core)[plugin->index()].store(setup.producerLevel);
    Access::loadedPlugins(core).Add(std::move(plugin), false);
  }
  for (int s = 0; s < setup.subscribers; ++s) {
    const std::string name = "subscriber" + std::to_string(s);
    auto plugin = FakePlugin(SubscriberId(s), name + ".so");
    // Each subscriber gets the entry for its own number s, which keeps their deliveries apart.
    plugin->Write = DeliveryCheck::Entry(s);
    plugin->info.wantsWrite = 1;
    // Slots 0, 2 and 6 each hold the key for one kind of record; the other slots keep their
    // initial values.
    plugin->info.subscriptions[0] = DVR_VIDEO_DELIVERY_KEY;                      // video records
    plugin->info.subscriptions[2] = kRecordType;                                 // class 0x4
    plugin->info.subscriptions[6] = dvr::DeliveryKey(EVENT_TYPE_HOST_LOG_TEXT);  // log texts
    Access::sourceNames(core).Set(plugin->id(), name);
    Access::loadedPlugins(core).Add(std::move(plugin), false);
  }
}

BusCore::~BusCore() = default;

void BusCore::RunLoop() { Access::BroadcastEvents(*core_); }

void BusCore::Stop() { Access::RequestStop(*core_); }

}  // namespace dvrbench
