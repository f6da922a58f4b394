/*
 * Reads the settings with TinyXML and returns the defaults, with configured false, when the file,
 * its Metrics root or a usable Port is missing.
 */
#include "plugins/metrics/settings.h"

#include <tinyxml.h>

namespace dvrplugins::metrics {

Settings ReadSettings(const char* fileName) {
  Settings settings;
  TiXmlDocument document(fileName);
  if (!document.LoadFile()) return settings;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "Metrics") return settings;
  // The value is stored before its range is tested, so look at configured before port: 70000 comes
  // back with configured false.
  if (root->QueryIntAttribute("Port", &settings.port) != TIXML_SUCCESS || settings.port < 0 || settings.port > 65535) {
    return settings;
  }
  settings.configured = true;
  if (const char* address = root->Attribute("Address"); address != nullptr && *address != '\0') {
    settings.address = address;
  }
  int allow = 0;
  settings.allowPublic = root->QueryIntAttribute("AllowPublic", &allow) == TIXML_SUCCESS && allow != 0;
  return settings;
}

}  // namespace dvrplugins::metrics
