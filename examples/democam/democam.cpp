// democam - a sample dvrcore plug-in, in C++: a synthetic camera. Its worker
// thread raises one video record per frame at a steady rate.
//
// What it shows:
//   - asking for a worker thread (IOCTL code 1) and keeping it until Close;
//   - raising video records: class bit 0x1 with type bit 24 (EVENT_TYPE_STREAM),
//     a start record (streamStart 1) every StartEvery frames;
//   - reacting to the results of a video record as every source must:
//       3 (not admitted) and 4 (too long since the last start record): the
//         stream has lost its admission; the next record must be a start record;
//       5 (memory is low): the stream has lost its admission too; back off,
//         then try again with a start record;
//       1: the core is stopping; -1: the core could not copy the payload.
//
// Frames: eventType = kFrameType (bit 24 plus bit 8, the bit that this camera
// and the recorder sample agree on); params[0] = the frame's sequence number;
// the payload is FrameBytes bytes: the sequence number (8 bytes, little-endian)
// and then a fill byte (the sequence's low byte). The core copies the payload,
// so the camera reuses one buffer.
//
// Settings come from democam.xml in the working directory, all optional:
//     <DemoCam FrameBytes="4096" FramesPerSecond="25" StartEvery="25"/>
// StartEvery is 1 to 767: after a start record the core takes at most 766
// more records of the stream before it wants the next start record.
//
// Threads and locks: the worker runs from Load (before Open!) until it sees
// `closing`; Open and Close run on the main thread. The worker waits for Open
// before it produces anything, and Close wakes it; both flags and the settings
// are guarded by stateMutex.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <tinyxml.h>

#include "dvrcore_plugin.h"
#include "dvrcore_log.h"

namespace {

// Plug-in index 0x22 = 34.
constexpr uint64_t kDemoCamId = 0x00220000;
constexpr uint64_t kFrameType = EVENT_TYPE_STREAM | 0x100;
// The camera logs a summary at this level every few seconds; with its default
// level 10 the summaries are shown, a higher level set at run time hides them.
constexpr int32_t kSummaryLevel = 10;
constexpr auto kSummaryEvery = std::chrono::seconds(5);
constexpr auto kThrottleBackoff = std::chrono::seconds(1);

struct Settings {
  int frameBytes = 4096;
  int framesPerSecond = 25;
  int startEvery = 25;
};

PluginEventCallbackFn eventCallback;  // set in Load, before the worker starts

std::mutex stateMutex;
std::condition_variable stateChanged;  // paired with stateMutex
bool opened = false;                   // guarded by stateMutex
bool closing = false;                  // guarded by stateMutex
Settings settings;                     // guarded by stateMutex; written in Open

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

Settings ReadSettings() {
  Settings s;
  TiXmlDocument document("democam.xml");
  if (!document.LoadFile()) return s;  // absent or unreadable: defaults
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "DemoCam") return s;
  root->QueryIntAttribute("FrameBytes", &s.frameBytes);
  root->QueryIntAttribute("FramesPerSecond", &s.framesPerSecond);
  root->QueryIntAttribute("StartEvery", &s.startEvery);
  s.frameBytes = Clamp(s.frameBytes, 8, 16 << 20);
  s.framesPerSecond = Clamp(s.framesPerSecond, 1, 1000);
  s.startEvery = Clamp(s.startEvery, 1, 767);
  return s;
}

// Raises one frame; returns the core's result.
int32_t RaiseFrame(std::vector<unsigned char>& frame, uint64_t sequence, bool start) {
  std::memcpy(frame.data(), &sequence, sizeof sequence);
  std::memset(frame.data() + sizeof sequence, static_cast<int>(sequence & 0xFF), frame.size() - sizeof sequence);
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.length = static_cast<int32_t>(frame.size());
  in.data = frame.data();
  in.source = kDemoCamId;
  in.eventClass = EVENT_CLASS_1;
  in.eventType = kFrameType;
  in.params[0] = sequence;
  SetEventStreamStart(&in, start ? 1 : 0);
  _EventParmsOut out{sizeof out, 1, 0};
  eventCallback(&in, &out);
  return out.result;
}

// The worker thread's whole life: wait for Open, then one frame per period
// until Close.
void RunCamera() {
  std::unique_lock<std::mutex> lock(stateMutex);
  stateChanged.wait(lock, [] { return opened || closing; });
  const Settings s = settings;

  std::vector<unsigned char> frame(static_cast<size_t>(s.frameBytes));
  const auto period = std::chrono::nanoseconds(1000000000LL / s.framesPerSecond);
  auto next = std::chrono::steady_clock::now();
  auto nextSummary = next + kSummaryEvery;
  uint64_t sequence = 0, sent = 0, refused = 0;
  int sinceStart = 0;
  bool needStart = true;  // a stream is admitted only from a start record
  bool throttled = false;

  while (!closing) {
    if (stateChanged.wait_until(lock, next, [] { return closing; })) break;
    lock.unlock();  // never hold our lock while calling into the core

    const bool start = needStart || sinceStart >= s.startEvery;
    const int32_t result = RaiseFrame(frame, sequence++, start);
    auto now = std::chrono::steady_clock::now();
    next += period;
    switch (result) {
      case EVENT_RESULT_OK:
        ++sent;
        sinceStart = start ? 1 : sinceStart + 1;
        needStart = false;
        if (throttled) {
          throttled = false;
          dvrcore_log(eventCallback, kDemoCamId, 50, "democam: memory ok again, video resumed");
        }
        break;
      case EVENT_RESULT_THROTTLED:
        ++refused;
        needStart = true;
        if (!throttled) {
          throttled = true;
          dvrcore_log(eventCallback, kDemoCamId, 50, "democam: memory is low, pausing video");
        }
        next = now + kThrottleBackoff;  // back off, then retry with a start record
        break;
      case EVENT_RESULT_NOT_ADMITTED:
      case EVENT_RESULT_STREAM_LOST:
      case EVENT_RESULT_NO_MEMORY:
      default:  // 1: stopping; Close follows soon
        ++refused;
        needStart = true;
        break;
    }
    if (next < now - period) next = now;  // after a stall, no burst to catch up
    if (now >= nextSummary) {
      nextSummary = now + kSummaryEvery;
      dvrcore_log(eventCallback, kDemoCamId, kSummaryLevel, "democam: %llu frames sent, %llu refused",
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(refused));
    }
    lock.lock();
  }
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  eventCallback = in->eventCallback;
  out->id = kDemoCamId;
  out->wantsWorkerThread = 1;  // the core starts it right after Load
  out->logLevelDefault = kSummaryLevel;
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  Settings s = ReadSettings();
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    settings = s;
    opened = true;
  }
  stateChanged.notify_all();
  dvrcore_log(eventCallback, kDemoCamId, 25, "democam: %d frames of %d bytes per second, a start record every %d",
              s.framesPerSecond, s.frameBytes, s.startEvery);
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut*) {
  // Code 1 is the worker thread: return only when the camera is to stop, for
  // the core joins this thread before Unload. Codes 2 and 4 are not used.
  if (in->code == IOCTL_WORKER_THREAD) RunCamera();
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut*) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    closing = true;
  }
  stateChanged.notify_all();
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) { return 0; }

}  // extern "C"
