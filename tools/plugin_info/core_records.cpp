/*
 * Builds the sample events that a plug-in is driven with, and answers which of them a subscription
 * mask lets through. The constants pair a class bit and type word with a subscription index, and
 * both the mask tests and the builders read them, so the two sides agree. MakeRecord fills the
 * event's identity, then each builder attaches payload bytes and sets the event's length to match.
 * No builder sets the event's data pointer: whoever delivers a record points it at a copy of the
 * payload.
 */
#include "core_records.h"

#include <cstring>

#include "dvrcore_video.h"

namespace dvrtools::plugin_info {

const CoreRecordKind kCoreLogText{EVENT_CLASS_LOG, SUBSCRIPTION_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT,
                                  "the core's log texts"};
const CoreRecordKind kCoreMemoryDocument{EVENT_CLASS_4, SUBSCRIPTION_MEMORY, EVENT_TYPE_HOST_DOCUMENT,
                                         "the core's memory status document"};
const CoreRecordKind kCameraVideo{EVENT_CLASS_1, SUBSCRIPTION_VIDEO, DVR_VIDEO_EVENT_TYPE,
                                  "video records (dvrcore_video.h)"};
const CoreRecordKind* const kCoreRecordKinds[3] = {&kCoreLogText, &kCoreMemoryDocument, &kCameraVideo};

// Uses kind.subscription as an array index without a range check, so only kinds with a real index
// may come here.
bool Selects(const _LoadParmsOut& out, const CoreRecordKind& kind) {
  return out.wantsWrite != 0 &&
         EVENT_MASK_CONTAINS(out.subscriptions[kind.subscription], EVENT_DELIVERY_KEY(kind.eventType));
}

// The class bit must equal the kind's exactly, so a combination of several bits matches nothing.
// Unlike Selects, this ignores wantsWrite and judges the mask alone.
std::vector<std::string> CoreRecordsMatched(uint64_t bit, uint64_t mask) {
  std::vector<std::string> matched;
  for (const CoreRecordKind* kind : kCoreRecordKinds) {
    if (kind->classBit == bit && EVENT_MASK_CONTAINS(mask, EVENT_DELIVERY_KEY(kind->eventType))) {
      matched.push_back(kind->name);
    }
  }
  return matched;
}

namespace {

CoreRecord MakeRecord(const CoreRecordKind& kind, uint64_t source, const std::string& what) {
  CoreRecord record;
  InitEventParmsIn(&record.event);
  record.event.source = source;
  record.event.eventClass = kind.classBit;
  record.event.eventType = kind.eventType;
  record.what = what;
  return record;
}

void SetPayload(CoreRecord& record, const std::string& text) {
  // Copies by iterator range, so a zero byte inside the text is kept and counted in the length.
  record.payload.assign(text.begin(), text.end());
  record.event.length = static_cast<int32_t>(record.payload.size());
}

}  // namespace

CoreRecord MakeLogText() {
  CoreRecord record = MakeRecord(kCoreLogText, CORE_SOURCE_ID, "a log text of the core");
  // Log texts travel with their terminating zero byte.
  SetPayload(record, std::string("dvrcore-plugin-info: a log text as the core raises it") + '\0');
  SetEventLevel(&record.event, 25);
  return record;
}

CoreRecord MakeMemoryDocument() {
  CoreRecord record = MakeRecord(kCoreMemoryDocument, CORE_SOURCE_ID, "the memory status document");
  // Documents are exactly length bytes, without a terminating zero byte.
  SetPayload(record, "<?xml ?><Qorv><Memory ID=\"-2147483648\" Throttling=\"0\" Time=\"0\" /></Qorv>");
  return record;
}

CoreRecord MakeConfigurationDocument(const std::string& fileName, uint64_t pluginId) {
  // The subscription of -1 marks a kind that no mask selects; it goes out through IOCTL and must
  // not be passed to Selects.
  static const CoreRecordKind kConfig{EVENT_CLASS_CONFIG, -1, EVENT_TYPE_HOST_DOCUMENT, "configuration documents"};
  CoreRecord record = MakeRecord(kConfig, CORE_SOURCE_ID, "a configuration document");
  SetPayload(record,
             "<?xml ?><Qorv Delta=\"0\"><Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">"
             "<Module ID=\"0\" Name=\"Core\"><Plugin ID=\"" +
                 std::to_string(static_cast<int32_t>(pluginId)) + "\" Filename=\"" + fileName +
                 "\" OpenCode=\"0\" /></Module></Modules></Qorv>");
  return record;
}

std::vector<CoreRecord> MakeVideoRecords() {
  constexpr uint32_t kWidth = 64, kHeight = 48;
  std::vector<CoreRecord> records;
  for (int n = 0; n < 3; ++n) {
    CoreRecord record = MakeRecord(kCameraVideo, kCameraSource, "video record " + std::to_string(n + 1) + " of 3");
    _DvrVideoHeader header;
    DvrVideoInitHeader(&header, DVR_VIDEO_CODEC_GRAY8, kWidth, kHeight, 1, 25);
    DvrVideoSetCamera(&header, "lifecycle");
    header.pts = header.dts = n;
    // Flags by n: 0 is key plus discontinuity, 1 has none, 2 is key again.
    header.flags = n == 0 ? DVR_VIDEO_FLAG_KEY | DVR_VIDEO_FLAG_DISCONTINUITY : n == 2 ? DVR_VIDEO_FLAG_KEY : 0;
    // Header plus 64 * 48 = 3072 luma bytes, all 16; the header is copied over the front once its
    // fields are final.
    record.payload.resize(sizeof header + kWidth * kHeight, 16);
    std::memcpy(record.payload.data(), &header, sizeof header);
    // From the second frame on, a bright square: the scene changes once.
    for (uint32_t y = 8; n > 0 && y < 24; ++y) std::memset(&record.payload[sizeof header + y * kWidth + 8], 235, 16);
    record.event.length = static_cast<int32_t>(record.payload.size());
    // Mirrors the key flag into the event, giving 1, 0, 1 over the three records.
    SetEventStreamStart(&record.event, (header.flags & DVR_VIDEO_FLAG_KEY) != 0 ? 1 : 0);
    records.push_back(std::move(record));
  }
  return records;
}

// The packet is a bare header with no body, addressed by the index taken from the plug-in's ID.
std::vector<uint8_t> MakePacket(uint64_t pluginId) {
  const _IpcPacketHeader header{IPC_HEADER_SIZE, IPC_TARGET_FOR_INDEX(PLUGIN_INDEX(pluginId)), kLifecyclePacketCommand,
                                0};
  std::vector<uint8_t> packet(sizeof header);
  std::memcpy(packet.data(), &header, sizeof header);
  return packet;
}

}  // namespace dvrtools::plugin_info
