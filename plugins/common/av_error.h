// The text of an FFmpeg error code, for the log lines of the first-party
// plug-ins that read or write through libavformat (mp4rec, rtspcam).
//
// Inline and in a header of its own, so that the plug-ins without FFmpeg link
// no libavutil through the common library. Callable from any thread.
#ifndef DVRCORE_PLUGINS_COMMON_AV_ERROR_H
#define DVRCORE_PLUGINS_COMMON_AV_ERROR_H

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace dvrplugins {

// av_strerror's text of `code`, an AVERROR value.
inline std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace dvrplugins

#endif  // DVRCORE_PLUGINS_COMMON_AV_ERROR_H
