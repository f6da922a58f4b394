#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/entry_records.h"

namespace dvr {

namespace {

constexpr int kStackText = 512;  // 511 characters and the terminating zero

// See SetLevelQueryShortcut: set and cleared while no other thread logs, so
// relaxed order suffices (thread creation and join order them).
std::atomic<PluginEventCallbackFn> shortcutCallback{nullptr};
std::atomic<LevelQueryFn> shortcutQuery{nullptr};

_EventParmsIn LogRecord(uint64_t source, uint64_t type) {
  _EventParmsIn record = NewRecord<_EventParmsIn>(1);
  record.source = source;
  record.eventClass = EVENT_CLASS_LOG;
  record.eventType = type;
  return record;
}

}  // namespace

void LogMessage(uint64_t source, PluginEventCallbackFn callback, int32_t level, const char* format, ...) {
  if (callback == nullptr) return;
  if (!IsLogLevelEnabled(source, callback, level)) return;

  char stackText[kStackText];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(stackText, sizeof stackText, format, args);
  va_end(args);
  if (length <= 0) return;

  char* text = stackText;
  char* heapText = nullptr;
  int carried = length;
  if (length >= kStackText) {
    if (level == 0) {
      // Routine reports are never cut: format again into a buffer of the exact size.
      heapText = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
      if (heapText == nullptr) return;  // no memory for the long text: drop it
      va_start(args, format);
      const int again = vsnprintf(heapText, static_cast<size_t>(length) + 1, format, args);
      va_end(args);
      if (again <= 0) {
        free(heapText);
        return;
      }
      text = heapText;
    } else {
      carried = kStackText - 1;  // cut to what the stack buffer holds
    }
  }

  _EventParmsIn record = LogRecord(source, EVENT_TYPE_HOST_LOG_TEXT);
  record.length = carried + 1;  // the terminating zero is part of the payload
  record.data = text;
  SetEventLevel(&record, static_cast<uint32_t>(level));
  _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
  callback(&record, &out);
  free(heapText);
}

void SetLevelQueryShortcut(PluginEventCallbackFn callback, LevelQueryFn query) {
  shortcutCallback.store(callback, std::memory_order_relaxed);
  shortcutQuery.store(query, std::memory_order_relaxed);
}

int32_t QueryLogLevel(uint64_t source, PluginEventCallbackFn callback) {
  if (callback == shortcutCallback.load(std::memory_order_relaxed)) {
    const LevelQueryFn query = shortcutQuery.load(std::memory_order_relaxed);
    if (query != nullptr) return query(source);
  }
  _EventParmsIn record = LogRecord(source, EVENT_TYPE_QUERY_LEVEL);
  _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
  callback(&record, &out);
  return out.result;
}

bool IsLogLevelEnabled(uint64_t source, PluginEventCallbackFn callback, int32_t level) {
  const int32_t configured = QueryLogLevel(source, callback);
  return configured == -1 || configured <= level;
}

}  // namespace dvr
