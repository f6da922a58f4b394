// The cameras of rtspcam.xml, read once when the plug-in opens. Main thread
// only (Open).
//
//   <RtspCam>
//     <Camera Name="door" URL="rtsp://192.0.2.10/stream1" Transport="tcp" Timeout="5"/>
//     ...
//   </RtspCam>
//
// Each Camera element is one camera, numbered 1, 2, ... in file order; the
// number is the low 16 bits of the camera's source ID. URL is required; Name
// defaults to "camera<number>"; Transport is "tcp" (the default) or "udp";
// Timeout is the socket timeout in seconds (1 to 300, default 5). A camera
// with a bad attribute, a duplicate name or a number above 65535 is left out,
// and the reason is one of the problems the caller logs.
#ifndef DVRCORE_PLUGINS_RTSPCAM_SETTINGS_H
#define DVRCORE_PLUGINS_RTSPCAM_SETTINGS_H

#include <string>
#include <vector>

namespace dvrplugins::rtspcam {

struct CameraSettings {
  unsigned number = 0;  // 1..65535
  std::string name;     // 1 to 31 printable characters, no '/' or '\', not starting with '.'
  std::string url;
  bool udp = false;  // RTP over UDP instead of interleaved in the RTSP connection
  int timeoutSeconds = 5;
};

struct Settings {
  bool found = false;  // the file exists
  std::vector<CameraSettings> cameras;
  std::vector<std::string> problems;  // one log text each
};

Settings ReadSettings(const std::string& path);

// url without the user name and password it may carry, for log lines.
std::string UrlForLog(const std::string& url);

}  // namespace dvrplugins::rtspcam

#endif  // DVRCORE_PLUGINS_RTSPCAM_SETTINGS_H
