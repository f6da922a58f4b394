#include "camera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "dvrcore_log.h"
#include "dvrcore_video.h"
#include "plugins/common/av_error.h"

namespace dvrplugins::rtspcam {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{500};
constexpr milliseconds kLongestPause{10000};

struct InputCloser {
  void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
struct FilterFree {
  void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Filter = std::unique_ptr<AVBSFContext, FilterFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

const char* RefusalReason(int32_t result) {
  switch (result) {
    case EVENT_RESULT_NOT_ADMITTED:
      return "not admitted";
    case EVENT_RESULT_STREAM_LOST:
      return "too long since a key frame";
    case EVENT_RESULT_THROTTLED:
      return "memory is low";
    case EVENT_RESULT_NO_MEMORY:
      return "no memory for a copy";
    default:
      return "refused";
  }
}

}  // namespace

Camera::Camera(CameraSettings settings, uint64_t pluginId, PluginEventCallbackFn callback)
    : settings_(std::move(settings)),
      pluginId_(pluginId),
      sourceId_(pluginId | settings_.number),
      callback_(callback) {}

Camera::~Camera() {
  RequestStop();
  Join();
}

void Camera::Start() { thread_ = std::thread(&Camera::Run, this); }

void Camera::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  stopChanged_.notify_all();
}

void Camera::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Camera::WaitForStop(milliseconds delay) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  return stopChanged_.wait_for(lock, delay, [this] { return Stopping(); });
}

int Camera::Interrupted(void* camera) { return static_cast<Camera*>(camera)->Stopping() ? 1 : 0; }

void Camera::Log(int32_t level, const char* format, ...) {
  char text[DVRCORE_LOG_MAX_TEXT + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  dvrcore_log(callback_, pluginId_, level, "rtspcam: camera %s: %s", settings_.name.c_str(), text);
}

void Camera::Run() {
  const std::string threadName = "rtspcam-" + std::to_string(settings_.number);
  pthread_setname_np(pthread_self(), threadName.c_str());

  Log(25, "connecting to %s over %s", UrlForLog(settings_.url).c_str(), settings_.udp ? "udp" : "tcp");
  milliseconds pause = kFirstPause;
  bool retrying = false;
  while (!Stopping()) {
    const ConnectionEnd end = Connect();
    if (Stopping()) break;
    if (end.recorded) {
      Log(50, "stream lost (%s)", end.reason.c_str());
      if (end.recordedFor >= kLongestPause) pause = kFirstPause;
      retrying = false;
    } else if (!retrying) {
      Log(50, "cannot record (%s), retrying", end.reason.c_str());
      retrying = true;
    }
    if (WaitForStop(pause)) break;
    pause = std::min(pause * 2, kLongestPause);
  }
  Log(25, "stopped: %llu frames raised, %llu dropped", static_cast<unsigned long long>(gate_.Raised()),
      static_cast<unsigned long long>(gate_.Dropped()));
}

Camera::ConnectionEnd Camera::Connect() {
  AVFormatContext* opening = avformat_alloc_context();
  if (opening == nullptr) return {false, {}, "no memory"};
  opening->interrupt_callback.callback = &Camera::Interrupted;
  opening->interrupt_callback.opaque = this;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", settings_.udp ? "udp" : "tcp", 0);
  av_dict_set_int(&options, "timeout", int64_t{settings_.timeoutSeconds} * 1000000, 0);  // microseconds
  av_dict_set(&options, "allowed_media_types", "video", 0);
  // Over UDP a key frame arrives as a burst of datagrams while this thread may
  // be busy raising the last one; a larger receive buffer (the kernel caps it
  // at net.core.rmem_max) keeps such a burst from being dropped.
  if (settings_.udp) av_dict_set_int(&options, "buffer_size", 1 << 20, 0);
  int error = avformat_open_input(&opening, settings_.url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (error < 0) return {false, {}, AvErrorText(error)};  // opening was freed
  const Input input(opening);

  error = avformat_find_stream_info(input.get(), nullptr);
  if (error < 0) return {false, {}, AvErrorText(error)};
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return {false, {}, "no video stream"};
  const AVStream* stream = input->streams[index];
  const AVCodecParameters* codec = stream->codecpar;

  StreamFormat format;
  const char* filterName = nullptr;
  if (codec->codec_id == AV_CODEC_ID_H264) {
    format.codec = DVR_VIDEO_CODEC_H264;
    filterName = "h264_mp4toannexb";
  } else if (codec->codec_id == AV_CODEC_ID_HEVC) {
    format.codec = DVR_VIDEO_CODEC_H265;
    filterName = "hevc_mp4toannexb";
  } else {
    return {false, {}, std::string("unsupported codec ") + avcodec_get_name(codec->codec_id)};
  }

  // The demuxer may hand over length-prefixed NAL units and parameter sets
  // (as in MP4); the filter turns both into Annex B, and passes Annex B
  // input through unchanged.
  AVBSFContext* allocated = nullptr;
  const AVBitStreamFilter* annexB = av_bsf_get_by_name(filterName);
  if (annexB == nullptr || av_bsf_alloc(annexB, &allocated) < 0) return {false, {}, "no memory"};
  const Filter filter(allocated);
  error = avcodec_parameters_copy(filter->par_in, codec);
  if (error >= 0) {
    filter->time_base_in = stream->time_base;
    error = av_bsf_init(filter.get());
  }
  if (error < 0) return {false, {}, AvErrorText(error)};
  const AVCodecParameters* out = filter->par_out;
  if (out->extradata != nullptr) format.parameters.assign(out->extradata, out->extradata + out->extradata_size);
  format.width = static_cast<uint32_t>(codec->width);
  format.height = static_cast<uint32_t>(codec->height);
  format.timeBaseNum = filter->time_base_out.num;
  format.timeBaseDen = filter->time_base_out.den;
  const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    format.frameTicks = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), filter->time_base_out));
  }

  Packet packet(av_packet_alloc());
  if (packet == nullptr) return {false, {}, "no memory"};
  Log(25, "recording %s %dx%d", avcodec_get_name(codec->codec_id), codec->width, codec->height);
  const auto recordingSince = std::chrono::steady_clock::now();
  const auto ended = [&](int why) {
    return ConnectionEnd{true, std::chrono::steady_clock::now() - recordingSince, AvErrorText(why)};
  };
  gate_.StartConnection();
  haveDts_ = false;
  while (true) {
    error = av_read_frame(input.get(), packet.get());
    if (error < 0) return ended(error);
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    error = av_bsf_send_packet(filter.get(), packet.get());  // takes the packet's data
    av_packet_unref(packet.get());
    if (error < 0) return ended(error);
    while ((error = av_bsf_receive_packet(filter.get(), packet.get())) == 0) {
      RaiseFrame(format, *packet);
      av_packet_unref(packet.get());
    }
    if (error != AVERROR(EAGAIN)) return ended(error);
  }
}

void Camera::RaiseFrame(const StreamFormat& format, const AVPacket& packet) {
  // The RTSP demuxer leaves the first access unit of a connection without
  // timestamps (its parser takes them from the RTP packets that follow), and
  // a camera may send others without: such a frame comes one frame after the
  // one before it, and a connection's first frame at 0, where the demuxer's
  // clock starts (it counts from the first RTP timestamp; with only the video
  // stream set up, no sender report moves it). A frame with a presentation
  // time but no decoding time is taken to be decoded when it is shown.
  int64_t dts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  if (dts == AV_NOPTS_VALUE) dts = haveDts_ ? lastDts_ + format.frameTicks : 0;
  const int64_t pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : dts;
  lastDts_ = dts;
  haveDts_ = true;

  const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  if (!gate_.Admit(key)) return;

  _DvrVideoHeader header;
  DvrVideoInitHeader(&header, format.codec, format.width, format.height, format.timeBaseNum, format.timeBaseDen);
  DvrVideoSetCamera(&header, settings_.name.c_str());
  header.flags = gate_.Flags(key);
  header.pts = pts;
  header.dts = dts;
  const size_t parameterBytes = key ? format.parameters.size() : 0;
  header.parameterBytes = static_cast<uint32_t>(parameterBytes);
  const size_t length = sizeof header + parameterBytes + static_cast<size_t>(packet.size);

  int32_t result = EVENT_RESULT_NO_MEMORY;  // a record longer than a length can say is not raised
  if (length <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    record_.resize(length);
    std::memcpy(record_.data(), &header, sizeof header);
    if (parameterBytes > 0) std::memcpy(record_.data() + sizeof header, format.parameters.data(), parameterBytes);
    std::memcpy(record_.data() + sizeof header + parameterBytes, packet.data, static_cast<size_t>(packet.size));

    _EventParmsIn in;
    InitEventParmsIn(&in);
    in.length = static_cast<int32_t>(length);
    in.data = record_.data();  // the core copies it before the callback returns
    in.source = sourceId_;
    in.eventClass = EVENT_CLASS_1;
    in.eventType = DVR_VIDEO_EVENT_TYPE;
    SetEventStreamStart(&in, key ? 1 : 0);
    _EventParmsOut out;
    InitEventParmsOut(&out);
    callback_(&in, &out);
    result = out.result;
  }

  switch (gate_.Answer(result)) {
    case FrameGate::Change::kRefused:
      Log(50, "frames refused (%s), dropping until a key frame", RefusalReason(result));
      break;
    case FrameGate::Change::kResumed:
      Log(25, "raising frames again from a key frame, %llu dropped",
          static_cast<unsigned long long>(gate_.DroppedInRun()));
      break;
    case FrameGate::Change::kNone:
      break;
  }
}

}  // namespace dvrplugins::rtspcam
