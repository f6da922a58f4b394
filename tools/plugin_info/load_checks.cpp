#include "load_checks.h"

#include <cstdio>

namespace dvrtools::plugin_info {

namespace {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[1024];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace

bool IsCandidateName(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  return dot != std::string::npos && fileName.compare(dot, std::string::npos, ".so") == 0;
}

std::string SourceName(const std::string& fileName) {
  std::string name = fileName.substr(0, fileName.rfind('.'));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string OpenFailedMessage(const std::string& fileName, const std::string& loaderText) {
  return "Core: Failed to load plugin '" + fileName + "': " + loaderText;
}

std::string MissingLoadMessage(const std::string& fileName) {
  return "Core: Failed to load plugin: " + fileName + " (missing symbol)";
}

std::optional<std::string> LoadRefusal(const std::string& fileName, int32_t result, const _LoadParmsOut& out) {
  const char* name = fileName.c_str();
  const unsigned long id = out.id;
  if (result != 0 || out.error != 0) {
    return Format("plugin %s load returned %d error %d", name, result, static_cast<int>(out.error));
  }
  if (out.id == 0) {
    return Format("plugin %s ID 0x%08lX is not a valid plug-in ID", name, id);
  }
  if (out.id == CORE_SOURCE_ID) {
    return Format("plugin %s ID 0x%08lX already loaded", name, id);
  }
  if (PLUGIN_INDEX(out.id) > kHighestPluginIndex) {
    return Format("plugin %s ID 0x%08lX exceeds the log level array size, set LogLevelArraySize to 0xfff", name, id);
  }
  return std::nullopt;
}

}  // namespace dvrtools::plugin_info
