// Camera: one RTSP camera and the thread that reads it.
//
// The camera thread connects with libavformat's RTSP demuxer, raises every
// access unit of the video stream as a video record (dvrcore_video.h), and
// when the stream ends or cannot be opened, tries again after a pause that
// starts at 0.5 s and doubles up to 10 s (back to 0.5 s after a connection
// that recorded for 10 s or longer, so a camera that drops every few seconds
// still backs off). It logs each change of its state once: connecting (at
// the start), recording (a stream is open), stream lost (an open stream
// ended), cannot record ... retrying (the first failed attempt after
// connecting or after a loss; further failures are not logged), and a
// summary when it stops.
//
// Threads: Start, RequestStop and Join are called by the plug-in's main
// thread (Open and Close); everything else runs on the camera thread.
// RequestStop makes every wait and every blocking libavformat call of the
// camera thread return soon: the pause waits on stopChanged_, and
// libavformat polls Interrupted() (its interrupt callback) while it blocks
// in a connect or read, besides the socket timeout of the settings.
#ifndef DVRCORE_PLUGINS_RTSPCAM_CAMERA_H
#define DVRCORE_PLUGINS_RTSPCAM_CAMERA_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore_plugin.h"
#include "frame_gate.h"
#include "settings.h"

struct AVPacket;
struct AVStream;

namespace dvrplugins::rtspcam {

class Camera {
 public:
  // pluginId: the plug-in's ID; the camera raises under pluginId | number.
  Camera(CameraSettings settings, uint64_t pluginId, PluginEventCallbackFn callback);
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  ~Camera();  // joins the thread if Join has not

  void Start();
  void RequestStop();
  void Join();

 private:
  // How one connection ended: whether it got as far as recording, and why it ended.
  struct ConnectionEnd {
    bool recorded = false;
    std::chrono::steady_clock::duration recordedFor{};
    std::string reason;
  };
  // The codec and timing of the open stream, for the records' headers.
  struct StreamFormat {
    uint32_t codec = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t timeBaseNum = 0;
    int32_t timeBaseDen = 0;
    int64_t frameTicks = 1;           // one frame in time-base units, for frames without timestamps
    std::vector<uint8_t> parameters;  // Annex B, carried by every key frame
  };

  void Run();
  ConnectionEnd Connect();
  // Raises one access unit (Annex B) of the open stream.
  void RaiseFrame(const StreamFormat& format, const AVPacket& packet);
  // Waits for a stop request until delay has passed; true when one came.
  bool WaitForStop(std::chrono::milliseconds delay);
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  static int Interrupted(void* camera);
  void Log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const CameraSettings settings_;
  const uint64_t pluginId_;
  const uint64_t sourceId_;
  const PluginEventCallbackFn callback_;

  std::mutex stopMutex_;
  std::condition_variable stopChanged_;  // paired with stopMutex_
  std::atomic<bool> stopping_{false};    // set under stopMutex_; read anywhere
  std::thread thread_;

  // Camera thread only.
  FrameGate gate_;
  int64_t lastDts_ = 0;          // of the frame read last in this connection
  bool haveDts_ = false;         // whether lastDts_ holds one
  std::vector<uint8_t> record_;  // the payload being built, reused
};

}  // namespace dvrplugins::rtspcam

#endif  // DVRCORE_PLUGINS_RTSPCAM_CAMERA_H
