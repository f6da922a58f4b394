// recorder - a sample dvrcore plug-in, in C++: records the democam sample's
// frames into segment files, on a thread of its own.
//
// What it shows:
//   - subscribing to video records with a mask for class bit 0x1 that contains
//     the delivery key of the camera's type word;
//   - keeping a delivered buffer past Write (retained = 1) instead of copying
//     it, and giving it back with an EVENT_RELEASE record (ReleaseDeliveredBuffer)
//     once it is written;
//   - a thread of the plug-in's own, started in Open and drained and joined in
//     Close, so that every buffer is released before the core unloads us (the
//     core names every buffer never given back as "leaked by plugin" at exit).
//
// Files: <Directory>/segment-NNNN.bin, numbered on from the highest segment
// already there. A segment is a sequence of frames, each a 16-byte header
// (sequence number: 8 bytes, payload length: 4 bytes, flags: 4 bytes with bit 0
// = start record; all little-endian) followed by the payload. A new segment is
// begun at the first start record once the current one holds FramesPerSegment
// frames, so that every segment begins with a start record.
//
// Settings come from recorder.xml in the working directory, all optional:
//     <Recorder Directory="recordings" FramesPerSegment="250"/>
//
// Threads and locks: Write runs on the core's main thread and only queues;
// the writer thread writes and releases. The queue and the stop flag are
// guarded by queueMutex; the segment state belongs to the writer thread alone
// (and to Open, before the thread exists).
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <tinyxml.h>

#include "dvrcore_log.h"
#include "dvrcore_plugin.h"

namespace {

// Plug-in index 0x23 = 35.
constexpr uint64_t kRecorderId = 0x00230000;
// The camera's type word (agreed with democam) and its delivery key: bits 0-23
// stay, bits 24-62 move up by one: 0x1000100 -> 0x2000100.
constexpr uint64_t kFrameType = EVENT_TYPE_STREAM | 0x100;
static_assert(EVENT_DELIVERY_KEY(kFrameType) == 0x2000100, "delivery key of the camera's frames");

struct Frame {
  void* data;  // the core's buffer, retained until released
  int32_t length;
  uint64_t sequence;
  bool start;
};

struct FrameHeader {
  uint64_t sequence;
  uint32_t length;
  uint32_t flags;
};
static_assert(sizeof(FrameHeader) == 16, "segment frame header");

PluginEventCallbackFn eventCallback;  // set in Load, cleared in Unload

std::mutex queueMutex;
std::condition_variable queueChanged;  // paired with queueMutex
std::deque<Frame> frames;              // guarded by queueMutex
bool stopping = false;                 // guarded by queueMutex
std::thread writer;                    // main thread: started in Open, joined in Close

// Writer thread only (set up in Open before the thread starts).
std::filesystem::path directory = "recordings";
int framesPerSegment = 250;
unsigned nextSegment = 0;
std::FILE* segment = nullptr;
int framesInSegment = 0;
bool openFailed = false;

void ReadSettings() {
  TiXmlDocument document("recorder.xml");
  if (!document.LoadFile()) return;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "Recorder") return;
  if (const char* dir = root->Attribute("Directory"); dir != nullptr && *dir != '\0') directory = dir;
  root->QueryIntAttribute("FramesPerSegment", &framesPerSegment);
  if (framesPerSegment < 1) framesPerSegment = 1;
}

// Continue numbering after the highest segment-NNNN.bin already present.
unsigned FirstFreeSegment() {
  unsigned next = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    unsigned n = 0;
    if (std::sscanf(entry.path().filename().c_str(), "segment-%u.bin", &n) == 1 && n + 1 > next) next = n + 1;
  }
  return next;
}

void StartSegment() {
  if (segment != nullptr) std::fclose(segment);
  char name[32];
  std::snprintf(name, sizeof name, "segment-%04u.bin", nextSegment++);
  const std::string path = (directory / name).string();
  segment = std::fopen(path.c_str(), "wb");
  framesInSegment = 0;
  if (segment == nullptr) {
    if (!openFailed) dvrcore_log(eventCallback, kRecorderId, 50, "recorder: cannot create %s", path.c_str());
    openFailed = true;
    return;
  }
  openFailed = false;
  dvrcore_log(eventCallback, kRecorderId, 10, "recorder: recording to %s", path.c_str());
}

void WriteFrame(const Frame& frame) {
  if (segment == nullptr || (framesInSegment >= framesPerSegment && frame.start)) StartSegment();
  if (segment == nullptr) return;
  FrameHeader header{frame.sequence, static_cast<uint32_t>(frame.length), frame.start ? 1u : 0u};
  std::fwrite(&header, sizeof header, 1, segment);
  std::fwrite(frame.data, 1, static_cast<size_t>(frame.length), segment);
  ++framesInSegment;
}

// The writer thread: write and release every queued frame; after Close has
// asked it to stop, drain what is left and end.
void RunWriter() {
  std::unique_lock<std::mutex> lock(queueMutex);
  for (;;) {
    queueChanged.wait(lock, [] { return stopping || !frames.empty(); });
    if (frames.empty()) break;  // stopping, and nothing left
    Frame frame = frames.front();
    frames.pop_front();
    lock.unlock();
    WriteFrame(frame);
    // Always, written or not: the buffer is the core's. The holder is the ID we returned from Load.
    ReleaseDeliveredBuffer(eventCallback, kRecorderId, frame.data);
    lock.lock();
  }
  lock.unlock();
  if (segment != nullptr) std::fclose(segment);
  segment = nullptr;
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  eventCallback = in->eventCallback;
  out->id = kRecorderId;
  out->subscriptions[SUBSCRIPTION_VIDEO] = EVENT_DELIVERY_KEY(kFrameType);
  out->wantsWrite = 1;
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  ReadSettings();
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  nextSegment = FirstFreeSegment();
  try {
    writer = std::thread(RunWriter);
  } catch (const std::system_error&) {
    // Without the writer nobody would release a retained frame: take none.
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      stopping = true;
    }
    dvrcore_log(eventCallback, kRecorderId, 50, "recorder: cannot start the writer thread, not recording");
    return 1;
  }
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out) {
  if ((in->eventClass & EVENT_CLASS_1) == 0 || in->eventType != kFrameType || in->data == nullptr || in->length <= 0) {
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (stopping) return 0;  // not retained: the core drops its own reference
    frames.push_back(Frame{in->data, in->length, in->params[0], WriteStreamStart(in) == 1});
  }
  queueChanged.notify_one();
  out->retained = 1;  // we keep in->data until the writer thread releases it
  return 0;
}

int32_t IOCTL(_IoctlParmsIn*, _IoctlParmsOut*) { return 0; }

int32_t Close(_CloseParmsIn*, _CloseParmsOut*) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopping = true;
  }
  queueChanged.notify_one();
  if (writer.joinable()) writer.join();  // every retained frame is released by now
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) {
  eventCallback = nullptr;
  return 0;
}

}  // extern "C"
