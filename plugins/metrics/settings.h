// The metrics plug-in's settings file, metrics.xml in the core's working
// directory:
//
//   <Metrics Address="127.0.0.1" Port="9464" AllowPublic="0"/>
//
// The endpoint is off unless the file names a Port (0: any free port, logged
// when listening). Address defaults to 127.0.0.1; an address that is not a
// loopback address is refused unless AllowPublic="1". Read once, in Open, on
// the core's main thread.
#ifndef DVRCORE_PLUGINS_METRICS_SETTINGS_H
#define DVRCORE_PLUGINS_METRICS_SETTINGS_H

#include <string>

namespace dvrplugins::metrics {

struct Settings {
  bool configured = false;  // the file exists and names a Port
  std::string address = "127.0.0.1";
  int port = 0;
  bool allowPublic = false;
};

Settings ReadSettings(const char* fileName);

}  // namespace dvrplugins::metrics

#endif  // DVRCORE_PLUGINS_METRICS_SETTINGS_H
