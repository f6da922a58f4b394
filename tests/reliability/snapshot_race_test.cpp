// Readers of published tables while their one writer republishes them: the
// plug-in order read by other threads while the main thread loads and
// reorders plug-ins. Every reader must see one whole, consistent value; in a
// ThreadSanitizer build any unordered access in the publication (the reason
// the snapshot holds its pointer under a mutex rather than in a
// std::atomic<std::shared_ptr>) fails the test with a report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/snapshot.h"
#include "core/plugin_table.h"
#include "tests/support/fake_plugin.h"

namespace {

constexpr int kReaders = 4;
constexpr uint64_t kPublications = 20000;

TEST(SnapshotRace, ReadersSeeWholeValuesWhileTheWriterRepublishes) {
  dvr::Snapshot<std::vector<uint64_t>> snapshot;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load()) {
        const auto value = snapshot.Get();
        if (value->empty()) continue;
        // Publication n holds n % 50 + 1 copies of n; publications only move forward.
        const uint64_t n = value->front();
        bool whole = value->size() == n % 50 + 1 && n >= last;
        for (uint64_t element : *value) whole = whole && element == n;
        if (!whole) torn.fetch_add(1);
        last = n;
      }
    });
  }
  for (uint64_t n = 1; n <= kPublications; ++n) snapshot.Publish(std::vector<uint64_t>(n % 50 + 1, n));
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(snapshot.Get()->front(), kPublications);
}

TEST(SnapshotRace, PluginOrderReadersSeeOnlyLoadedRecordsWhileItIsReordered) {
  dvr::PluginTable table;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto order = table.Get();
        // Records never move: each one read here is whole, its ID its index.
        for (const PLUGININFO* plugin : *order) {
          if (plugin->id() != (uint64_t{plugin->index()} << 16)) bad.fetch_add(1);
        }
      }
    });
  }
  for (unsigned i = 1; i <= 64; ++i) {
    table.Add(dvrtest::FakePlugin(uint64_t{i} << 16, std::to_string(i) + ".so"), i % 7 == 0);
  }
  for (int round = 0; round < 2000; ++round) {
    dvr::PluginTable::Order_t order = table.Order();
    std::rotate(order.begin(), order.begin() + 1 + round % 5, order.end());
    table.Reorder(std::move(order));
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(table.Order().size(), 64u);
  table.Clear();
}

}  // namespace
