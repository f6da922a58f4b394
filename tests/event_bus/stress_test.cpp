// Many threads at once: producers, requests whose threads raise paced
// payloads, cancellations and releases from another thread, while the loop
// delivers. Every accepted event must reach each subscriber exactly once with
// its own bytes, and in the end no buffer may be held or reported.
#include <deque>
#include <map>
#include <random>

#include "tests/event_bus/bus_fixture.h"

namespace dvrtest::event_bus {
namespace {

constexpr uint64_t kKeeper = 0x10000;   // retains everything; released by another thread
constexpr uint64_t kCounter = 0x20000;  // looks at everything, keeps nothing
constexpr uint64_t kReader = 0x30000;   // answers requests
constexpr int kProducers = 4;
constexpr int kEventsPerProducer = 1500;
constexpr int kRequests = 150;
constexpr int kResultsPerRequest = 4;

std::string PayloadFor(uint64_t id) { return "event " + std::to_string(id); }

class StressTest : public BusTest {
 protected:
  std::atomic<uint64_t> nextId{1};
  std::mutex acceptedMutex;
  std::multiset<uint64_t> accepted;  // guarded by acceptedMutex

  // Raises one event with a fresh id; notes it when accepted.
  int32_t RaiseCounted(uint64_t source, uint64_t request) {
    const uint64_t id = nextId++;
    const std::string payload = PayloadFor(id);
    _EventParmsIn record = Event(source, EVENT_CLASS_4, 0, payload.data(), static_cast<int32_t>(payload.size()));
    record.request = request;
    record.params[0] = id;
    const int32_t result = Raise(record);
    if (result == 0) {
      std::lock_guard<std::mutex> lock(acceptedMutex);
      accepted.insert(id);
    }
    return result;
  }
};

TEST_F(StressTest, NothingIsLostFreedTwiceOrLeaked) {
  AddPlugin(0, Subscribing(kKeeper, kAll));
  AddPlugin(1, Subscribing(kCounter, kAll));
  PluginSetup reader = Subscribing(kReader, kAll);
  reader.wantsReader = true;
  reader.wantsWrite = false;
  AddPlugin(2, reader);

  // The keeper retains every payload; a releaser thread gives them back.
  std::mutex releaseMutex;
  std::condition_variable releaseReady;
  std::deque<void*> toRelease;  // guarded by releaseMutex
  bool releaserDone = false;    // guarded by releaseMutex
  std::mutex seenMutex;
  std::map<int, std::multiset<uint64_t>> seen;  // slot -> ids delivered; guarded by seenMutex
  std::atomic<int> badPayloads{0};
  auto note = [&](int slot, const _WriteParmsIn& in) {
    const uint64_t id = in.params[0];
    const std::string expected = PayloadFor(id);
    if (in.length != static_cast<int32_t>(expected.size()) ||
        std::string(static_cast<const char*>(in.data), expected.size()) != expected) {
      ++badPayloads;
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    seen[slot].insert(id);
  };
  Fake(0).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut* out) {
    note(0, *in);
    out->retained = 1;
    {
      std::lock_guard<std::mutex> lock(releaseMutex);
      toRelease.push_back(in->data);
    }
    releaseReady.notify_one();
    return 0;
  };
  Fake(1).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut*) {
    note(1, *in);
    return 0;
  };
  Fake(2).onRead = [&](_ReadParmsIn* in, _ReadParmsOut*) {
    for (int i = 0; i < kResultsPerRequest; ++i) {
      if (RaiseCounted(kReader, in->request) != 0) break;  // cancelled: stop producing
    }
    return 0;
  };

  std::thread releaser([&] {
    std::unique_lock<std::mutex> lock(releaseMutex);
    while (true) {
      releaseReady.wait(lock, [&] { return releaserDone || !toRelease.empty(); });
      if (toRelease.empty()) return;
      void* buffer = toRelease.front();
      toRelease.pop_front();
      lock.unlock();
      EXPECT_EQ(Raise(Release(buffer, kKeeper)), 0);
      lock.lock();
    }
  });

  StartLoop();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const uint64_t source = 0x100000 + static_cast<uint64_t>(p) * 0x10000;
      for (int i = 0; i < kEventsPerProducer; ++i) EXPECT_EQ(RaiseCounted(source, 0), 0);
    });
  }
  std::thread requester([&] {
    for (int r = 0; r < kRequests; ++r) {
      _EventParmsIn request = Event(0, EVENT_CLASS_8, 0);
      request.request = 1 + static_cast<uint64_t>(r % 10);
      EXPECT_EQ(Raise(request), 0);
    }
  });
  std::thread canceller([&] {
    std::minstd_rand random(7);
    for (int c = 0; c < kRequests; ++c) {
      _EventParmsIn cancel = Event(0, EVENT_CANCEL, 0);
      cancel.request = 1 + random() % 10;
      EXPECT_EQ(Raise(cancel), 0);
      std::this_thread::yield();
    }
  });
  for (auto& producer : producers) producer.join();
  requester.join();
  canceller.join();
  // Request threads may wait for the releaser; they all come back from Read.
  for (PLUGININFO* plugin : plugins) Access::requests(*core).WaitForRequestThreads(plugin);
  StopLoop();
  {
    std::lock_guard<std::mutex> lock(releaseMutex);
    releaserDone = true;
  }
  releaseReady.notify_one();
  releaser.join();

  std::multiset<uint64_t> expected;
  {
    std::lock_guard<std::mutex> lock(acceptedMutex);
    expected = accepted;
  }
  EXPECT_GE(expected.size(), static_cast<std::size_t>(kProducers * kEventsPerProducer));
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen[0], expected);
    EXPECT_EQ(seen[1], expected);
  }
  EXPECT_EQ(badPayloads.load(), 0);
  EXPECT_EQ(Fake(2).ReadCount(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(Access::bufferHolders(*core).Size(), 0u);
  Access::ReportLeaks(*core);
  EXPECT_EQ(core->Count("leaked"), 0u);
}

}  // namespace
}  // namespace dvrtest::event_bus
