// SourceNames: source ID -> short name shown in log lines (the core's `sourceNames`).
//
// Written on the main thread only (core initialisation, plug-in loading) while
// plug-in worker threads may already be logging, so the map is copied and
// republished whole on every insertion (a few hundred at most, all at start);
// readers on any thread take a consistent snapshot without a lock. Entries are
// never removed. The map is a sorted vector (a flat map), so that a copy is one
// allocation and a block copy of short names rather than one allocation per
// entry.
#ifndef DVRCORE_BASE_SOURCE_NAMES_H
#define DVRCORE_BASE_SOURCE_NAMES_H

#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <string>

#include "base/snapshot.h"

namespace dvr {

class SourceNames {
 public:
  using Map = boost::container::flat_map<uint64_t, std::string>;

  // Main thread only. Inserts or replaces.
  void Set(uint64_t id, std::string name) {
    Map copy = *names_.Get();
    copy[id] = std::move(name);
    names_.Publish(std::move(copy));
  }
  // Any thread.
  bool Contains(uint64_t id) const { return names_.Get()->count(id) != 0; }
  std::shared_ptr<const Map> Get() const { return names_.Get(); }

 private:
  Snapshot<Map> names_;
};

}  // namespace dvr

#endif  // DVRCORE_BASE_SOURCE_NAMES_H
