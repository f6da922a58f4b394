// Fuzzes the event entry: arbitrary event records, built from the input, are
// raised from three threads at once against a core whose table holds fake
// plug-ins, while the broadcast loop delivers them on libFuzzer's thread;
// then the core is stopped, the retained payloads are released, the request
// threads are waited for and the I/O service's work is run.
//
// Input: a first byte of switches (throttled, supervisor link present, the
// second plug-in's masks), then one 32-byte record description after another
// (see Describe). A record's data, when it has any, points into the input;
// its length is the input's number, negative ones kept, larger ones cut to
// what the input holds from there.
//
// Checked for every input: every delivered payload is the core's copy of
// exactly the bytes raised; nothing is left in the holder table, the queue or
// the request threads' table; and (by AddressSanitizer and LeakSanitizer,
// which libFuzzer runs after an input that allocated more than it freed) every
// payload the core took is freed exactly once.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "event_bus/event_match.h"
#include "tests/fuzz/fuzz_core.h"
#include "tests/support/event_records.h"
#include "tests/support/fake_plugin.h"

namespace {

using dvrtest::fuzz::Access;

constexpr std::size_t kRecordBytes = 32;
constexpr std::size_t kMaxRecords = 96;
constexpr int kThreads = 3;
constexpr uint64_t kRetainerId = 0x10000;      // Write, retains odd-tagged payloads
constexpr uint64_t kReaderId = 0x20000;        // Write and Read, masks from the input
constexpr uint64_t kConfigKeeperId = 0x30000;  // no Write; retains some configuration documents
constexpr uint64_t kSources[] = {kRetainerId, kReaderId, kConfigKeeperId, CORE_SOURCE_ID, 0x470000, 0xABCD0000};

// One raised record as the harness built it; `tag` (params[0]) is its number + 1.
struct Raised {
  _EventParmsIn in{};
  bool fromRetained = false;  // a release of a payload a fake plug-in retained
  int thread = 0;
};

std::vector<Raised> raised;  // built before the threads start; read-only while they run

std::mutex retainedMutex;
std::vector<std::pair<void*, uint64_t>> retained;  // guarded by retainedMutex: (payload, holder)

std::mutex readsMutex;
std::condition_variable readsChanged;  // paired with readsMutex
int readsDone = 0;                     // guarded by readsMutex

// A delivered record must carry the core's copy of exactly what was raised.
void CheckCopy(const void* data, int32_t length, uint64_t tag) {
  if (tag == 0 || tag > raised.size()) return;  // raised by a request thread
  const _EventParmsIn& original = raised[tag - 1].in;
  const bool payload = original.data != nullptr && original.length > 0;
  FUZZ_CHECK(length == (payload ? original.length : 0), "length %d for %d", length, original.length);
  FUZZ_CHECK((data != nullptr) == payload, "payload presence");
  if (!payload) return;
  FUZZ_CHECK(data != original.data, "the raiser's buffer was delivered, not a copy");
  FUZZ_CHECK(memcmp(data, original.data, static_cast<std::size_t>(length)) == 0, "the copy differs");
}

void Retain(void* data, uint64_t holder) {
  std::lock_guard<std::mutex> lock(retainedMutex);
  retained.emplace_back(data, holder);
}

int32_t RetainerWrite(_WriteParmsIn* in, _WriteParmsOut* out) {
  CheckCopy(in->data, in->length, in->params[0]);
  if (in->data != nullptr && in->params[0] % 2 == 1) {
    out->retained = 1;
    Retain(in->data, kRetainerId);
  }
  return 0;
}

int32_t PlainWrite(_WriteParmsIn* in, _WriteParmsOut* out) {
  CheckCopy(in->data, in->length, in->params[0]);
  out->error = in->params[0] % 5 == 0 ? 3 : 0;  // now and then a failing plug-in
  return 0;
}

int32_t ConfigIoctl(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  if (in->code == IOCTL_UPDATE_CONFIG && in->data.pointer != nullptr && in->data.length % 2 == 1) {
    out->status = 1;
    Retain(in->data.pointer, kConfigKeeperId);
  }
  return 0;
}

int32_t QuietIoctl(_IoctlParmsIn*, _IoctlParmsOut*) { return 0; }

// A request thread: raises up to three events of its request, then ends.
int32_t ReaderRead(_ReadParmsIn* in, _ReadParmsOut*) {
  static const char payload[] = "from a request thread";
  const int events = in->data != nullptr && in->length > 0 ? static_cast<const uint8_t*>(in->data)[0] % 4 : 1;
  for (int i = 0; i < events; ++i) {
    _EventParmsIn event = dvrtest::Event(kReaderId, EVENT_CLASS_4, 0, payload, sizeof payload);
    event.request = in->request;
    _EventParmsOut out{sizeof out, 1, 0};
    dvrtest::fuzz::Core().PluginEvent(&event, &out);
    if (out.result != EVENT_RESULT_OK) break;
  }
  {
    std::lock_guard<std::mutex> lock(readsMutex);
    ++readsDone;
  }
  readsChanged.notify_all();
  return 0;
}

PLUGININFO* readerPlugin = nullptr;  // set once, with the table

void BuildTable(dvrcore& core) {
  auto retainer = dvrtest::FakePlugin(kRetainerId, "retainer.so");
  for (uint64_t& mask : retainer->info.subscriptions) mask = ~uint64_t{0};
  retainer->info.wantsWrite = 1;
  retainer->Write = RetainerWrite;
  retainer->IOCTL = QuietIoctl;
  auto reader = dvrtest::FakePlugin(kReaderId, "reader.so");
  reader->info.wantsWrite = 1;
  reader->info.wantsReader = 1;
  reader->Write = PlainWrite;
  reader->Read = ReaderRead;
  reader->IOCTL = QuietIoctl;
  readerPlugin = reader.get();
  auto keeper = dvrtest::FakePlugin(kConfigKeeperId, "keeper.so");
  keeper->IOCTL = ConfigIoctl;
  dvrtest::Install(core, std::move(retainer));
  dvrtest::Install(core, std::move(reader));
  dvrtest::Install(core, std::move(keeper));
}

uint64_t Word(const uint8_t* bytes, std::size_t count) {
  uint64_t value = 0;
  memcpy(&value, bytes, count);
  return value;
}

// One record from 32 bytes of description:
//   0 thread   1 kind   2-3 class bits   4-7 type (bit 31 of the word: bit 24)
//   8-11 length   12 has data   13-14 data offset   15 source
//   16 request handle   17 stream start   18 level   19 raw class word (kind 6)
//   20-27 unused by the record itself, 28-31 params[1..]
Raised Describe(const uint8_t* d, const uint8_t* input, std::size_t inputSize, std::size_t number) {
  Raised record;
  _EventParmsIn& in = record.in;
  in.size = sizeof in;
  in.version = 1;
  record.thread = d[0] % kThreads;
  const uint64_t classBits = Word(d + 2, 2) & 0x4FF;
  uint64_t type = Word(d + 4, 4);
  type = (type & 0x7FFFFFFF) | ((type & 0x80000000) != 0 ? EVENT_TYPE_STREAM : 0);
  in.eventType = type;
  int32_t length = 0;
  memcpy(&length, d + 8, sizeof length);
  if (d[12] % 4 != 0) {
    const std::size_t offset = Word(d + 13, 2) % (inputSize + 1);
    in.data = const_cast<uint8_t*>(input + offset);
    const auto available = static_cast<int64_t>(inputSize - offset);
    if (length > available) length = static_cast<int32_t>(available);
  }
  in.length = length;
  in.source = kSources[d[15] % (sizeof kSources / sizeof kSources[0])];
  // Mostly none: an ordinary raiser is no request thread, so a handle gets it refused.
  in.request = (d[16] & 7) == 7 ? 1 + (d[16] >> 3) % 4 : 0;
  SetEventStreamStart(&in, d[17] % 3);  // 0, 1 (a start) or 2 (not a start either)
  in.params[0] = number + 1;
  switch (d[1] % 8) {
    case 0:
    case 7:
      in.eventClass = classBits;
      break;
    case 1:  // release: of a retained payload, or of an address nobody holds
      in.eventClass = EVENT_RELEASE;
      record.fromRetained = d[12] % 2 == 0;
      break;
    case 2:  // for the supervisor
      in.eventClass = EVENT_TO_SUPERVISOR;
      break;
    case 3:  // a request
      in.source = 0;
      in.request = d[16] % 5;
      in.eventClass = classBits;
      break;
    case 4:  // a cancellation
      in.source = 0;
      in.request = d[16] % 5;
      in.eventClass = EVENT_CANCEL;
      break;
    case 5:  // a log record: text, query, or both bits
      in.eventClass = EVENT_CLASS_LOG | (classBits & ~EVENT_CLASS_CONFIG);
      in.eventType = 1 + d[4] % 3;
      SetEventLevel(&in, d[18] % 128);
      break;
    case 6:  // any class word at all
      in.eventClass = Word(d + 19, 8) ^ (d[28] % 2 == 0 ? 0 : classBits);
      break;
  }
  // A message for the supervisor hands its buffer to the core, which frees it:
  // it must be a malloc'ed copy, whichever way the class word came about.
  if (in.eventClass == EVENT_TO_SUPERVISOR && in.data != nullptr) {
    const std::size_t bytes = length > 0 ? static_cast<std::size_t>(length) : 1;
    void* owned = malloc(bytes);
    memcpy(owned, in.data, length > 0 ? bytes : 0);
    in.data = owned;
  }
  return record;
}

void RaiseAll(int thread, dvrcore& core) {
  for (Raised& record : raised) {
    if (record.thread != thread) continue;
    _EventParmsIn in = record.in;
    if (record.fromRetained) {
      std::lock_guard<std::mutex> lock(retainedMutex);
      if (!retained.empty()) {
        // With its holder, or (every other time) with somebody else's ID.
        const auto [data, holder] = retained.back();
        in.data = data;
        if (in.params[0] % 2 == 0 || in.source == holder) {
          in.source = holder;
          retained.pop_back();
        }
      }
    }
    _EventParmsOut out{sizeof out, 1, 0};
    core.PluginEvent(&in, &out);
  }
}

// The request threads the core starts for the accepted requests: the reader
// is the only plug-in that reads.
int ExpectedReads() {
  int reads = 0;
  for (const Raised& record : raised) {
    const _EventParmsIn& in = record.in;
    if (in.source != 0 || in.eventClass == EVENT_CANCEL || in.length < 0) continue;
    if (dvr::Matches(in.eventClass, dvr::RequestKey(in.eventType), readerPlugin->info.subscriptions)) ++reads;
  }
  return reads;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Configuration documents make the core save core.xml in its working directory.
  dvrtest::fuzz::EnterScratchDirectory(argc, argv, "dvrcore_fuzz_events");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  dvrcore& core = dvrtest::fuzz::Core();
  static const bool tableBuilt = (BuildTable(core), true);
  (void)tableBuilt;

  const uint8_t switches = data[0];
  Access::throttled(core).store((switches & 1) != 0);
  Access::ipcOpen(core).store((switches & 2) != 0);
  readerPlugin->info.subscriptions[2] = (switches & 4) != 0 ? ~uint64_t{0} : 0x1;  // class 0x4
  readerPlugin->info.subscriptions[3] = (switches & 8) != 0 ? ~uint64_t{0} : 0;    // class 0x8
  Access::stopRequested(core).store(false);
  for (auto& level : Access::logLevels(core)) level.store(-1);
  {
    std::lock_guard<std::mutex> lock(readsMutex);
    readsDone = 0;
  }

  raised.clear();
  for (std::size_t at = 1; at + kRecordBytes <= size && raised.size() < kMaxRecords; at += kRecordBytes) {
    raised.push_back(Describe(data + at, data, size, raised.size()));
  }

  // Three raisers, the broadcast loop here, and a stop once the raisers are done.
  std::vector<std::thread> raisers;
  for (int thread = 0; thread < kThreads; ++thread) raisers.emplace_back(RaiseAll, thread, std::ref(core));
  std::thread stopper([&raisers, &core] {
    for (std::thread& raiser : raisers) raiser.join();
    Access::RequestStop(core, false);
  });
  Access::BroadcastEvents(core);
  stopper.join();

  // The plug-ins give back what they kept, then the request threads end.
  std::vector<std::pair<void*, uint64_t>> kept;
  {
    std::lock_guard<std::mutex> lock(retainedMutex);
    kept.swap(retained);
  }
  for (const auto& [buffer, holder] : kept) {
    _EventParmsIn release = dvrtest::Release(buffer, holder);
    _EventParmsOut out{sizeof out, 1, 0};
    core.PluginEvent(&release, &out);
  }
  const int expectedReads = ExpectedReads();
  {
    std::unique_lock<std::mutex> lock(readsMutex);
    FUZZ_CHECK(readsChanged.wait_for(lock, std::chrono::seconds(20), [&] { return readsDone >= expectedReads; }),
               "%d of %d request threads ended", readsDone, expectedReads);
  }
  // A request thread unregisters right after its Read; wait for the last one.
  for (int spins = 0;; ++spins) {
    {
      auto& requests = Access::requests(core);
      dvr::MutexLock lock(requests.requestMutex);
      if (requests.requestThreads.empty()) break;
    }
    FUZZ_CHECK(spins < 20000, "request threads never unregistered");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  // The I/O service's share: supervisor messages and settings updates.
  auto& io = Access::ioService(core);
  io.restart();
  io.poll();
  Access::FreeUnsentIpc(core);

  FUZZ_CHECK(Access::bufferHolders(core).Size() == 0, "%zu holder entries left", Access::bufferHolders(core).Size());
  FUZZ_CHECK(Access::WithQueueLock(core, [&core] { return Access::eventQueue(core).empty(); }),
             "records left in the queue");
  // Raised after the stop by a request thread: refused, nothing queued.
  Access::DiscardQueuedEvents(core);
  return 0;
}
