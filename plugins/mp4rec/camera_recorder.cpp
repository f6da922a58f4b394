/*
 * Turns one camera's frames into a run of MP4 segments, with segment_ being null whenever nothing
 * is being recorded. Record decides at key frames whether to cut, closing the old segment through
 * FinishSegment before StartSegment opens the next, and then writes the frame. Errors from writing
 * or finishing go to Failed, which drops the segment, so that frames are skipped until a key frame
 * starts another. failing_ spans these attempts and keeps the log to one line per outage.
 */
#include "camera_recorder.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

namespace dvrplugins::mp4rec {

namespace {

// A camera name as a file-name part: letters, digits, '.', '_' and '-' stay,
// anything else becomes '_', and a leading '.' is covered, so that no name
// reaches outside the directory or hides there.
std::string FileNamePart(const char* camera, uint64_t source) {
  std::string part;
  for (const char* c = camera; *c != '\0'; ++c) {
    const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                       *c == '_' || *c == '-';
    part += plain ? *c : '_';
  }
  if (part.empty()) {
    char name[32];
    // Pads to at least eight hex digits: source 0x530000 gives camera-00530000. Sixteen digits
    // still fit the buffer.
    std::snprintf(name, sizeof name, "camera-%08" PRIX64, source);
    part = name;
  }
  // The fallback above guarantees a first character. A camera called ".." becomes "_.".
  if (part[0] == '.') part[0] = '_';
  return part;
}

bool Recordable(uint32_t codec) { return codec == DVR_VIDEO_CODEC_H264 || codec == DVR_VIDEO_CODEC_H265; }

}  // namespace

CameraRecorder::CameraRecorder(std::filesystem::path directory, int segmentSeconds, uint64_t source, LogFn log)
    : directory_(std::move(directory)), segmentSeconds_(segmentSeconds), source_(source), log_(std::move(log)) {}

CameraRecorder::~CameraRecorder() { FinishSegment(); }

void CameraRecorder::Record(const _DvrVideoHeader& header, int32_t length, bool gap) {
  if (!Recordable(header.codec)) {
    if (!toldCodec_)
      log_(50, std::string("camera ") + header.camera + ": codec " + std::to_string(header.codec) +
                   " cannot go into MP4, not recording it");
    toldCodec_ = true;
    return;
  }
  const bool key = (header.flags & DVR_VIDEO_FLAG_KEY) != 0;
  if (key) {
    StreamFormat format{header.codec, header.width, header.height, header.timeBaseNum, header.timeBaseDen, {}};
    format.parameters.assign(DvrVideoParameters(&header), DvrVideoParameters(&header) + header.parameterBytes);
    // Falls back to pts just as Mp4Segment::Write does, so it compares with StartTime.
    const int64_t time = header.dts != DVR_VIDEO_NO_TIMESTAMP ? header.dts : header.pts;
    // Cross-multiplied to stay in integers: with a time base of 1/90000 and 60 seconds, a cut is
    // due once the difference reaches 5400000 ticks.
    const bool due = segment_ != nullptr && time != DVR_VIDEO_NO_TIMESTAMP &&
                     (time - segment_->StartTime()) * header.timeBaseNum >=
                         static_cast<int64_t>(segmentSeconds_) * header.timeBaseDen;
    if (segment_ == nullptr || gap || (header.flags & DVR_VIDEO_FLAG_DISCONTINUITY) != 0 || due ||
        !(format == format_)) {
      // Must come first: StartSegment overwrites segment_, and a segment destroyed unfinished gets
      // no trailer.
      FinishSegment();
      StartSegment(header, std::move(format));
    }
  } else if (gap) {
    FinishSegment();  // frames are missing: wait for the next key frame
  }
  // Null before the first key frame, after a gap, and when StartSegment has just failed.
  if (segment_ == nullptr) return;
  std::string error;
  if (!segment_->Write(DvrVideoAccessUnit(&header), DvrVideoAccessUnitBytes(&header, length), header.pts, header.dts,
                       key, &error)) {
    Failed(segment_->Path(), error);
  }
}

void CameraRecorder::StartSegment(const _DvrVideoHeader& header, StreamFormat format) {
  if (format.parameters.empty()) {
    // Nothing to build the MP4's codec box from; a later key frame may have it.
    if (!failing_) log_(50, std::string("camera ") + header.camera + ": key frame without codec parameters, waiting");
    failing_ = true;
    return;
  }
  const std::string path = FreePath(FileNamePart(header.camera, source_));
  std::string error;
  segment_ = Mp4Segment::Create(path, format, &error);
  if (segment_ == nullptr) {
    if (!failing_) {
      log_(75, std::string("camera ") + header.camera + ": cannot start " + path + ": " + error +
                   "; not recording this camera, trying again at each key frame");
    }
    failing_ = true;
    return;
  }
  // Stored only once the segment exists, since Record compares later key frames with it.
  format_ = std::move(format);
  // Read before it is cleared below, to tell a recovery from an ordinary new segment.
  if (failing_) {
    log_(50, std::string("camera ") + header.camera + ": recording again, to " + path);
  } else {
    log_(20, std::string("camera ") + header.camera + ": recording to " + path);
  }
  failing_ = false;
  camera_ = header.camera;
}

// Leaves segment_ null whether finishing works or not, and does nothing without a segment, so
// callers need not check.
void CameraRecorder::FinishSegment() {
  if (segment_ == nullptr) return;
  std::string error;
  if (!segment_->Finish(&error)) {
    Failed(segment_->Path(), error);
    return;
  }
  segment_.reset();
}

void CameraRecorder::Failed(std::string path, const std::string& error) {
  // `path` is a copy: the segment that owns the original is about to go.
  // The file keeps its whole fragments; one without any is of no use.
  const bool empty = !segment_->HasFragment();
  // Closes and cuts the file before the segment goes; the fragment test had to come earlier, while
  // segment_ still existed.
  segment_->Abandon();
  segment_.reset();
  if (empty) std::remove(path.c_str());
  if (!failing_) {
    log_(75, "camera " + camera_ + ": cannot write " + path + ": " + error +
                 "; not recording this camera, trying again at each key frame");
  }
  failing_ = true;
}

std::string CameraRecorder::FreePath(const std::string& camera) const {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = (directory_ / (camera + "-" + stamp)).string();
  std::string path = base + ".mp4";
  std::error_code ignored;
  // Stamps have one-second resolution, so a second segment within the same second gets "-2". If
  // exists itself fails it returns false, which ends the loop and leaves the error for Create to
  // meet.
  for (int n = 2; std::filesystem::exists(path, ignored); ++n) path = base + "-" + std::to_string(n) + ".mp4";
  return path;
}

}  // namespace dvrplugins::mp4rec
