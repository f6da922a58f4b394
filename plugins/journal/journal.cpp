// journal - a first-party dvrcore plug-in: every log record it receives goes
// to the systemd journal, with fields that say where it came from:
//
//   MESSAGE            the text
//   PRIORITY           the syslog priority of the record's level (Priority())
//   SYSLOG_IDENTIFIER  "dvrcore"
//   DVRCORE_SOURCE     the raiser's source ID, e.g. 0x00220000
//   DVRCORE_PLUGIN     the source's console name, e.g. democam (absent when unknown)
//   DVRCORE_INDEX      the plug-in index, bits 16-27 of the source ID
//   DVRCORE_LEVEL      the record's level, 0-100
//
// libsystemd's sd_journal_sendv does the sending. Where no journal is
// listening, the record goes to syslog(3) instead with the same priority, as
// "INDEX HEXID NAME: text". libsystemd drops a record silently (and reports
// success) when the journal's socket does not exist, so the plug-in looks for
// the socket itself before each record.
//
// Off until journal.xml in the working directory says <Journal Enabled="1"/>.
//
// Names come from the plug-in status document, which the core publishes once
// every plug-in is open; the records queued before it (the plug-ins' Open
// lines) arrive first, so they are held until it comes (at most
// kMaxHeldRecords; more, or Close before it came, sends them without a name).
//
// Threads: Load, Open, Write, Close and Unload run on the core's main thread,
// and so do the configuration documents (IOCTL code 2); only supervisor
// packets (code 4, ignored) come on the I/O thread. The state below is
// touched on the main thread alone and needs no lock.
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

#include "dvrcore_log.h"
#include "dvrcore_plugin.h"
#include "plugins/common/plugin_table.h"

namespace {

// Plug-in index 0x50 = 80.
constexpr uint64_t kJournalId = 0x00500000;
// Delivery key of log texts (type 0x1000002: bits 1 and 25); it also contains
// the key of a bare type 0x2.
constexpr uint64_t kLogMask = 0x2000002;
constexpr int kLogSubscription = 6;  // subscriptions[] slot of class bit 0x40
constexpr size_t kMaxHeldRecords = 256;

struct Record {
  uint64_t source;
  uint64_t level;
  std::string text;
};

PluginEventCallbackFn eventCallback;  // set in Load, cleared in Unload

// Main thread only (see the header comment).
bool enabled = false;
bool namesKnown = false;
std::vector<dvrplugins::PluginEntry> plugins;
std::vector<Record> held;

bool ReadSettings() {
  TiXmlDocument document("journal.xml");
  if (!document.LoadFile()) return false;
  const TiXmlElement* root = document.RootElement();
  int on = 0;
  return root != nullptr && root->ValueStr() == "Journal" && root->QueryIntAttribute("Enabled", &on) == TIXML_SUCCESS &&
         on != 0;
}

// Level bands of 25, as the console colours them; 100 is critical, as the
// core's own copy of a level-100 line in the system log. A record above 100
// (no plug-in should raise one) is taken as critical too.
int Priority(uint64_t level) {
  if (level < 25) return LOG_DEBUG;
  if (level < 50) return LOG_INFO;
  if (level < 75) return LOG_WARNING;
  if (level < 100) return LOG_ERR;
  return LOG_CRIT;
}

// The journal's native socket, where libsystemd sends (a fixed path).
bool JournalListening() {
  struct stat status;
  return stat("/run/systemd/journal/socket", &status) == 0 && S_ISSOCK(status.st_mode);
}

void Send(const Record& record) {
  const int priority = Priority(record.level);
  const std::string name = dvrplugins::SourceName(plugins, record.source);
  const std::string hexId = dvrplugins::HexId(record.source);
  const unsigned index = PLUGIN_INDEX(record.source);
  if (JournalListening()) {
    std::vector<std::string> fields = {"MESSAGE=" + record.text,
                                       "PRIORITY=" + std::to_string(priority),
                                       "SYSLOG_IDENTIFIER=dvrcore",
                                       "DVRCORE_SOURCE=0x" + hexId,
                                       "DVRCORE_INDEX=" + std::to_string(index),
                                       "DVRCORE_LEVEL=" + std::to_string(record.level)};
    if (!name.empty()) fields.push_back("DVRCORE_PLUGIN=" + name);
    std::vector<iovec> parts;
    for (std::string& field : fields) parts.push_back({field.data(), field.size()});
    if (sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0) return;
  }
  // No journal: the system log, without openlog(), so that the core's own
  // level-100 copies keep the process's default identity and facility.
  syslog(priority, "%u %s %s: %s", index, hexId.c_str(), name.empty() ? "?" : name.c_str(), record.text.c_str());
}

void FlushHeld() {
  for (const Record& record : held) Send(record);
  held.clear();
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  eventCallback = in->eventCallback;
  out->id = kJournalId;
  out->subscriptions[kLogSubscription] = kLogMask;
  out->wantsWrite = 1;
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  enabled = ReadSettings();
  dvrcore_log(eventCallback, kJournalId, 25,
              enabled ? "journal: log records go to the systemd journal"
                      : "journal: off (journal.xml has no <Journal Enabled=\"1\"/>)");
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut*) {
  if (!enabled || (in->eventClass & EVENT_CLASS_LOG) == 0 || in->data == nullptr || in->length <= 0) return 0;
  // The length counts the terminating zero byte; never read past it.
  const char* text = static_cast<const char*>(in->data);
  Record record{in->source, in->params[EVENT_PARAMS_LEVEL],
                std::string(text, strnlen(text, static_cast<size_t>(in->length)))};
  if (namesKnown || held.size() >= kMaxHeldRecords) {
    FlushHeld();
    Send(record);
  } else {
    held.push_back(std::move(record));
  }
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut*) {
  if (in->code != IOCTL_UPDATE_CONFIG || in->data.size < sizeof(_IoctlData) || in->data.pointer == nullptr) return 0;
  auto table = dvrplugins::ParseStatusDocument(static_cast<const char*>(in->data.pointer), in->data.length);
  if (!table) return 0;
  plugins = std::move(*table);
  namesKnown = true;
  FlushHeld();
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut*) {
  FlushHeld();
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) {
  eventCallback = nullptr;
  return 0;
}

}  // extern "C"
