// democam - a sample dvrcore plug-in, in C++: a synthetic camera. Its worker
// thread draws a moving test pattern, encodes it (H.264 through libavcodec, or
// raw 8-bit luma) and raises one video record per frame at a steady rate.
//
// What it shows:
//   - asking for a worker thread (IOCTL code 1) and keeping it until Close;
//   - raising video records in the dvrcore_video.h format: every key frame a
//     start record (streamStart 1) carrying the codec parameters, every other
//     frame a continuation;
//   - reacting to the results of a video record as every source must:
//       3 (not admitted) and 4 (too long since the last start record): the
//         stream has lost its admission; the next record must be a start
//         record, so the encoder is asked for a key frame, and that frame is
//         marked DVR_VIDEO_FLAG_DISCONTINUITY (frames were lost before it);
//       5 (memory is low): the same, after backing off for a second;
//       1: the core is stopping; -1: the core could not copy the payload.
//
// Frames: class EVENT_CLASS_1, type DVR_VIDEO_EVENT_TYPE, source = the
// plug-in's ID (one camera, camera number 0); params[0] = the frame number,
// which is also its pts and dts in the time base 1/FramesPerSecond. The core
// copies the payload, so the camera reuses one buffer.
//
// The picture: a fixed diagonal gradient with a bright square that moves
// four pixels to the right per frame from frame MotionFrom on (0: from the
// start; -1: never, a still scene). Frames before MotionFrom are all the same
// picture, which gives a motion detector a known quiet time and a known start.
//
// Settings come from democam.xml in the working directory, all optional:
//     <DemoCam Codec="h264" Width="320" Height="240" FramesPerSecond="25"
//              KeyEvery="25" MotionFrom="0" Camera="democam"/>
// Codec is "h264" (libx264, the default) or "gray8" (no encoder). Width and
// Height are even, 16 to 4096. KeyEvery is 1 to 767: after a start record the
// core takes at most 766 more records of the stream before it wants the next.
//
// Threads and locks: the worker runs from Load (before Open!) until it sees
// `closing`; Open and Close run on the main thread. The worker waits for Open
// before it produces anything, and Close wakes it; both flags and the settings
// are guarded by stateMutex. The encoder and the picture belong to the worker.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <tinyxml.h>

#include "dvrcore_log.h"
#include "dvrcore_plugin.h"
#include "dvrcore_video.h"

namespace {

// Plug-in index 0x22 = 34; one camera, so its source ID is the plug-in's ID.
constexpr uint64_t kDemoCamId = 0x00220000;
// The camera logs a summary at this level every few seconds; with its default
// level 10 the summaries are shown, a higher level set at run time hides them.
constexpr int32_t kSummaryLevel = 10;
constexpr auto kSummaryEvery = std::chrono::seconds(5);
constexpr auto kThrottleBackoff = std::chrono::seconds(1);
constexpr int kMotionStep = 4;  // pixels per frame

struct Settings {
  uint32_t codec = DVR_VIDEO_CODEC_H264;
  int width = 320;
  int height = 240;
  int framesPerSecond = 25;
  int keyEvery = 25;
  long long motionFrom = 0;
  std::string camera = "democam";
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
  if (const char* codec = root->Attribute("Codec"); codec != nullptr && std::strcmp(codec, "gray8") == 0) {
    s.codec = DVR_VIDEO_CODEC_GRAY8;
  }
  root->QueryIntAttribute("Width", &s.width);
  root->QueryIntAttribute("Height", &s.height);
  root->QueryIntAttribute("FramesPerSecond", &s.framesPerSecond);
  root->QueryIntAttribute("KeyEvery", &s.keyEvery);
  double motionFrom = 0;
  if (root->QueryDoubleAttribute("MotionFrom", &motionFrom) == TIXML_SUCCESS) {
    s.motionFrom = motionFrom < 0 ? -1 : static_cast<long long>(motionFrom);
  }
  if (const char* camera = root->Attribute("Camera"); camera != nullptr && *camera != '\0') s.camera = camera;
  // Even sizes: the encoder's 4:2:0 chroma planes are half the luma's.
  s.width = Clamp(s.width, 16, 4096) & ~1;
  s.height = Clamp(s.height, 16, 4096) & ~1;
  s.framesPerSecond = Clamp(s.framesPerSecond, 1, 1000);
  s.keyEvery = Clamp(s.keyEvery, 1, 767);
  return s;
}

// Draws frame `number` into a luma plane of width x height bytes, `stride`
// bytes per row.
void DrawPicture(const Settings& s, uint64_t number, uint8_t* luma, int stride) {
  const long long moved = s.motionFrom < 0 || static_cast<long long>(number) < s.motionFrom
                              ? 0
                              : static_cast<long long>(number) - s.motionFrom;
  const int side = (s.width < s.height ? s.width : s.height) / 4;
  const int left = static_cast<int>((moved * kMotionStep) % (s.width - side + 1));
  const int top = (s.height - side) / 2;
  for (int y = 0; y < s.height; ++y) {
    uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < s.width; ++x) row[x] = static_cast<uint8_t>(16 + (x + y) * 160 / (s.width + s.height));
    if (y >= top && y < top + side) std::memset(row + left, 235, static_cast<size_t>(side));
  }
}

// One encoded frame, ready to be raised: the codec parameters (key frames of
// a coded stream only) and the access unit.
struct EncodedFrame {
  const uint8_t* parameters = nullptr;
  size_t parameterBytes = 0;
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  bool key = false;
};

// Turns pictures into frames: H.264 through libx264, or raw luma. Worker
// thread only.
class Encoder {
 public:
  explicit Encoder(const Settings& s) : s_(s) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() {
    av_packet_free(&packet_);
    av_frame_free(&picture_);
    avcodec_free_context(&context_);
  }

  // False (after logging why) when the encoder cannot be set up.
  bool Open() {
    if (s_.codec == DVR_VIDEO_CODEC_GRAY8) {
      luma_.resize(static_cast<size_t>(s_.width) * static_cast<size_t>(s_.height));
      return true;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return Fail("no libx264 encoder in this libavcodec");
    context_ = avcodec_alloc_context3(codec);
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || picture_ == nullptr || packet_ == nullptr) return Fail("out of memory");
    context_->width = s_.width;
    context_->height = s_.height;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = AVRational{1, s_.framesPerSecond};
    context_->framerate = AVRational{s_.framesPerSecond, 1};
    // Key frames come when the camera asks for them (every KeyEvery frames and
    // after a refusal) and never otherwise: no scene-cut key frames, no B-frames
    // (zerolatency), so every packet comes out at once with pts = dts.
    context_->gop_size = s_.keyEvery;
    context_->max_b_frames = 0;
    context_->thread_count = 1;  // small pictures: one thread is plenty
    // Global header: the SPS and PPS come once, in extradata (Annex B from
    // libx264), and the camera puts them in front of every key frame itself.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context_->priv_data, "forced-idr", "1", 0);
    av_opt_set(context_->priv_data, "x264-params", "scenecut=0:log=0", 0);  // x264: errors only
    if (avcodec_open2(context_, codec, nullptr) < 0) return Fail("libx264 refuses the settings");
    picture_->format = context_->pix_fmt;
    picture_->width = s_.width;
    picture_->height = s_.height;
    if (av_frame_get_buffer(picture_, 0) < 0) return Fail("out of memory");
    // The chroma planes stay grey.
    for (int plane = 1; plane <= 2; ++plane) {
      std::memset(picture_->data[plane], 128, static_cast<size_t>(picture_->linesize[plane]) * (s_.height / 2));
    }
    return true;
  }

  // Encodes frame `number`, a key frame if `key`; false when the encoder
  // failed. Gray8 frames are key frames exactly when asked to be.
  bool Encode(uint64_t number, bool key, EncodedFrame* out) {
    *out = EncodedFrame{};
    if (context_ == nullptr) {
      DrawPicture(s_, number, luma_.data(), s_.width);
      out->data = luma_.data();
      out->bytes = luma_.size();
      out->key = key;
      return true;
    }
    if (av_frame_make_writable(picture_) < 0) return false;
    DrawPicture(s_, number, picture_->data[0], picture_->linesize[0]);
    picture_->pts = static_cast<int64_t>(number);
    picture_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    av_packet_unref(packet_);
    // Zero latency: one picture in, its packet out at once.
    if (avcodec_send_frame(context_, picture_) < 0 || avcodec_receive_packet(context_, packet_) < 0) return false;
    out->key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    if (out->key) {
      out->parameters = context_->extradata;
      out->parameterBytes = static_cast<size_t>(context_->extradata_size);
    }
    out->data = packet_->data;
    out->bytes = static_cast<size_t>(packet_->size);
    return true;
  }

 private:
  bool Fail(const char* why) {
    dvrcore_log(eventCallback, kDemoCamId, 75, "democam: cannot start the H.264 encoder: %s", why);
    return false;
  }

  const Settings s_;
  AVCodecContext* context_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> luma_;  // gray8 only
};

// Raises one frame; returns the core's result. `record` is the camera's
// reused payload buffer.
int32_t RaiseFrame(const Settings& s, const EncodedFrame& frame, uint64_t number, bool discontinuity,
                   std::vector<uint8_t>& record) {
  _DvrVideoHeader header;
  DvrVideoInitHeader(&header, s.codec, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), 1,
                     s.framesPerSecond);
  DvrVideoSetCamera(&header, s.camera.c_str());
  header.pts = static_cast<int64_t>(number);
  header.dts = static_cast<int64_t>(number);
  header.flags = (frame.key ? DVR_VIDEO_FLAG_KEY : 0u) | (discontinuity ? DVR_VIDEO_FLAG_DISCONTINUITY : 0u);
  header.parameterBytes = static_cast<uint32_t>(frame.parameterBytes);
  record.resize(sizeof header + frame.parameterBytes + frame.bytes);
  std::memcpy(record.data(), &header, sizeof header);
  if (frame.parameterBytes != 0) std::memcpy(record.data() + sizeof header, frame.parameters, frame.parameterBytes);
  std::memcpy(record.data() + sizeof header + frame.parameterBytes, frame.data, frame.bytes);

  _EventParmsIn in;
  InitEventParmsIn(&in);
  in.length = static_cast<int32_t>(record.size());
  in.data = record.data();
  in.source = kDemoCamId;
  in.eventClass = EVENT_CLASS_1;
  in.eventType = DVR_VIDEO_EVENT_TYPE;
  in.params[0] = number;
  SetEventStreamStart(&in, frame.key ? 1 : 0);
  _EventParmsOut out;
  InitEventParmsOut(&out);
  eventCallback(&in, &out);
  return out.result;
}

// The worker thread's whole life: wait for Open, then one frame per period
// until Close.
void RunCamera() {
  std::unique_lock<std::mutex> lock(stateMutex);
  stateChanged.wait(lock, [] { return opened || closing; });
  if (closing) return;
  const Settings s = settings;
  lock.unlock();
  Encoder encoder(s);
  const bool ready = encoder.Open();
  lock.lock();
  if (!ready) {  // nothing to send: idle until Close
    stateChanged.wait(lock, [] { return closing; });
    return;
  }

  std::vector<uint8_t> record;
  const auto period = std::chrono::nanoseconds(1000000000LL / s.framesPerSecond);
  auto next = std::chrono::steady_clock::now();
  auto nextSummary = next + kSummaryEvery;
  uint64_t number = 0, sent = 0, refused = 0;
  int sinceKey = 0;
  bool needKey = true;  // a stream is admitted only from a start record
  bool gap = false;     // frames were lost since the last accepted one
  bool throttled = false;

  while (!closing) {
    if (stateChanged.wait_until(lock, next, [] { return closing; })) break;
    lock.unlock();  // never hold our lock while calling into the core

    EncodedFrame frame;
    const bool wantKey = needKey || sinceKey >= s.keyEvery;
    int32_t result = EVENT_RESULT_NO_MEMORY;
    if (encoder.Encode(number, wantKey, &frame)) {
      // A continuation cannot follow a refusal: wait for the next key frame.
      result =
          frame.key || !needKey ? RaiseFrame(s, frame, number, gap && frame.key, record) : EVENT_RESULT_NOT_ADMITTED;
    }
    ++number;
    auto now = std::chrono::steady_clock::now();
    next += period;
    switch (result) {
      case EVENT_RESULT_OK:
        ++sent;
        sinceKey = frame.key ? 1 : sinceKey + 1;
        needKey = false;
        gap = false;
        if (throttled) {
          throttled = false;
          dvrcore_log(eventCallback, kDemoCamId, 50, "democam: memory ok again, video resumed");
        }
        break;
      case EVENT_RESULT_THROTTLED:
        ++refused;
        needKey = gap = true;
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
        needKey = gap = true;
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
  dvrcore_log(eventCallback, kDemoCamId, 25,
              "democam: camera %s, %s %dx%d at %d frames per second, a key frame every %d", s.camera.c_str(),
              s.codec == DVR_VIDEO_CODEC_GRAY8 ? "gray8" : "h264", s.width, s.height, s.framesPerSecond, s.keyEvery);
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
