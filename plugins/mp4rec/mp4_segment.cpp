#include "mp4_segment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "dvrcore_video.h"
#include "plugins/common/av_error.h"

namespace dvrplugins::mp4rec {

Mp4Segment::Mp4Segment(std::string path, const StreamFormat& format) : path_(std::move(path)), format_(format) {}

std::unique_ptr<Mp4Segment> Mp4Segment::Create(const std::string& path, const StreamFormat& format,
                                               std::string* error) {
  std::unique_ptr<Mp4Segment> segment(new Mp4Segment(path, format));
  AVFormatContext*& context = segment->context_;
  // The file is written under a hidden name until its header is on disk and
  // only then takes its own name, so that a core killed at any moment never
  // leaves a file under a recording's name that a player cannot open.
  const std::string::size_type slash = path.rfind('/');
  const std::string hidden = slash == std::string::npos
                                 ? "." + path + ".part"
                                 : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".part";
  auto fail = [&](const std::string& why) {
    *error = why;
    segment.reset();  // closes the file
    std::remove(hidden.c_str());
    return nullptr;
  };
  if (avformat_alloc_output_context2(&context, nullptr, "mp4", path.c_str()) < 0 || context == nullptr) {
    return fail("no MP4 muxer in this libavformat");
  }
  segment->held_ = av_packet_alloc();
  AVStream* stream = avformat_new_stream(context, nullptr);
  if (segment->held_ == nullptr || stream == nullptr) return fail("out of memory");
  AVCodecParameters* codec = stream->codecpar;
  codec->codec_type = AVMEDIA_TYPE_VIDEO;
  codec->codec_id = format.codec == DVR_VIDEO_CODEC_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  codec->width = static_cast<int>(format.width);
  codec->height = static_cast<int>(format.height);
  // Annex B parameters: the muxer turns them into its avcC/hvcC box, and the
  // Annex B access units into length-prefixed samples.
  codec->extradata = static_cast<uint8_t*>(av_mallocz(format.parameters.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (codec->extradata == nullptr) return fail("out of memory");
  std::memcpy(codec->extradata, format.parameters.data(), format.parameters.size());
  codec->extradata_size = static_cast<int>(format.parameters.size());
  stream->time_base = AVRational{format.timeBaseNum, format.timeBaseDen};

  int result = avio_open(&context->pb, hidden.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) return fail(AvErrorText(result));
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  result = avformat_write_header(context, &options);
  av_dict_free(&options);
  if (result < 0) return fail(AvErrorText(result));
  avio_flush(context->pb);
  if (context->pb->error < 0) return fail(AvErrorText(context->pb->error));
  // The open file follows the rename: later writes go on into it.
  if (std::rename(hidden.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
  segment->wholeBytes_ = avio_tell(context->pb);
  return segment;
}

Mp4Segment::~Mp4Segment() {
  if (context_ != nullptr) {
    if (context_->pb != nullptr) avio_closep(&context_->pb);
    avformat_free_context(context_);
  }
  av_packet_free(&held_);
}

bool Mp4Segment::Check(int result, std::string* error) {
  if (result >= 0 && context_->pb->error < 0) result = context_->pb->error;
  if (result >= 0) return true;
  *error = AvErrorText(result);
  return false;
}

bool Mp4Segment::Write(const uint8_t* data, size_t bytes, int64_t pts, int64_t dts, bool key, std::string* error) {
  if (dts == DVR_VIDEO_NO_TIMESTAMP) dts = pts;
  if (!haveFrame_) {
    start_ = dts == DVR_VIDEO_NO_TIMESTAMP ? 0 : dts;
    lastDts_ = -1;
  }
  // Segment-relative, never standing still or going back.
  int64_t relative = dts == DVR_VIDEO_NO_TIMESTAMP ? lastDts_ + (lastDelta_ > 0 ? lastDelta_ : 1) : dts - start_;
  if (relative <= lastDts_) relative = lastDts_ + 1;
  int64_t presented = pts == DVR_VIDEO_NO_TIMESTAMP ? relative : pts - start_;
  if (presented < relative) presented = relative;

  if (holding_ && !WriteHeld(relative - lastDts_, error)) return false;
  if (haveFrame_) lastDelta_ = relative - lastDts_;
  haveFrame_ = true;
  lastDts_ = relative;

  if (av_new_packet(held_, static_cast<int>(bytes)) < 0) {
    *error = "out of memory";
    return false;
  }
  std::memcpy(held_->data, data, bytes);
  held_->pts = presented;
  held_->dts = relative;
  held_->flags = key ? AV_PKT_FLAG_KEY : 0;
  held_->stream_index = 0;
  holding_ = true;
  heldKey_ = key;
  return true;
}

bool Mp4Segment::WriteHeld(int64_t duration, std::string* error) {
  holding_ = false;
  const AVRational from{format_.timeBaseNum, format_.timeBaseDen};
  const AVRational to = context_->streams[0]->time_base;
  held_->duration = duration;
  av_packet_rescale_ts(held_, from, to);
  const int result = av_write_frame(context_, held_);
  av_packet_unref(held_);
  if (!Check(result, error)) return false;
  if (heldKey_) {
    // A key frame closes the fragment before it: push that to the file now.
    avio_flush(context_->pb);
    if (!Check(0, error)) return false;
    if (writtenKeys_++ > 0) ++fragments_;
    wholeBytes_ = avio_tell(context_->pb);
  }
  return true;
}

void Mp4Segment::Abandon() {
  if (context_->pb != nullptr) avio_closep(&context_->pb);
  // Should this fail too, the file stays as the write left it, and a reader
  // stops at the cut fragment.
  const int ignored = truncate(path_.c_str(), wholeBytes_);
  (void)ignored;
}

bool Mp4Segment::Finish(std::string* error) {
  if (holding_ && !WriteHeld(lastDelta_ > 0 ? lastDelta_ : 1, error)) return false;
  if (!Check(av_write_trailer(context_), error)) return false;
  const int result = avio_closep(&context_->pb);
  if (result >= 0) return true;
  *error = AvErrorText(result);
  return false;
}

}  // namespace dvrplugins::mp4rec
