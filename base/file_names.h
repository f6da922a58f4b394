// File-name parts as the plug-in manager reads them: the extension is the part
// of the file name from its last "." on, the stem what comes before it. Unlike
// std::filesystem, a leading dot counts like any other (".so" has the
// extension ".so" and an empty stem). The plug-in files' names follow from
// them: a candidate's name ends in exactly ".so", and its source name (what
// log lines show) is its stem in lower case. Pure functions, any thread.
#ifndef DVRCORE_BASE_FILE_NAMES_H
#define DVRCORE_BASE_FILE_NAMES_H

#include <string>
#include <string_view>

namespace dvr {

inline std::string_view FileExtension(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : fileName.substr(dot);
}

inline std::string_view FileStem(std::string_view fileName) {
  return fileName.substr(0, fileName.rfind('.'));  // npos keeps the whole name
}

// ASCII upper-case letters to lower case; every other byte unchanged.
inline std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The extension of a plug-in candidate's file name, byte for byte.
inline constexpr std::string_view kPluginExtension = ".so";
inline bool IsPluginFileName(std::string_view fileName) { return FileExtension(fileName) == kPluginExtension; }

// The name log lines show for a plug-in: its file name's stem in lower case.
inline std::string PluginSourceName(std::string_view fileName) { return AsciiLower(FileStem(fileName)); }

}  // namespace dvr

#endif  // DVRCORE_BASE_FILE_NAMES_H
