// rtspcam - the RTSP camera plug-in (plug-in index 82, ID 0x00520000).
//
// Reads the cameras of rtspcam.xml in the core's working directory (see
// settings.h; docs/operations.md, "First-party plug-ins") and raises every
// access unit of each camera's H.264 or H.265 stream as a video record in
// the format of dvrcore_video.h, under the source ID 0x00520000 | the
// camera's number. Without the file, or with no usable camera in it, the
// plug-in stays idle.
//
// Threads:
//   main thread    Load; Open reads the settings and starts one thread per
//                  camera; Close asks every camera to stop and joins all of
//                  their threads (each returns promptly, even from a connect
//                  or read that blocks); Unload. `cameras` is touched only here.
//   camera threads one per camera (Camera): connect, read, raise the records
//                  and log through the event callback, retry after a pause.
// The plug-in asks the core for no thread and takes no events.
#include <memory>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "camera.h"
#include "dvrcore_log.h"
#include "dvrcore_plugin.h"
#include "settings.h"

namespace {

constexpr uint64_t kRtspCamId = 0x00520000;
constexpr const char* kSettingsFile = "rtspcam.xml";

PluginEventCallbackFn eventCallback;                                // set in Load
std::vector<std::unique_ptr<dvrplugins::rtspcam::Camera>> cameras;  // main thread only

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  eventCallback = in->eventCallback;
  out->id = kRtspCamId;
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  const dvrplugins::rtspcam::Settings settings = dvrplugins::rtspcam::ReadSettings(kSettingsFile);
  for (const std::string& problem : settings.problems) {
    dvrcore_log(eventCallback, kRtspCamId, 50, "rtspcam: %s", problem.c_str());
  }
  if (settings.cameras.empty()) {
    dvrcore_log(eventCallback, kRtspCamId, 0, "rtspcam: %s",
                settings.found ? "no usable camera in rtspcam.xml" : "no rtspcam.xml, no camera");
    return 0;
  }
  avformat_network_init();
  for (const dvrplugins::rtspcam::CameraSettings& camera : settings.cameras) {
    cameras.push_back(std::make_unique<dvrplugins::rtspcam::Camera>(camera, kRtspCamId, eventCallback));
    cameras.back()->Start();
  }
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut* out) {
  // Ask all first, then join: the cameras stop side by side.
  for (const auto& camera : cameras) camera->RequestStop();
  for (const auto& camera : cameras) camera->Join();
  if (!cameras.empty()) avformat_network_deinit();
  cameras.clear();
  out->error = 0;
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut* out) {
  out->error = 0;
  return 0;
}

}  // extern "C"
