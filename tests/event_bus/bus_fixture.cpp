/*
 * Provides fake plug-ins that record what the core calls, and the fixture that drives one core per
 * test. The entry points are stamped out once per slot, so a plain function pointer still finds
 * its own fake in a global array; each call is recorded there and then passed to the slot's hook.
 * Records raised through the plug-in callback enter the core's queue and come back to the fakes
 * through the broadcast loop, run on its own thread or on the caller's. The fakes outlive each
 * test, so SetUp empties them, and TearDown ends all calls before it clears the hooks.
 */
#include "tests/event_bus/bus_fixture.h"

#include <array>
#include <cstring>
#include <utility>

#include "tests/support/fake_plugin.h"

namespace dvrtest::event_bus {

namespace {

std::array<FakePlugin, kSlots> g_fakes;
// It is not reset between tests; what counts is the relative order of calls across the fakes.
std::atomic<uint64_t> g_sequence{0};

std::string PayloadOf(const void* data, int64_t length) {
  // A negative length would turn into a huge size in the cast below, so it yields an empty
  // payload, as null does.
  if (data == nullptr || length <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

// Appends what `make` builds to one of the fake's lists under the fake's lock
// (so that the sequence numbers of one fake's calls follow its list), then
// wakes whoever waits for the fake.
template <typename Call, typename Make>
void Record(FakePlugin& fake, std::vector<Call>& calls, Make make) {
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    calls.push_back(make());
  }
  fake.changed.notify_all();
}

template <int N>
int32_t FakeWrite(_WriteParmsIn* in, _WriteParmsOut* out) {
  FakePlugin& fake = g_fakes[N];
  Record(fake, fake.writes, [&] { return WriteCall{*in, *out, PayloadOf(in->data, in->length), g_sequence++}; });
  // The hook runs after Record has released the mutex, so it may query the same fake or raise
  // events without deadlocking. Without a hook the call reports success.
  return fake.onWrite ? fake.onWrite(in, out) : 0;
}

template <int N>
int32_t FakeIoctl(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  FakePlugin& fake = g_fakes[N];
  Record(fake, fake.ioctls, [&] {
    return IoctlCall{*in, *out, PayloadOf(in->data.pointer, in->data.length), g_sequence++};
  });
  return fake.onIoctl ? fake.onIoctl(in, out) : 0;
}

template <int N>
int32_t FakeRead(_ReadParmsIn* in, _ReadParmsOut* out) {
  FakePlugin& fake = g_fakes[N];
  Record(fake, fake.reads, [&] { return ReadCall{*in, PayloadOf(in->data, in->length), std::this_thread::get_id()}; });
  return fake.onRead ? fake.onRead(in, out) : 0;
}

struct EntryTable {
  PluginWriteFn write;
  PluginIoctlFn ioctl;
  PluginReadFn read;
};

template <std::size_t... N>
constexpr std::array<EntryTable, kSlots> MakeEntries(std::index_sequence<N...>) {
  // The pack expands to one table per slot, so slot 2 gets FakeWrite<2>, which records into
  // g_fakes[2].
  return {EntryTable{&FakeWrite<N>, &FakeIoctl<N>, &FakeRead<N>}...};
}
constexpr std::array<EntryTable, kSlots> kEntries = MakeEntries(std::make_index_sequence<kSlots>());

}  // namespace

FakePlugin& Fake(int slot) { return g_fakes.at(static_cast<std::size_t>(slot)); }

std::size_t FakePlugin::WriteCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return writes.size();
}
std::size_t FakePlugin::IoctlCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return ioctls.size();
}
std::size_t FakePlugin::ReadCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return reads.size();
}
std::vector<WriteCall> FakePlugin::Writes() {
  std::lock_guard<std::mutex> lock(mutex);
  // Returns a copy made under the lock, so a test can walk it while calls are still arriving.
  return writes;
}
std::vector<IoctlCall> FakePlugin::Ioctls() {
  std::lock_guard<std::mutex> lock(mutex);
  return ioctls;
}
std::vector<ReadCall> FakePlugin::Reads() {
  std::lock_guard<std::mutex> lock(mutex);
  return reads;
}

PluginSetup Subscribing(uint64_t id, uint64_t mask) {
  PluginSetup setup;
  setup.id = id;
  for (auto& m : setup.masks) m = mask;
  return setup;
}

void BusTest::SetUp() {
  for (auto& fake : g_fakes) {
    std::lock_guard<std::mutex> lock(fake.mutex);
    fake.writes.clear();
    fake.ioctls.clear();
    fake.reads.clear();
    fake.onWrite = nullptr;
    fake.onIoctl = nullptr;
    fake.onRead = nullptr;
  }
  core = std::make_unique<dvrtest::RecordingCore>(dvrtest::RecordingCore::Output::kRecord, "/nonexistent/dvrcore");
}

void BusTest::TearDown() {
  if (loop_.joinable()) {
    StopLoop();
  } else if (QueueSize() != 0) {
    // Records raised without a loop are delivered here, while the hooks and the core still exist.
    DrainNow();
  }
  // No request thread may outlive the test's hooks or the core.
  for (PLUGININFO* plugin : plugins) Access::requests(*core).WaitForRequestThreads(plugin);
  // The core goes before the hooks are cleared, so nothing can be calling a hook while it is being
  // replaced.
  core.reset();
  for (auto& fake : g_fakes) {
    fake.onWrite = nullptr;
    fake.onIoctl = nullptr;
    fake.onRead = nullptr;
  }
}

PLUGININFO& BusTest::AddPlugin(int slot, PluginSetup setup) {
  // The qualified name is the support function that builds a PLUGININFO, not this namespace's
  // struct of the same name.
  auto plugin =
      dvrtest::FakePlugin(setup.id, setup.fileName.empty() ? "fake" + std::to_string(slot) + ".so" : setup.fileName);
  const EntryTable& entries = kEntries.at(static_cast<std::size_t>(slot));
  if (setup.entries & kWrite) plugin->Write = entries.write;
  if (setup.entries & kIoctl) plugin->IOCTL = entries.ioctl;
  if (setup.entries & kRead) plugin->Read = entries.read;
  // Copies all masks at once, which requires both arrays to have the same layout.
  std::memcpy(plugin->info.subscriptions, setup.masks, sizeof setup.masks);
  plugin->info.wantsWrite = setup.wantsWrite ? 1 : 0;
  plugin->info.wantsReader = setup.wantsReader ? 1 : 0;
  PLUGININFO& record = dvrtest::Install(*core, std::move(plugin));
  plugins.push_back(&record);
  return record;
}

int32_t BusTest::Raise(_EventParmsIn record) {
  _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
  // The callback's return value and the verdict are separate: the first must be 0 even for a
  // refused event, and the refusal is read from out.result.
  EXPECT_EQ(PluginEventCallback(&record, &out), 0);
  return out.result;
}

void BusTest::StartLoop() {
  // Needs a StopLoop before it is called again, since assigning to a thread that is still joinable
  // terminates the program.
  loop_ = std::thread([this] { Access::BroadcastEvents(*core); });
}

void BusTest::StopLoop() {
  Access::RequestStop(*core, false);
  loop_.join();
}

void BusTest::DrainNow() {
  // The stop has to come first, or the loop would wait for more records instead of returning once
  // the queue is empty. Later raises are refused.
  Access::RequestStop(*core, false);
  Access::BroadcastEvents(*core);
}

std::size_t BusTest::QueueSize() {
  return Access::WithQueueLock(*core, [this] { return Access::eventQueue(*core).size(); });
}

}  // namespace dvrtest::event_bus
