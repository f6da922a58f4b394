// The log gate of the event entry and the core's console output.
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/dvrcore.h"

namespace {

// A control character that the console shows escaped: it could move the
// cursor, clear the screen or retitle the window. Tab is plain layout.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// The text with each control character written as \xHH.
std::string Escaped(const char* text) {
  std::string shown;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!IsControl(c)) {
      shown += *p;
      continue;
    }
    char escape[5];
    snprintf(escape, sizeof escape, "\\x%02x", c);
    shown += escape;
  }
  return shown;
}

}  // namespace

int32_t dvrcore::ConfiguredLogLevel(uint64_t source) const {
  const unsigned index = PLUGIN_INDEX(source);
  // Indexes without a slot read as "not configured".
  return index < LOG_LEVEL_ARRAY_SIZE ? logLevels[index].load() : -1;
}

bool dvrcore::LogGate(const _EventParmsIn& in, _EventParmsOut* out) {
  const int32_t configured = ConfiguredLogLevel(in.source);
  const uint64_t levelWord = EventLevel(&in);
  const int32_t level = static_cast<int32_t>(static_cast<uint32_t>(levelWord));

  if ((in.eventType & EVENT_TYPE_LOG_TEXT) != 0) {
    if (configured != -1 && level < configured) return false;  // dropped silently
    // The text is printed up to its zero byte, but never beyond its length: a
    // record without a zero byte inside its length is printed from a bounded
    // copy (the record itself travels on unchanged).
    const auto* text = static_cast<const char*>(in.data);
    std::string bounded;
    const std::size_t length = static_cast<std::size_t>(std::max(in.length, 0));
    if (text != nullptr && std::memchr(text, 0, length) == nullptr) {
      bounded.assign(text, length);
      text = bounded.c_str();
    }
    OutputLog(in.source, levelWord, text);
    return configured != -1 || level != 0;  // unconfigured level-0 texts are printed, never broadcast
  }
  if ((in.eventType & EVENT_TYPE_QUERY_LEVEL) != 0) {
    out->result = configured;
    return false;
  }
  return true;
}

void dvrcore::OutputLog(uint64_t source, uint64_t level, const char* text) {
  // Decided once per process; a function-local static is safe against
  // concurrent first calls.
  static const bool toTerminal = isatty(STDOUT_FILENO) == 1;
  if (text == nullptr) return;
  if (level == 100) syslog(LOG_CRIT, "%s", text);
  if (!toTerminal) return;

  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);

  const auto names = sourceNames.Get();
  const auto found = names->find(source);
  const char* name = found != names->end() ? found->second.c_str() : "?";

  // Control characters are shown escaped on the terminal, never sent to it.
  std::string escaped;
  if (std::any_of(text, text + strlen(text), [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
    escaped = Escaped(text);
    text = escaped.c_str();
  }

  // One formatted-print call per line, so concurrent lines never interleave.
  if (level <= 100) {
    static constexpr int kBandColour[5] = {5, 2, 3, 1, 1};
    printf("\033[3%dm%02d:%02d:%02d\033[36m %-6.6s\033[0m %s\n", kBandColour[level / 25], utc.tm_hour, utc.tm_min,
           utc.tm_sec, name, text);
  } else {
    printf("%02d:%02d:%02d %-6.6s %s\n", utc.tm_hour, utc.tm_min, utc.tm_sec, name, text);
  }
}
