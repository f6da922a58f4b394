// video_trace: a test plug-in that subscribes to video records and writes
// one line per record to video_trace.trace in the working directory, flushed
// at once (Write runs on the main thread only):
//   frame source=<hex> camera=<name> codec=<n> size=<w>x<h> tb=<num>/<den> pts=<p> dts=<d>
//         key=<0|1> gap=<0|1> start=<0|1> params=<bytes> au=<bytes> annexb=<0|1>
//   bad length=<n>      a record that DvrVideoHeaderOf refuses
// annexb=1 when the access unit, and the parameters if any, begin with a
// start code.
#include <cstring>

#include "dvrcore_plugin.h"
#include "dvrcore_video.h"
#include "tests/plugins/plugin_kit.h"

namespace {

constexpr uint64_t kPluginId = 0x7D0000;
dvrtest::TraceFile trace;

bool StartsWithStartCode(const uint8_t* bytes, uint32_t size) {
  static const uint8_t kShort[] = {0, 0, 1};
  static const uint8_t kLong[] = {0, 0, 0, 1};
  return (size >= 3 && std::memcmp(bytes, kShort, 3) == 0) || (size >= 4 && std::memcmp(bytes, kLong, 4) == 0);
}

}  // namespace

int32_t Load(_LoadParmsIn*, _LoadParmsOut* out) {
  trace.Open("video_trace.trace");
  out->id = kPluginId;
  out->subscriptions[0] = DVR_VIDEO_DELIVERY_KEY;
  out->wantsWrite = 1;
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out) {
  out->error = 0;
  out->retained = 0;
  const _DvrVideoHeader* h = DvrVideoHeaderOf(in->data, in->length);
  if (h == nullptr) {
    trace.Line("bad length=%d", in->length);
  } else {
    const uint32_t au = DvrVideoAccessUnitBytes(h, in->length);
    const bool annexB = StartsWithStartCode(DvrVideoAccessUnit(h), au) &&
                        (h->parameterBytes == 0 || StartsWithStartCode(DvrVideoParameters(h), h->parameterBytes));
    // The stream-start byte sits where EventStreamStart finds it in an _EventParmsIn.
    const uint8_t start =
        reinterpret_cast<const uint8_t*>(&in->params[EVENT_PARAMS_STREAM_WORD])[EVENT_PARAMS_STREAM_BYTE];
    trace.Line(
        "frame source=%llx camera=%s codec=%u size=%ux%u tb=%d/%d pts=%lld dts=%lld key=%d gap=%d start=%d "
        "params=%u au=%u annexb=%d",
        static_cast<unsigned long long>(in->source), h->camera, h->codec, h->width, h->height, h->timeBaseNum,
        h->timeBaseDen, static_cast<long long>(h->pts), static_cast<long long>(h->dts),
        (h->flags & DVR_VIDEO_FLAG_KEY) != 0, (h->flags & DVR_VIDEO_FLAG_DISCONTINUITY) != 0, start, h->parameterBytes,
        au, annexB);
  }
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut* out) {
  trace.Close();
  out->error = 0;
  return 0;
}
