// control - a sample dvrcore plug-in, in C++: lets the supervising daemon
// change log levels at run time and fetch the plug-in status document.
//
// What it shows:
//   - receiving supervisor packets (IOCTL code 4, on the core's I/O thread),
//     addressed to this plug-in by its plug-in index in bits 20-31 of target;
//   - raising a settings update (a configuration event with Delta 1) that the
//     core applies to itself, which also rewrites core.xml;
//   - receiving configuration documents (IOCTL code 2, on the main thread) and
//     keeping a copy of one of them;
//   - sending a packet to the supervising daemon (EVENT_TO_SUPERVISOR).
//
// Packets understood (target = IPC_TARGET_FOR_INDEX(33), header included):
//
//   command 1, CONTROL_SET_LOG_LEVEL
//       payload: ASCII "<index> <level>", e.g. "34 50" (a trailing zero byte is
//       allowed). index 0-254 (0 is the core), level -1 to 100 (-1: no level,
//       every text is printed). Raises
//         <Qorv Delta="1"><Modules><Module>
//           <Plugin ID="<index << 16>" LogLevel="<level>"/>
//         </Module></Modules></Qorv>
//       No reply; the core logs its own lines and rewrites core.xml when the
//       level changed. A malformed payload makes IOCTL fail (the core logs
//       "plugin control.so ipc ioctl returned ...").
//
//   command 2, CONTROL_STATUS_REQUEST
//       no payload. Replies with one packet: command 2, target = our own
//       index in bits 20-31, aux = the request's aux (to pair the answer with
//       the question), payload = the latest plug-in status document as text
//       (no terminating zero byte); an empty payload when none has arrived.
//
// Threads and locks: packets arrive on the I/O thread, documents on the main
// thread; the stored document is shared between them under statusMutex. The
// event callback may be called from both.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <tinyxml.h>

#include "dvrcore_log.h"
#include "dvrcore_plugin.h"

namespace {

// Plug-in index 0x21 = 33 (bits 16-27 of the ID).
constexpr uint64_t kControlId = 0x00210000;
constexpr uint32_t kSetLogLevel = 1;
constexpr uint32_t kStatusRequest = 2;

PluginEventCallbackFn eventCallback;  // set in Load, cleared in Unload

std::mutex statusMutex;
std::string latestStatus;  // guarded by statusMutex

// Hands a record to the core and returns the outcome it wrote into out.result.
int32_t Raise(_EventParmsIn& in) {
  _EventParmsOut out;
  InitEventParmsOut(&out);
  eventCallback(&in, &out);
  return out.result;
}

// Raises an XML document as a configuration event: every other plug-in gets it
// through IOCTL code 2, and the core applies it if it is an update (Delta 1).
int32_t RaiseConfiguration(const std::string& text) {
  _EventParmsIn in;
  InitEventParmsIn(&in);
  in.length = static_cast<int32_t>(text.size());
  in.data = const_cast<char*>(text.data());  // copied by the core before the call returns
  in.source = kControlId;
  in.eventClass = EVENT_CLASS_CONFIG;
  in.eventType = EVENT_TYPE_HOST_DOCUMENT;
  return Raise(in);  // 1 while the core is stopping
}

// command 1: "<index> <level>".
int32_t SetLogLevel(const char* payload, size_t length) {
  std::string text(payload, length);
  unsigned index = 0;
  int level = 0;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%u %d %c", &index, &level, &rest) != 2 || index > 254 || level < -1 || level > 100) {
    dvrcore_log(eventCallback, kControlId, 50, "control: bad set-level payload '%s'", text.c_str());
    return 1;
  }
  // The core takes the index from bits 16-27 of ID, read as a 32-bit integer.
  char update[160];
  std::snprintf(update, sizeof update,
                "<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"%d\" LogLevel=\"%d\"/>"
                "</Module></Modules></Qorv>",
                static_cast<int>(index << 16), level);
  dvrcore_log(eventCallback, kControlId, 25, "control: log level of plug-in index %u set to %d", index, level);
  return RaiseConfiguration(update) == 0 ? 0 : 2;
}

// command 2: send the stored status document back.
int32_t SendStatus(const _IpcPacketHeader& request) {
  std::string document;
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    document = latestStatus;
  }
  // Packets for the daemon are malloc'ed by the raiser and freed by the core
  // (with free) once written or refused: never touch the buffer afterwards.
  size_t length = IPC_HEADER_SIZE + document.size();
  if (length > IPC_MAX_PACKET) length = IPC_MAX_PACKET;  // one packet; a larger one would be split
  auto* packet = static_cast<unsigned char*>(std::malloc(length));
  if (packet == nullptr) return 3;
  _IpcPacketHeader header{static_cast<uint32_t>(length), IPC_TARGET_FOR_INDEX(PLUGIN_INDEX(kControlId)), kStatusRequest,
                          request.aux};
  std::memcpy(packet, &header, sizeof header);
  std::memcpy(packet + IPC_HEADER_SIZE, document.data(), length - IPC_HEADER_SIZE);

  _EventParmsIn in;
  InitEventParmsIn(&in);
  in.length = static_cast<int32_t>(length);
  in.data = packet;
  in.source = kControlId;
  in.eventClass = EVENT_TO_SUPERVISOR;
  return Raise(in) == 0 ? 0 : 4;  // 1: no supervisor link (the core freed the packet)
}

// A configuration document: keep it if it is the plug-in status document,
// recognised by its root's Modules element carrying TotalLoadTimeMs.
void OnConfiguration(const char* data, size_t length) {
  // The buffer holds exactly `length` bytes and need not end with a zero byte.
  std::string text(data, length);
  TiXmlDocument document;
  document.Parse(text.c_str());
  const TiXmlElement* root = document.RootElement();
  const TiXmlElement* modules = root != nullptr ? root->FirstChildElement("Modules") : nullptr;
  if (modules == nullptr || modules->Attribute("TotalLoadTimeMs") == nullptr) return;
  std::lock_guard<std::mutex> lock(statusMutex);
  latestStatus = std::move(text);
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  eventCallback = in->eventCallback;
  out->id = kControlId;  // no subscriptions, no threads, no Write: IOCTL is all we need
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) { return 0; }

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  if (in->data.size < sizeof(_IoctlData) || in->data.pointer == nullptr) return 0;
  const auto* bytes = static_cast<const char*>(in->data.pointer);
  size_t length = in->data.length;

  if (in->code == IOCTL_UPDATE_CONFIG) {
    OnConfiguration(bytes, length);  // out->status stays 0: we copied what we keep
    return 0;
  }
  if (in->code != IOCTL_IPC_PACKET || length < IPC_HEADER_SIZE) return 0;

  // The packet is valid only during this call (it lies in the core's receive buffer).
  _IpcPacketHeader header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.length < IPC_HEADER_SIZE || header.length > length) header.length = static_cast<uint32_t>(length);
  const char* payload = bytes + IPC_HEADER_SIZE;
  size_t payloadLength = header.length - IPC_HEADER_SIZE;
  while (payloadLength > 0 && payload[payloadLength - 1] == '\0') --payloadLength;

  int32_t error = 0;
  switch (header.command) {
    case kSetLogLevel:
      error = SetLogLevel(payload, payloadLength);
      break;
    case kStatusRequest:
      error = SendStatus(header);
      break;
    default:
      dvrcore_log(eventCallback, kControlId, 50, "control: unknown command %u", header.command);
      error = 5;
      break;
  }
  out->error = static_cast<uint32_t>(error);  // non-zero: the core logs one line
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut*) { return 0; }

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) {
  eventCallback = nullptr;
  return 0;
}

}  // extern "C"
