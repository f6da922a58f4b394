// mp4rec - the first-party recorder: writes every camera's video records
// (dvrcore_video.h) into fragmented MP4 segment files, one series per camera.
//
// Settings: mp4rec.xml in the core's working directory, read in Load:
//     <Mp4Rec Directory="recordings" SegmentSeconds="60" QueueMegabytes="64"/>
// Without that file the plug-in subscribes to nothing and records nothing.
// Directory is made if missing; SegmentSeconds is 1 to 86400; QueueMegabytes
// (1 to 4096) bounds what waits for the writer thread (below).
//
// Threads and locks: Write runs on the core's broadcast thread and must not
// wait for the disk, so it only retains the core's buffer and queues it. The
// writer thread (started in Open, drained and joined in Close) muxes each
// frame and then releases its buffer: no buffer is kept longer than its
// write. When the queue holds QueueMegabytes, Write takes no more of that
// camera (not retained, so the core frees it) until its next key frame, which
// then starts a new segment, as a DISCONTINUITY frame would; the writer says
// how many frames were lost. The queue, the drop marks and the stop flag are
// guarded by queueMutex; the CameraRecorders belong to the writer thread.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <tinyxml.h>

#include "camera_recorder.h"
#include "dvrcore_log.h"
#include "dvrcore_plugin.h"
#include "dvrcore_video.h"

namespace {

// Plug-in index 0x53 = 83.
constexpr uint64_t kMp4RecId = 0x00530000;
constexpr int32_t kDefaultLevel = 10;

struct Settings {
  std::filesystem::path directory = "recordings";
  int segmentSeconds = 60;
  size_t queueBytes = size_t{64} << 20;
};

struct Queued {
  void* data;  // the core's buffer, retained until released
  int32_t length;
  uint64_t source;
  uint64_t droppedBefore;  // frames of this source not taken just before it
};

// Frames of a source that Write turned away, since its last queued frame.
struct DropMark {
  uint64_t frames = 0;
};

PluginEventCallbackFn eventCallback;  // set in Load, cleared in Unload
bool enabled = false;                 // set in Load: mp4rec.xml was there
Settings settings;                    // written in Load, read-only afterwards

std::mutex queueMutex;
std::condition_variable queueChanged;   // paired with queueMutex
std::deque<Queued> queue;               // guarded by queueMutex
size_t queuedBytes = 0;                 // guarded by queueMutex
std::map<uint64_t, DropMark> dropping;  // guarded by queueMutex; sources waiting for a key frame
bool stopping = false;                  // guarded by queueMutex
std::thread writer;                     // main thread: started in Open, joined in Close

bool ReadSettings() {
  TiXmlDocument document("mp4rec.xml");
  if (!document.LoadFile()) return false;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "Mp4Rec") return false;
  if (const char* dir = root->Attribute("Directory"); dir != nullptr && *dir != '\0') settings.directory = dir;
  root->QueryIntAttribute("SegmentSeconds", &settings.segmentSeconds);
  settings.segmentSeconds = std::clamp(settings.segmentSeconds, 1, 86400);
  int megabytes = 64;
  root->QueryIntAttribute("QueueMegabytes", &megabytes);
  settings.queueBytes = static_cast<size_t>(std::clamp(megabytes, 1, 4096)) << 20;
  return true;
}

void Log(int32_t level, const std::string& text) {
  dvrcore_log(eventCallback, kMp4RecId, level, "mp4rec: %s", text.c_str());
}

// The writer thread: record and release every queued frame; after Close has
// asked it to stop, drain what is left, finish every segment and end.
void RunWriter() {
  std::map<uint64_t, std::unique_ptr<dvrplugins::mp4rec::CameraRecorder>> cameras;
  std::unique_lock<std::mutex> lock(queueMutex);
  for (;;) {
    queueChanged.wait(lock, [] { return stopping || !queue.empty(); });
    if (queue.empty()) break;  // stopping, and nothing left
    const Queued frame = queue.front();
    queue.pop_front();
    queuedBytes -= static_cast<size_t>(frame.length);
    lock.unlock();

    // Write checked the header already.
    const _DvrVideoHeader& header = *DvrVideoHeaderOf(frame.data, frame.length);
    auto& camera = cameras[frame.source];
    if (camera == nullptr) {
      camera = std::make_unique<dvrplugins::mp4rec::CameraRecorder>(settings.directory, settings.segmentSeconds,
                                                                    frame.source, Log);
    }
    if (frame.droppedBefore != 0) {
      Log(50, std::string("camera ") + header.camera + ": the writer fell behind, " +
                  std::to_string(frame.droppedBefore) + " frames not recorded");
    }
    camera->Record(header, frame.length, frame.droppedBefore != 0);
    // Always, recorded or not: the buffer is the core's. The holder is the ID we returned from Load.
    ReleaseDeliveredBuffer(eventCallback, kMp4RecId, frame.data);
    lock.lock();
  }
  lock.unlock();
  cameras.clear();  // finishes every open segment
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  eventCallback = in->eventCallback;
  out->id = kMp4RecId;
  out->logLevelDefault = kDefaultLevel;
  enabled = ReadSettings();
  if (enabled) {
    out->subscriptions[0] = DVR_VIDEO_DELIVERY_KEY;  // mask 0: class bit 0x1
    out->wantsWrite = 1;
  }
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  if (!enabled) {
    Log(kDefaultLevel, "no mp4rec.xml in the working directory, not recording");
    return 0;
  }
  std::error_code error;
  std::filesystem::create_directories(settings.directory, error);
  if (error) Log(75, "cannot make directory " + settings.directory.string() + ": " + error.message());
  try {
    writer = std::thread(RunWriter);
  } catch (const std::system_error&) {
    // Without the writer nobody would release a retained frame: take none.
    std::lock_guard<std::mutex> lock(queueMutex);
    stopping = true;
    Log(75, "cannot start the writer thread, not recording");
    return 1;
  }
  Log(25, "recording into " + settings.directory.string() + ", segments of " + std::to_string(settings.segmentSeconds) +
              " s");
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out) {
  if ((in->eventClass & EVENT_CLASS_1) == 0 || in->eventType != DVR_VIDEO_EVENT_TYPE) return 0;
  const _DvrVideoHeader* header = DvrVideoHeaderOf(in->data, in->length);
  if (header == nullptr) return 0;  // not in the format: skipped
  const bool key = (header->flags & DVR_VIDEO_FLAG_KEY) != 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (stopping) return 0;  // not retained: the core drops its own reference
    uint64_t droppedBefore = 0;
    const auto mark = dropping.find(in->source);
    if (queuedBytes + static_cast<size_t>(in->length) > settings.queueBytes || (mark != dropping.end() && !key)) {
      ++dropping[in->source].frames;
      return 0;
    }
    if (mark != dropping.end()) {
      droppedBefore = mark->second.frames;
      dropping.erase(mark);
    }
    queue.push_back(Queued{in->data, in->length, in->source, droppedBefore});
    queuedBytes += static_cast<size_t>(in->length);
  }
  queueChanged.notify_one();
  out->retained = 1;  // the writer thread releases it once written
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
