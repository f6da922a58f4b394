// FormatText: printf-style formatting into a std::string of the exact length.
// Pure function, any thread.
#ifndef DVRCORE_BASE_TEXT_FORMAT_H
#define DVRCORE_BASE_TEXT_FORMAT_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace dvr {

__attribute__((format(printf, 1, 2))) inline std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace dvr

#endif  // DVRCORE_BASE_TEXT_FORMAT_H
