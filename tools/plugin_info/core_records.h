// The records that --lifecycle hands a plug-in the way the core would: the
// core's log texts, its configuration and memory status documents, video
// records in the first-party format, and a supervisor packet. Both sides use
// them: the child builds and delivers them, the parent asks which of them a
// mask lets through. Pure functions and constants; any thread.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_CORE_RECORDS_H
#define DVRCORE_TOOLS_PLUGIN_INFO_CORE_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"

namespace dvrtools::plugin_info {

// One kind of record that the core (or a first-party camera) delivers through
// Write: its class bit, type word and what to call it in a report.
struct CoreRecordKind {
  uint64_t classBit;
  int subscription;  // index into _LoadParmsOut.subscriptions
  uint64_t eventType;
  const char* name;  // "the core's log texts", ...
};
extern const CoreRecordKind kCoreLogText;
extern const CoreRecordKind kCoreMemoryDocument;
extern const CoreRecordKind kCameraVideo;
extern const CoreRecordKind* const kCoreRecordKinds[3];

// The names of the kinds that a mask for class bit `bit` lets through.
std::vector<std::string> CoreRecordsMatched(uint64_t bit, uint64_t mask);

// Whether a plug-in with these masks receives `kind` through Write.
bool Selects(const _LoadParmsOut& out, const CoreRecordKind& kind);

// A delivered record: the event as the core passes it on, with a payload of
// its own (data points into `payload`; the caller copies it where it needs).
struct CoreRecord {
  _EventParmsIn event;
  std::vector<uint8_t> payload;
  std::string what;  // "video record 2 of 3", for reports
};

CoreRecord MakeLogText();
CoreRecord MakeMemoryDocument();
// Delivered through IOCTL_UPDATE_CONFIG: the plug-in status document.
CoreRecord MakeConfigurationDocument(const std::string& fileName, uint64_t pluginId);
// Three 8-bit luma frames of one camera: a key frame after a gap, a frame that
// differs from it, and a second key frame.
std::vector<CoreRecord> MakeVideoRecords();
// A supervisor packet for the plug-in's index, header included.
inline constexpr uint32_t kLifecyclePacketCommand = 1;
std::vector<uint8_t> MakePacket(uint64_t pluginId);

// The camera source that the video records come from (democam's ID).
inline constexpr uint64_t kCameraSource = 0x00220000ULL;

}  // namespace dvrtools::plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_CORE_RECORDS_H
