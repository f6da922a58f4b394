/*
 * Turns the XML file into a list of usable cameras and a list of problem texts. A missing file, a
 * parse error or a wrong root element ends the reading with no camera, while a fault in one camera
 * costs only that camera. ReadSettings numbers the elements and compares names; ReadCamera checks
 * one element's attributes. UrlForLog works apart from them, on the URL text alone.
 */
#include "settings.h"

#include <tinyxml.h>

#include <filesystem>
#include <set>

namespace dvrplugins::rtspcam {

namespace {

constexpr unsigned kMostCameras = 0xFFFF;  // the camera number fills bits 0-15 of the source ID
constexpr size_t kLongestName = 31;        // the video header keeps 31 bytes and a NUL
constexpr int kShortestTimeout = 1;
constexpr int kLongestTimeout = 300;

// Names end up in the recorder's file names: no path separators, no hidden
// files, nothing unprintable.
bool UsableName(const std::string& name) {
  if (name.empty() || name.size() > kLongestName || name[0] == '.') return false;
  for (const char c : name) {
    // Bytes above 0x7F fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7E), so names are plain ASCII.
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') return false;
  }
  return true;
}

// Reads one Camera element into camera; returns an empty text, or why the
// camera is left out.
std::string ReadCamera(const TiXmlElement& element, CameraSettings& camera) {
  const char* url = element.Attribute("URL");
  if (url == nullptr || *url == '\0') return "has no URL";
  camera.url = url;

  const char* name = element.Attribute("Name");
  // The default name uses camera.number, which the caller must have set already.
  camera.name = name != nullptr ? name : "camera" + std::to_string(camera.number);
  if (!UsableName(camera.name)) {
    return "has an unusable Name (1 to 31 printable characters, no '/' or '\\', not starting with '.')";
  }

  const char* transport = element.Attribute("Transport");
  const std::string t = transport != nullptr ? transport : "tcp";
  if (t != "tcp" && t != "udp") return "has Transport \"" + t + "\" (tcp or udp)";
  camera.udp = t == "udp";

  // A missing Timeout leaves the field's default of 5, which passes the range check.
  const int found = element.QueryIntAttribute("Timeout", &camera.timeoutSeconds);
  if (found == TIXML_WRONG_TYPE || camera.timeoutSeconds < kShortestTimeout ||
      camera.timeoutSeconds > kLongestTimeout) {
    return "has a Timeout outside 1 to 300 seconds";
  }
  return {};
}

}  // namespace

Settings ReadSettings(const std::string& path) {
  Settings settings;
  std::error_code error;
  // The error_code overload does not throw; a path that cannot be checked counts as not found.
  if (!std::filesystem::exists(path, error)) return settings;
  settings.found = true;

  TiXmlDocument document(path);
  if (!document.LoadFile()) {
    settings.problems.push_back(path + ": " + document.ErrorDesc() + " (line " + std::to_string(document.ErrorRow()) +
                                "); no camera");
    return settings;
  }
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr || root->ValueStr() != "RtspCam") {
    settings.problems.push_back(path + ": the root element is not RtspCam; no camera");
    return settings;
  }

  std::set<std::string> names;
  unsigned number = 0;
  for (const TiXmlElement* element = root->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    if (element->ValueStr() != "Camera") {
      settings.problems.push_back(path + ": element " + element->ValueStr() + " ignored");
      continue;
    }
    CameraSettings camera;
    // Counted before any check, so a camera left out still uses up its number: if the second is
    // bad, the third keeps 3.
    camera.number = ++number;
    std::string problem =
        number > kMostCameras ? "is one too many (at most 65535 cameras)" : ReadCamera(*element, camera);
    // Only a camera without a problem enters its name, so one left out earlier does not block a
    // later camera of that name.
    if (problem.empty() && !names.insert(camera.name).second) problem = "has the name of an earlier camera";
    if (!problem.empty()) {
      settings.problems.push_back(path + ": camera " + std::to_string(number) + " " + problem + "; left out");
      continue;
    }
    settings.cameras.push_back(std::move(camera));
  }
  return settings;
}

std::string UrlForLog(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  // Takes the last '@' before the path, query or fragment: after the scheme, u:p@ss@host/x becomes
  // host/x, and an '@' in the path is not mistaken for the separator.
  const size_t at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd - 1);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

}  // namespace dvrplugins::rtspcam
