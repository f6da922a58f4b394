// stress_plugin: the plug-in of the stress test, one library that plays the
// role its file name gives it (stress_protocol.h describes the roles). Built
// against the public plug-in header and the stress protocol only.
//
// Threads: Load, Open, Close, Unload and Write run on the core's main thread;
// IOCTL code 1 on the worker thread, code 2 on the main thread, code 4 on the
// I/O service thread; Read on the reader thread and on request threads. All
// state shared between them is atomic or guarded by stateMutex.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore_plugin.h"
#include "tests/reliability/plugins/stress_protocol.h"

namespace {

enum class Role { kProducer, kSink, kKeeper, kReader, kUnknown };

Role role = Role::kUnknown;             // set in Load, read-only afterwards
unsigned producerIndex = 0;             // producers only: 0..2
uint64_t pluginId = 0;                  // set in Load, read-only afterwards
std::string stem;                       // set in Load, read-only afterwards
PluginEventCallbackFn raise = nullptr;  // set in Load, read-only afterwards

std::mutex stateMutex;
std::condition_variable closedCondition;  // paired with stateMutex; notified by Close
bool closed = false;                      // guarded by stateMutex

// Producer counters, written by the worker and the I/O thread, read at Unload.
std::atomic<uint64_t> accepted{0};  // events with result 0 (numbers 0..accepted-1)
std::atomic<uint64_t> refused{0};   // events refused (the stop), at most one
std::atomic<uint64_t> requestsRaised{0};
std::atomic<uint64_t> cancelsRaised{0};
std::atomic<uint64_t> supervisorAccepted{0};  // progress and pong packets handed over
std::atomic<uint64_t> supervisorRefused{0};
std::atomic<uint64_t> pingsReceived{0};
std::atomic<uint64_t> updatesAccepted{0};
std::atomic<uint64_t> configDocuments{0};  // IOCTL code 2 calls, every role
std::atomic<uint64_t> errors{0};           // failed checks
std::string firstError;                    // guarded by stateMutex

// Sink and keeper: next expected number per origin; received counts.
std::map<uint64_t, uint64_t> nextNumber;  // guarded by stateMutex (main thread only in fact)
std::map<uint64_t, uint64_t> received;    // guarded by stateMutex

// Keeper: retained payloads waiting for release, and those kept for good.
std::deque<void*> toRelease;  // guarded by stateMutex
std::vector<void*> held;      // guarded by stateMutex
std::atomic<uint64_t> releasedByWorker{0};
std::atomic<uint64_t> releasedInWrite{0};
std::atomic<uint64_t> retainedTotal{0};

// Reader: events accepted per request handle.
std::map<uint64_t, uint64_t> requestAccepted;  // guarded by stateMutex
std::atomic<uint64_t> requestThreads{0};

void Fail(const std::string& what) {
  if (errors.fetch_add(1) == 0) {
    std::lock_guard<std::mutex> lock(stateMutex);
    firstError = what;
  }
}

uint8_t FillerByte(uint64_t number, std::size_t i) { return static_cast<uint8_t>(number * 31 + i); }

// A payload of `length` bytes (at least the head) for origin/number.
std::vector<uint8_t> BuildPayload(uint64_t origin, uint64_t number, uint32_t length) {
  std::vector<uint8_t> bytes(length);
  dvrtest::stress::PayloadHead head{origin, number, length, 0};
  for (std::size_t i = sizeof head; i < length; ++i) {
    bytes[i] = FillerByte(number, i);
    head.checksum += bytes[i];
  }
  memcpy(bytes.data(), &head, sizeof head);
  return bytes;
}

// Checks a delivered payload; returns its head.
dvrtest::stress::PayloadHead CheckPayload(const void* data, int32_t length) {
  dvrtest::stress::PayloadHead head{};
  if (data == nullptr || length < static_cast<int32_t>(sizeof head)) {
    Fail("payload missing or short");
    return head;
  }
  memcpy(&head, data, sizeof head);
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  bool fillerOk = head.length == static_cast<uint32_t>(length);
  for (std::size_t i = sizeof head; fillerOk && i < head.length; ++i) {
    fillerOk = bytes[i] == FillerByte(head.number, i);
    sum += bytes[i];
  }
  if (!fillerOk || sum != head.checksum) Fail("payload damaged: origin " + std::to_string(head.origin));
  return head;
}

_EventParmsIn NewEvent() {
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  return in;
}

int32_t Raise(_EventParmsIn& in) {
  _EventParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  raise(&in, &out);
  return out.result;
}

// A malloc'ed packet for the supervisor; the core frees it whatever happens.
void SendToSupervisor(uint32_t command, uint32_t aux, const std::string& text) {
  const uint32_t length = static_cast<uint32_t>(IPC_HEADER_SIZE + text.size());
  auto* packet = static_cast<uint8_t*>(malloc(length));
  const _IpcPacketHeader header{length, IPC_TARGET_FOR_INDEX(PLUGIN_INDEX(pluginId)), command, aux};
  memcpy(packet, &header, sizeof header);
  memcpy(packet + IPC_HEADER_SIZE, text.data(), text.size());
  _EventParmsIn in = NewEvent();
  in.length = static_cast<int32_t>(length);
  in.data = packet;
  in.source = pluginId;
  in.eventClass = EVENT_TO_SUPERVISOR;
  (Raise(in) == EVENT_RESULT_OK ? supervisorAccepted : supervisorRefused).fetch_add(1);
}

void RaiseRequest(uint64_t handle) {
  const std::vector<uint8_t> payload = BuildPayload(handle, 0, 48);
  _EventParmsIn in = NewEvent();
  in.length = static_cast<int32_t>(payload.size());
  in.data = const_cast<uint8_t*>(payload.data());
  in.source = 0;
  in.request = handle;
  in.eventClass = dvrtest::stress::kRequestClass;
  Raise(in);
  requestsRaised.fetch_add(1);
}

void RaiseCancel(uint64_t handle) {
  _EventParmsIn in = NewEvent();
  in.source = 0;
  in.request = handle;
  in.eventClass = EVENT_CANCEL;
  Raise(in);
  cancelsRaised.fetch_add(1);
}

// producer1: a settings update that sets its own log level to 10 or 20.
void RaiseUpdate(uint64_t n) {
  const std::string text = "<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"" + std::to_string(pluginId) +
                           "\" LogLevel=\"" + std::to_string(n % 2 == 0 ? 10 : 20) + "\"/></Module></Modules></Qorv>";
  _EventParmsIn in = NewEvent();
  in.length = static_cast<int32_t>(text.size());
  in.data = const_cast<char*>(text.data());
  in.source = pluginId;
  in.eventClass = EVENT_CLASS_CONFIG;
  in.eventType = EVENT_TYPE_XML;
  if (Raise(in) == EVENT_RESULT_OK) updatesAccepted.fetch_add(1);
}

void RunProducer() {
  uint64_t number = 0;
  uint64_t lastRequest = 0;
  // Until the core refuses an event: it does so from the stop on, and Close
  // comes only after the stop.
  for (; number < dvrtest::stress::kMaxProducerEvents; ++number) {
    const std::vector<uint8_t> payload = BuildPayload(
        pluginId, number, static_cast<uint32_t>(sizeof(dvrtest::stress::PayloadHead) + (number * 37) % 1000));
    _EventParmsIn in = NewEvent();
    in.length = static_cast<int32_t>(payload.size());
    in.data = const_cast<uint8_t*>(payload.data());
    in.source = pluginId;
    in.eventClass = dvrtest::stress::kProducerClass;
    in.eventType = number % 2 == 1 ? dvrtest::stress::kOddType : dvrtest::stress::kEvenType;
    const int32_t result = Raise(in);
    if (result != EVENT_RESULT_OK) {
      if (result != EVENT_RESULT_REFUSED) Fail("producer event result " + std::to_string(result));
      refused.fetch_add(1);
      break;  // the core is stopping
    }
    accepted.fetch_add(1);

    if (number % dvrtest::stress::kRequestEvery == 0) {
      if (lastRequest != 0) RaiseCancel(lastRequest);
      lastRequest = dvrtest::stress::RequestHandle(producerIndex, number / dvrtest::stress::kRequestEvery);
      RaiseRequest(lastRequest);
    }
    if (number % dvrtest::stress::kProgressEvery == 0) {
      SendToSupervisor(dvrtest::stress::kProgressCommand, static_cast<uint32_t>(number), "progress");
    }
    if (producerIndex == 0 && number % dvrtest::stress::kUpdateEvery == 0)
      RaiseUpdate(number / dvrtest::stress::kUpdateEvery);
    // Paced, so that the queue stays short on a slow (sanitized) build too.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (lastRequest != 0) RaiseCancel(lastRequest);
  // Stay until Close, as every plug-in thread must.
  std::unique_lock<std::mutex> lock(stateMutex);
  closedCondition.wait(lock, [] { return closed; });
}

void ReleaseToCore(void* buffer) { ReleaseDeliveredBuffer(raise, pluginId, buffer); }

// Keeper's worker: gives retained payloads back, a few at a time, until Close.
void RunKeeperReleases() {
  std::unique_lock<std::mutex> lock(stateMutex);
  while (!closed) {
    closedCondition.wait_for(lock, std::chrono::milliseconds(1));
    while (!toRelease.empty()) {
      void* buffer = toRelease.front();
      toRelease.pop_front();
      lock.unlock();
      CheckPayload(buffer, static_cast<int32_t>(static_cast<dvrtest::stress::PayloadHead*>(buffer)->length));
      ReleaseToCore(buffer);
      releasedByWorker.fetch_add(1);
      lock.lock();
    }
  }
}

// Sink and keeper: numbers of one origin arrive in order, each once.
void CountDelivery(const dvrtest::stress::PayloadHead& head, uint64_t step, uint64_t first) {
  std::lock_guard<std::mutex> lock(stateMutex);
  auto [expected, fresh] = nextNumber.try_emplace(head.origin, first);
  if (head.number != expected->second) {
    if (errors.fetch_add(1) == 0) {
      firstError = "origin " + std::to_string(head.origin) + " number " + std::to_string(head.number) + " where " +
                   std::to_string(expected->second) + " was due";
    }
  }
  expected->second = head.number + step;
  ++received[head.origin];
}

void WriteSummary() {
  const std::string path = stem + ".summary";
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return;
  std::lock_guard<std::mutex> lock(stateMutex);
  fprintf(file, "id %llu\n", static_cast<unsigned long long>(pluginId));
  fprintf(file, "errors %llu\n", static_cast<unsigned long long>(errors.load()));
  if (!firstError.empty()) fprintf(file, "first_error %s\n", firstError.c_str());
  fprintf(file, "config_documents %llu\n", static_cast<unsigned long long>(configDocuments.load()));
  switch (role) {
    case Role::kProducer:
      fprintf(file, "accepted %llu\nrefused %llu\nrequests %llu\ncancels %llu\n",
              static_cast<unsigned long long>(accepted.load()), static_cast<unsigned long long>(refused.load()),
              static_cast<unsigned long long>(requestsRaised.load()),
              static_cast<unsigned long long>(cancelsRaised.load()));
      fprintf(file, "supervisor_accepted %llu\nsupervisor_refused %llu\npings %llu\nupdates %llu\n",
              static_cast<unsigned long long>(supervisorAccepted.load()),
              static_cast<unsigned long long>(supervisorRefused.load()),
              static_cast<unsigned long long>(pingsReceived.load()),
              static_cast<unsigned long long>(updatesAccepted.load()));
      break;
    case Role::kSink:
    case Role::kKeeper:
      for (const auto& [origin, count] : received) {
        fprintf(file, "received %llu %llu\n", static_cast<unsigned long long>(origin),
                static_cast<unsigned long long>(count));
      }
      if (role == Role::kKeeper) {
        for (void* buffer : held) fprintf(file, "held %p\n", buffer);
        fprintf(file, "retained %llu\nreleased_worker %llu\nreleased_write %llu\n",
                static_cast<unsigned long long>(retainedTotal.load()),
                static_cast<unsigned long long>(releasedByWorker.load()),
                static_cast<unsigned long long>(releasedInWrite.load()));
      }
      break;
    case Role::kReader:
      for (const auto& [handle, count] : requestAccepted) {
        fprintf(file, "request %llu %llu\n", static_cast<unsigned long long>(handle),
                static_cast<unsigned long long>(count));
      }
      fprintf(file, "request_threads %llu\n", static_cast<unsigned long long>(requestThreads.load()));
      break;
    case Role::kUnknown:
      break;
  }
  fclose(file);
}

void FindRole() {
  Dl_info info{};
  std::string name = "?";
  if (dladdr(reinterpret_cast<void*>(&FindRole), &info) != 0 && info.dli_fname != nullptr) {
    name = info.dli_fname;
    name = name.substr(name.rfind('/') + 1);
  }
  stem = name.substr(0, name.rfind('.'));
  if (stem.rfind("producer", 0) == 0 && stem.size() == 9 && stem[8] >= '1' && stem[8] <= '3') {
    role = Role::kProducer;
    producerIndex = static_cast<unsigned>(stem[8] - '1');
    pluginId = dvrtest::stress::kProducerIds[producerIndex];
  } else if (stem == "sink") {
    role = Role::kSink;
    pluginId = dvrtest::stress::kSinkId;
  } else if (stem == "keeper") {
    role = Role::kKeeper;
    pluginId = dvrtest::stress::kKeeperId;
  } else if (stem == "reader") {
    role = Role::kReader;
    pluginId = dvrtest::stress::kReaderId;
  }
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  FindRole();
  if (role == Role::kUnknown) {
    out->error = 1;
    return 0;
  }
  raise = in->eventCallback;
  out->id = pluginId;
  switch (role) {
    case Role::kProducer:
      out->wantsWorkerThread = 1;
      break;
    case Role::kSink:
      out->subscriptions[2] = dvrtest::stress::kOddType | dvrtest::stress::kEvenType;  // every producer event
      out->subscriptions[4] = dvrtest::stress::kReaderType;                            // every reader event
      out->wantsWrite = 1;
      break;
    case Role::kKeeper:
      out->subscriptions[2] = dvrtest::stress::kOddType;  // odd-numbered producer events only
      out->wantsWrite = 1;
      out->wantsWorkerThread = 1;
      break;
    case Role::kReader:
      out->subscriptions[3] = ~uint64_t{0};  // every request
      out->wantsReader = 1;
      break;
    case Role::kUnknown:
      break;
  }
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) {
  WriteSummary();
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) { return 0; }

int32_t Close(_CloseParmsIn*, _CloseParmsOut*) {
  std::vector<void*> remaining;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    closed = true;
    remaining.assign(toRelease.begin(), toRelease.end());
    toRelease.clear();
  }
  closedCondition.notify_all();
  // The keeper gives back everything but what it keeps for good. No Write
  // comes after Close: the broadcast loop has ended.
  for (void* buffer : remaining) {
    ReleaseToCore(buffer);
    releasedByWorker.fetch_add(1);
  }
  return 0;
}

int32_t Read(_ReadParmsIn* in, _ReadParmsOut*) {
  if (in->request == 0) {
    // The reader thread: nothing to read; stays until Close.
    std::unique_lock<std::mutex> lock(stateMutex);
    closedCondition.wait(lock, [] { return closed; });
    return 0;
  }
  requestThreads.fetch_add(1);
  if (in->data != nullptr) CheckPayload(in->data, in->length);
  uint64_t number = 0;
  for (; number < dvrtest::stress::kMaxRequestEvents; ++number) {
    const std::vector<uint8_t> payload =
        BuildPayload(in->request, number, static_cast<uint32_t>(sizeof(dvrtest::stress::PayloadHead) + number % 200));
    _EventParmsIn event = NewEvent();
    event.length = static_cast<int32_t>(payload.size());
    event.data = const_cast<uint8_t*>(payload.data());
    event.source = pluginId;
    event.request = in->request;
    event.eventClass = dvrtest::stress::kReaderClass;
    event.eventType = dvrtest::stress::kReaderType;
    if (Raise(event) != EVENT_RESULT_OK) break;  // cancelled or stopping
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  requestAccepted[in->request] += number;
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out) {
  const dvrtest::stress::PayloadHead head = CheckPayload(in->data, in->length);
  if (role == Role::kSink) {
    CountDelivery(head, 1, 0);
    return 0;
  }
  if (role != Role::kKeeper) return 0;
  if (in->eventType != dvrtest::stress::kOddType) Fail("keeper got an even event");
  CountDelivery(head, 2, 1);
  out->retained = 1;
  retainedTotal.fetch_add(1);
  void* releaseNow = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (held.size() < static_cast<std::size_t>(dvrtest::stress::kKeeperHeld)) {
      held.push_back(in->data);
    } else {
      toRelease.push_back(in->data);
      // Every tenth delivery gives the oldest one back right here, on the main thread.
      if (head.number % 20 == 1 && !toRelease.empty()) {
        releaseNow = toRelease.front();
        toRelease.pop_front();
      }
    }
  }
  if (releaseNow != nullptr) {
    ReleaseToCore(releaseNow);
    releasedInWrite.fetch_add(1);
  }
  return 0;
}

int32_t Seek(void*, void*) { return 0; }

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut*) {
  switch (in->code) {
    case IOCTL_WORKER_THREAD:
      if (role == Role::kProducer) RunProducer();
      if (role == Role::kKeeper) RunKeeperReleases();
      return 0;
    case IOCTL_UPDATE_CONFIG:
      configDocuments.fetch_add(1);
      return 0;
    case IOCTL_IPC_PACKET: {
      _IpcPacketHeader header{};
      if (in->data.length < sizeof header || in->data.pointer == nullptr) {
        Fail("short supervisor packet");
        return 0;
      }
      memcpy(&header, in->data.pointer, sizeof header);
      if (header.command == dvrtest::stress::kPingCommand && role == Role::kProducer) {
        pingsReceived.fetch_add(1);
        SendToSupervisor(dvrtest::stress::kPongCommand, header.aux, "pong");
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // extern "C"
