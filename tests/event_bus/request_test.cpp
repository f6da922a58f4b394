// Requests: which plug-ins get request threads and what their Read sees,
// cancellation and reopening, the request-handle checks, pacing, and waiting
// for request threads before a plug-in is unloaded.
#include <pthread.h>

#include <cstring>
#include <set>

#include "tests/event_bus/bus_fixture.h"

namespace dvrtest::event_bus {
namespace {

constexpr uint64_t kReaderA = 0x10000;
constexpr uint64_t kReaderB = 0x20000;
constexpr uint64_t kNoReader = 0x30000;
constexpr uint64_t kWriter = 0x40000;
constexpr uint64_t kHandle = 0x77;

class RequestTest : public BusTest {
 protected:
  PLUGININFO& AddReader(int slot, uint64_t id, uint64_t mask = kAll) {
    PluginSetup setup = Subscribing(id, mask);
    setup.wantsReader = true;
    setup.wantsWrite = false;
    return AddPlugin(slot, setup);
  }
  static _EventParmsIn Request(uint64_t handle, uint64_t eventClass, uint64_t eventType, const void* data,
                               int32_t length) {
    _EventParmsIn record = Event(0, eventClass, eventType, data, length);
    record.request = handle;
    return record;
  }
  static _EventParmsIn Cancel(uint64_t handle) {
    _EventParmsIn record = Event(0, EVENT_CANCEL, 0);
    record.request = handle;
    return record;
  }
  // An event of a request, as a request thread raises it from inside Read.
  static _EventParmsIn Result(uint64_t source, uint64_t handle, const void* data, int32_t length) {
    _EventParmsIn record = Event(source, EVENT_CLASS_4, 0, data, length);
    record.request = handle;
    return record;
  }
  // Until every request thread has come back from Read (without closing any plug-in).
  void WaitForIdleRequestThreads() {
    ASSERT_TRUE(WaitUntil([&] {
      dvr::MutexLock lock(Access::requests(*core).requestMutex);
      return Access::requests(*core).requestThreads.empty();
    }));
  }
  void WaitForReads(int slot, std::size_t count) {
    ASSERT_TRUE(WaitUntil([&] { return Fake(slot).ReadCount() >= count; })) << "slot " << slot;
  }
};

TEST_F(RequestTest, OnlyMatchingReadersGetAThreadEachWithItsOwnCopy) {
  AddReader(0, kReaderA);
  AddReader(1, kReaderB, 0x800000);            // request key of type bit 24 is bit 23
  AddPlugin(2, Subscribing(kNoReader, kAll));  // matches, but wants no reader
  PluginSetup noEntry = Subscribing(0x50000, kAll);
  noEntry.wantsReader = true;
  noEntry.entries = kWrite | kIoctl;  // no Read to call
  AddPlugin(3, noEntry);
  AddReader(4, 0x60000, 0x1);  // does not match

  // Both threads stay in Read until both have been called, so that their
  // threads and copies exist at the same time.
  auto bothCalled = [](_ReadParmsIn*, _ReadParmsOut*) {
    EXPECT_TRUE(WaitUntil([] { return Fake(0).ReadCount() == 1 && Fake(1).ReadCount() == 1; }));
    return 0;
  };
  Fake(0).onRead = bothCalled;
  Fake(1).onRead = bothCalled;
  const char text[] = "request payload";
  EXPECT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, EVENT_TYPE_STREAM, text, sizeof text)), 0);
  WaitForReads(0, 1);
  WaitForReads(1, 1);
  for (PLUGININFO* plugin : plugins) Access::requests(*core).WaitForRequestThreads(plugin);

  const ReadCall a = Fake(0).Reads()[0];
  const ReadCall b = Fake(1).Reads()[0];
  for (const ReadCall& call : {a, b}) {
    EXPECT_EQ(call.in.size, 40u);
    EXPECT_EQ(call.in.version, 1u);
    EXPECT_EQ(call.in.reserved, 0u);
    EXPECT_EQ(call.in.readFlag, 1u);
    EXPECT_EQ(call.in.length, static_cast<int32_t>(sizeof text));
    EXPECT_EQ(call.in.request, kHandle);
    EXPECT_EQ(call.payload, std::string(text, sizeof text));
    EXPECT_NE(call.in.data, static_cast<const void*>(text));
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }
  EXPECT_NE(a.in.data, b.in.data);
  EXPECT_NE(a.thread, b.thread);
  EXPECT_EQ(Fake(2).ReadCount(), 0u);
  EXPECT_EQ(Fake(4).ReadCount(), 0u);
  EXPECT_EQ(QueueSize(), 0u);  // a request is never queued
}

TEST_F(RequestTest, NullPayloadKeepsItsLength) {
  AddReader(0, kReaderA);
  EXPECT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, 0, nullptr, 42)), 0);
  WaitForReads(0, 1);
  const ReadCall call = Fake(0).Reads()[0];
  EXPECT_EQ(call.in.data, nullptr);
  EXPECT_EQ(call.in.length, 42);
}

TEST_F(RequestTest, CancelledHandleRefusesItsEventsUntilANewRequestReopensIt) {
  AddReader(0, kReaderA);
  AddPlugin(1, Subscribing(kWriter, kAll));
  std::mutex mutex;
  std::vector<int32_t> results;  // guarded by mutex
  Fake(0).onRead = [&](_ReadParmsIn* in, _ReadParmsOut*) {
    const char text[] = "result";
    const int32_t result = Raise(Result(kReaderA, in->request, text, sizeof text));
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(result);
    return 0;
  };
  auto Results = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  };
  StartLoop();
  ASSERT_EQ(Raise(Cancel(kHandle)), 0);
  ASSERT_EQ(Raise(Cancel(kHandle)), 0);  // cancelling twice keeps one entry
  {
    auto& requests = Access::requests(*core);
    dvr::MutexLock lock(requests.requestMutex);
    EXPECT_EQ(requests.cancelledRequests.count(kHandle), 1u);
  }
  // The request reopens its handle before its thread starts.
  ASSERT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, 0, nullptr, 0)), 0);
  ASSERT_TRUE(WaitUntil([&] { return Results().size() == 1; }));
  EXPECT_EQ(Results()[0], 0);
  ASSERT_TRUE(WaitUntil([&] { return Fake(1).WriteCount() == 1; }));
  WaitForIdleRequestThreads();  // before the hook is replaced

  // Cancelled while the thread runs: its event is refused.
  std::atomic<bool> cancelled{false};
  Fake(0).onRead = [&](_ReadParmsIn* in, _ReadParmsOut*) {
    EXPECT_TRUE(WaitUntil([&] { return cancelled.load(); }));
    const char text[] = "too late";
    const int32_t result = Raise(Result(kReaderA, in->request, text, sizeof text));
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(result);
    return 0;
  };
  ASSERT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, 0, nullptr, 0)), 0);
  ASSERT_EQ(Raise(Cancel(kHandle)), 0);
  cancelled = true;
  ASSERT_TRUE(WaitUntil([&] { return Results().size() == 2; }));
  EXPECT_EQ(Results()[1], EVENT_RESULT_REFUSED);
  StopLoop();
  EXPECT_EQ(Fake(1).WriteCount(), 1u);
  EXPECT_EQ(Access::bufferHolders(*core).Size(), 0u);
}

TEST_F(RequestTest, RequestHandleIsRefusedOutsideItsRequestThread) {
  AddPlugin(0, Subscribing(kWriter, kAll));
  const char text[] = "foreign";
  // From a thread that is no request thread (this one), with payload and without.
  EXPECT_EQ(Raise(Result(kWriter, kHandle, text, sizeof text)), EVENT_RESULT_REFUSED);
  EXPECT_EQ(Raise(Result(kWriter, kHandle, nullptr, 0)), EVENT_RESULT_REFUSED);
  // From inside Write, on the broadcast loop's thread.
  int32_t fromWrite = -9;
  Fake(0).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut*) {
    if (in->request == 0) fromWrite = Raise(Result(kWriter, kHandle, text, sizeof text));
    return 0;
  };
  ASSERT_EQ(Raise(Event(0x90000, EVENT_CLASS_4, 0, text, sizeof text)), 0);
  DrainNow();
  EXPECT_EQ(fromWrite, EVENT_RESULT_REFUSED);
  EXPECT_EQ(Fake(0).WriteCount(), 1u);
}

TEST_F(RequestTest, SecondPayloadWaitsUntilTheFirstIsFreedEventsWithoutPayloadDoNot) {
  AddReader(0, kReaderA);
  // The writer retains every payload; the test releases it.
  PluginSetup writer = Subscribing(kWriter, kAll);
  AddPlugin(1, writer);
  std::mutex mutex;
  std::vector<void*> retained;  // guarded by mutex
  Fake(1).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut* out) {
    if (in->data != nullptr) {
      out->retained = 1;
      std::lock_guard<std::mutex> lock(mutex);
      retained.push_back(in->data);
    }
    return 0;
  };
  std::atomic<int> stage{0};
  std::atomic<bool> released{false};
  std::atomic<bool> releasedBeforeSecondReturned{false};
  Fake(0).onRead = [&](_ReadParmsIn* in, _ReadParmsOut*) {
    const char first[] = "first";
    const char second[] = "second";
    EXPECT_EQ(Raise(Result(kReaderA, in->request, first, sizeof first)), 0);
    EXPECT_EQ(Raise(Result(kReaderA, in->request, nullptr, 0)), 0);  // never waits
    stage = 1;
    EXPECT_EQ(Raise(Result(kReaderA, in->request, second, sizeof second)), 0);
    releasedBeforeSecondReturned = released.load();
    stage = 2;
    return 0;
  };
  StartLoop();
  ASSERT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, 0, nullptr, 0)), 0);
  ASSERT_TRUE(WaitUntil([&] { return stage.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Fake(1).WriteCount() == 2; }));  // first payload and the empty one
  // The broadcast of the first payload is over; it stays retained, so the
  // second event must still be waiting.
  EXPECT_FALSE(WaitUntil([&] { return stage.load() == 2; }, 200ms));
  void* first = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(retained.size(), 1u);
    first = retained[0];
  }
  released = true;
  EXPECT_EQ(Raise(Release(first, kWriter)), 0);  // frees it and wakes the thread
  ASSERT_TRUE(WaitUntil([&] { return stage.load() == 2; }));
  EXPECT_TRUE(releasedBeforeSecondReturned.load());
  ASSERT_TRUE(WaitUntil([&] { return Fake(1).WriteCount() == 3; }));
  StopLoop();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(retained.size(), 2u);
  EXPECT_EQ(Raise(Release(retained[1], kWriter)), 0);
  EXPECT_EQ(Access::bufferHolders(*core).Size(), 0u);
}

TEST_F(RequestTest, UnloadEndsAPacingWaitForAPayloadThatIsNeverReleased) {
  PLUGININFO& reader = AddReader(0, kReaderA);
  AddPlugin(1, Subscribing(kWriter, kAll));
  std::atomic<void*> kept{nullptr};
  Fake(1).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut* out) {
    out->retained = 1;  // and never given back during the run
    kept = in->data;
    return 0;
  };
  std::atomic<bool> raisingSecond{false};
  std::atomic<bool> secondDone{false};
  std::atomic<int32_t> second{-9};
  Fake(0).onRead = [&](_ReadParmsIn* in, _ReadParmsOut*) {
    const char text[] = "payload";
    EXPECT_EQ(Raise(Result(kReaderA, in->request, text, sizeof text)), 0);
    raisingSecond = true;
    second = Raise(Result(kReaderA, in->request, text, sizeof text));
    secondDone = true;
    return 0;
  };
  StartLoop();
  ASSERT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, 0, nullptr, 0)), 0);
  ASSERT_TRUE(WaitUntil([&] { return raisingSecond.load() && kept.load() != nullptr; }));
  EXPECT_FALSE(WaitUntil([&] { return secondDone.load(); }, 100ms));  // paced behind the retained one
  StopLoop();

  std::atomic<bool> unloaded{false};
  std::thread unload([&] {
    Access::requests(*core).WaitForRequestThreads(&reader);
    unloaded = true;
  });
  const bool ended = WaitUntil([&] { return unloaded.load(); });
  EXPECT_EQ(Raise(Release(kept.load(), kWriter)), 0);  // frees it (and would unblock a stuck wait)
  unload.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(second.load(), EVENT_RESULT_REFUSED);
  EXPECT_EQ(Access::bufferHolders(*core).Size(), 0u);
}

// While it lives, no new thread of the process can be created: the default
// stack size is larger than the address space.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 48);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

TEST_F(RequestTest, RequestThreadThatCannotStartIsLoggedAndTheOthersAreStillTried) {
  PluginSetup first = Subscribing(kReaderA, kAll);
  first.wantsReader = true;
  first.fileName = "first.so";
  PLUGININFO& a = AddPlugin(0, first);
  PluginSetup second = Subscribing(kReaderB, kAll);
  second.wantsReader = true;
  second.fileName = "second.so";
  PLUGININFO& b = AddPlugin(1, second);
  const char text[] = "payload";
  {
    NoNewThreads refuse;
    EXPECT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, 0, text, sizeof text)), 0);
  }
  EXPECT_EQ(core->Count("plugin first.so request thread not started"), 1u);
  EXPECT_EQ(core->Count("plugin second.so request thread not started"), 1u);
  // Nothing is left counted as running, so unloading does not wait.
  Access::requests(*core).WaitForRequestThreads(&a);
  Access::requests(*core).WaitForRequestThreads(&b);
  EXPECT_EQ(Fake(0).ReadCount() + Fake(1).ReadCount(), 0u);
}

TEST_F(RequestTest, UnloadWaitsForReadAndThenStartsNoMoreThreadsForThePlugin) {
  PLUGININFO& reader = AddReader(0, kReaderA);
  AddReader(1, kReaderB);
  std::atomic<bool> mayReturn{false};
  std::atomic<bool> readReturned{false};
  Fake(0).onRead = [&](_ReadParmsIn*, _ReadParmsOut*) {
    EXPECT_TRUE(WaitUntil([&] { return mayReturn.load(); }));
    readReturned = true;
    return 0;
  };
  ASSERT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, 0, nullptr, 0)), 0);
  WaitForReads(0, 1);

  std::atomic<bool> waited{false};
  std::thread unload([&] {
    Access::requests(*core).WaitForRequestThreads(&reader);
    EXPECT_TRUE(readReturned.load());
    waited = true;
  });
  EXPECT_FALSE(WaitUntil([&] { return waited.load(); }, 100ms));
  mayReturn = true;
  ASSERT_TRUE(WaitUntil([&] { return waited.load(); }));
  unload.join();

  // The unloaded plug-in gets no new request threads; the others still do.
  ASSERT_EQ(Raise(Request(kHandle, EVENT_CLASS_8, 0, nullptr, 0)), 0);
  WaitForReads(1, 2);
  for (PLUGININFO* plugin : plugins) Access::requests(*core).WaitForRequestThreads(plugin);
  EXPECT_EQ(Fake(0).ReadCount(), 1u);
  dvr::MutexLock lock(Access::requests(*core).requestMutex);
  EXPECT_TRUE(Access::requests(*core).requestThreads.empty());
}

}  // namespace
}  // namespace dvrtest::event_bus
