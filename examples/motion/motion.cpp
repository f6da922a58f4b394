// motion - a sample dvrcore analytics plug-in, in C++: watches the cameras'
// video records and raises an event of its own when motion starts or stops in
// a camera's picture.
//
// What it shows:
//   - subscribing to the first-party video records (dvrcore_video.h) and
//     reading them through DvrVideoHeaderOf, which checks every size;
//   - the retain/release contract end to end: each camera's previous frame is
//     kept past Write (retained = 1) until the next frame has been compared
//     with it, then given back with EVENT_RELEASE; Close gives back the last
//     ones, so the core finds nothing "leaked by plugin" at exit;
//   - an event kind of its own, from the class and type bits that the SDK
//     leaves to plug-ins (EVENT_CLASS_PLUGIN_BITS, EVENT_TYPE_PLUGIN_BITS);
//   - answering a supervisor packet with its statistics.
//
// The difference of a frame is the mean absolute difference of its luma bytes
// against the camera's previous frame, 0 to 255. It is computed on
// DVR_VIDEO_CODEC_GRAY8 frames only: a teaching sample should not need a
// decoder, so H.264 and H.265 frames are counted as skipped (one log line per
// camera says so) and not retained. A frame after a gap (DISCONTINUITY) or of
// another size than the previous one is kept without comparing. Motion starts
// at the first frame whose difference reaches Threshold, and stops after
// QuietFrames frames in a row below it.
//
// The motion event: class EVENT_CLASS_0x80, type kMotionType, our ID as the
// source; params[0] is the camera's source ID, params[2] 1 when motion starts
// and 0 when it stops; the payload is a text, "start CAMERA DIFFERENCE" or
// "stop CAMERA DIFFERENCE", with its zero byte. Receivers subscribe with
//     subscriptions[SUBSCRIPTION_CLASS_0x80] = EVENT_DELIVERY_KEY(kMotionType)
//
// Supervisor packet: command 1 (any payload) is answered with command 1, the
// request's aux, and one text line per camera:
//     "CAMERA frames=N compared=N skipped=N events=N moving=0|1 difference=D.D\n"
//
// Settings come from motion.xml in the working directory, all optional:
//     <Motion Threshold="0.5" QuietFrames="5"/>
//
// Threads and locks: Write and Close run on the core's main thread, packets on
// its I/O thread; the camera table is guarded by camerasMutex. Events are
// raised after the lock is let go.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "dvrcore_log.h"
#include "dvrcore_plugin.h"
#include "dvrcore_video.h"

namespace {

// Plug-in index 0x24 = 36.
constexpr uint64_t kMotionId = 0x00240000;
constexpr uint64_t kMotionClass = EVENT_CLASS_0x80;
constexpr uint64_t kMotionType = EVENT_TYPE_PLUGIN_FIRST;  // bit 32
static_assert((kMotionClass & EVENT_CLASS_PLUGIN_BITS) == kMotionClass, "a class bit left to plug-ins");
static_assert((kMotionType & EVENT_TYPE_PLUGIN_BITS) == kMotionType, "a type bit left to plug-ins");
constexpr uint32_t kStatisticsCommand = 1;

struct Camera {
  std::string name;
  void* previous = nullptr;  // the last gray8 frame's buffer, retained; nullptr: none
  const _DvrVideoHeader* previousHeader = nullptr;
  uint64_t frames = 0, compared = 0, skipped = 0, events = 0;
  bool moving = false;
  int quiet = 0;  // frames in a row below the threshold while moving
  double difference = 0;
  bool codecNoted = false;
};

PluginEventCallbackFn eventCallback;  // set in Load

// Set in Load (main thread) before any other entry point runs.
double threshold = 0.5;
int quietFrames = 5;

std::mutex camerasMutex;
std::map<uint64_t, Camera> cameras;  // by source ID; guarded by camerasMutex

void ReadSettings() {
  TiXmlDocument document("motion.xml");
  if (!document.LoadFile()) return;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "Motion") return;
  root->QueryDoubleAttribute("Threshold", &threshold);
  root->QueryIntAttribute("QuietFrames", &quietFrames);
  if (quietFrames < 1) quietFrames = 1;
}

void Raise(_EventParmsIn& in) {
  _EventParmsOut out;
  InitEventParmsOut(&out);
  eventCallback(&in, &out);
}

// What a frame calls for once the lock is let go.
struct Outcome {
  void* release = nullptr;  // the buffer no longer needed
  bool changed = false;     // motion started or stopped
  bool started = false;
  bool noteCodec = false;
  uint32_t codec = 0;
  std::string camera;
  double difference = 0;
};

void RaiseMotion(uint64_t camera, const Outcome& outcome) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %s %.1f", outcome.started ? "start" : "stop", outcome.camera.c_str(),
                outcome.difference);
  _EventParmsIn in;
  InitEventParmsIn(&in);
  in.source = kMotionId;
  in.eventClass = kMotionClass;
  in.eventType = kMotionType;
  in.length = static_cast<int32_t>(std::strlen(text) + 1);
  in.data = text;  // copied by the core before the call returns
  in.params[0] = camera;
  in.params[2] = outcome.started ? 1 : 0;
  Raise(in);
  dvrcore_log(eventCallback, kMotionId, 25, "motion: %s: motion %s (difference %.1f)", outcome.camera.c_str(),
              outcome.started ? "started" : "stopped", outcome.difference);
}

double MeanAbsoluteDifference(const uint8_t* a, const uint8_t* b, size_t bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum += static_cast<uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
  return bytes == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(bytes);
}

// Caller holds camerasMutex. Returns whether the frame is retained.
bool TakeFrame(Camera& camera, const _WriteParmsIn& in, const _DvrVideoHeader& header, Outcome& outcome) {
  ++camera.frames;
  camera.name = header.camera;
  outcome.camera = camera.name;
  const size_t pixels = static_cast<size_t>(header.width) * header.height;
  if (header.codec != DVR_VIDEO_CODEC_GRAY8 || DvrVideoAccessUnitBytes(&header, in.length) < pixels) {
    ++camera.skipped;
    outcome.noteCodec = !camera.codecNoted;
    outcome.codec = header.codec;
    camera.codecNoted = true;
    return false;
  }
  const _DvrVideoHeader* previous = camera.previousHeader;
  const bool comparable = previous != nullptr && (header.flags & DVR_VIDEO_FLAG_DISCONTINUITY) == 0 &&
                          previous->width == header.width && previous->height == header.height;
  if (comparable) {
    ++camera.compared;
    camera.difference = MeanAbsoluteDifference(DvrVideoAccessUnit(&header), DvrVideoAccessUnit(previous), pixels);
    outcome.difference = camera.difference;
    if (camera.difference >= threshold) {
      camera.quiet = 0;
      if (!camera.moving) outcome.changed = outcome.started = camera.moving = true;
    } else if (camera.moving && ++camera.quiet >= quietFrames) {
      camera.moving = false;
      outcome.changed = true;
    }
    if (outcome.changed) ++camera.events;
  }
  // The new frame replaces the previous one, which goes back to the core.
  outcome.release = camera.previous;
  camera.previous = in.data;
  camera.previousHeader = &header;
  return true;
}

std::string Statistics() {
  std::lock_guard<std::mutex> lock(camerasMutex);
  std::string text;
  for (const auto& [source, camera] : cameras) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%s frames=%llu compared=%llu skipped=%llu events=%llu moving=%d difference=%.1f\n",
                  camera.name.c_str(), static_cast<unsigned long long>(camera.frames),
                  static_cast<unsigned long long>(camera.compared), static_cast<unsigned long long>(camera.skipped),
                  static_cast<unsigned long long>(camera.events), camera.moving ? 1 : 0, camera.difference);
    text += line;
  }
  return text;
}

// The answer belongs to the core once raised, which frees it with free().
int32_t AnswerStatistics(uint32_t aux) {
  const std::string text = Statistics();
  const size_t length = IPC_HEADER_SIZE + text.size();
  if (length > IPC_MAX_PACKET) return 2;
  auto* packet = static_cast<uint8_t*>(std::malloc(length));
  if (packet == nullptr) return 3;
  const _IpcPacketHeader header{static_cast<uint32_t>(length), IPC_TARGET_FOR_INDEX(PLUGIN_INDEX(kMotionId)),
                                kStatisticsCommand, aux};
  std::memcpy(packet, &header, sizeof header);
  std::memcpy(packet + IPC_HEADER_SIZE, text.data(), text.size());
  _EventParmsIn in;
  InitEventParmsIn(&in);
  in.length = static_cast<int32_t>(length);
  in.data = packet;
  in.source = kMotionId;
  in.eventClass = EVENT_TO_SUPERVISOR;
  Raise(in);
  return 0;
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  eventCallback = in->eventCallback;
  ReadSettings();
  out->id = kMotionId;
  out->subscriptions[SUBSCRIPTION_VIDEO] = DVR_VIDEO_DELIVERY_KEY;
  out->wantsWrite = 1;
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  dvrcore_log(eventCallback, kMotionId, 25, "motion: threshold %.1f, motion stops after %d quiet frames", threshold,
              quietFrames);
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out) {
  if ((in->eventClass & EVENT_CLASS_1) == 0 || in->eventType != DVR_VIDEO_EVENT_TYPE) return 0;
  const _DvrVideoHeader* header = DvrVideoHeaderOf(in->data, in->length);
  if (header == nullptr) return 0;  // not in the format: not ours to read
  Outcome outcome;
  {
    std::lock_guard<std::mutex> lock(camerasMutex);
    out->retained = TakeFrame(cameras[in->source], *in, *header, outcome) ? 1 : 0;
  }
  // Given back as its holder: the ID we returned from Load.
  if (outcome.release != nullptr) ReleaseDeliveredBuffer(eventCallback, kMotionId, outcome.release);
  if (outcome.changed) RaiseMotion(in->source, outcome);
  if (outcome.noteCodec) {
    dvrcore_log(eventCallback, kMotionId, 25,
                "motion: %s: codec %u is not compared (gray8 only); its frames are skipped", outcome.camera.c_str(),
                static_cast<unsigned>(outcome.codec));
  }
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  if (in->code != IOCTL_IPC_PACKET || in->data.length < IPC_HEADER_SIZE) return 0;
  _IpcPacketHeader request;
  std::memcpy(&request, in->data.pointer, sizeof request);
  if (request.command != kStatisticsCommand) return 0;
  out->error = static_cast<uint32_t>(AnswerStatistics(request.aux));
  return 0;
}

// Every frame still kept goes back before the core unloads us.
int32_t Close(_CloseParmsIn*, _CloseParmsOut*) {
  std::vector<void*> kept;
  {
    std::lock_guard<std::mutex> lock(camerasMutex);
    for (auto& [source, camera] : cameras) {
      if (camera.previous != nullptr) kept.push_back(camera.previous);
      camera.previous = nullptr;
      camera.previousHeader = nullptr;
    }
  }
  for (void* data : kept) ReleaseDeliveredBuffer(eventCallback, kMotionId, data);
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) { return 0; }

}  // extern "C"
