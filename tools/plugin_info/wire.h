// The frames that the inspecting child process writes to its parent over a
// pipe: each one a FrameHead followed by `length` bytes. The child writes a
// frame as soon as it has something to tell (the phase it enters, each event
// raised), so that whatever it learnt before a crash reaches the parent.
// Written by the child (any of its threads, under the child's write lock),
// read by the parent's one thread.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_WIRE_H
#define DVRCORE_TOOLS_PLUGIN_INFO_WIRE_H

#include <cstdint>

#include "dvrcore_plugin.h"

namespace dvrtools::plugin_info {

// Where the child is; a crash or a hang is reported against the last phase.
// The phases after kDone's number belong to --lifecycle only and run in the
// order of kLifecycleOrder.
enum class Phase : uint32_t {
  kOpenLibrary = 0,  // dlopen, which also runs the library's constructors
  kLoad = 1,
  kUnload = 2,
  kCloseLibrary = 3,  // dlclose, which runs the library's destructors
  kDone = 4,
  kStartWorker = 5,  // the worker thread's IOCTL code 1 begins
  kOpen = 6,
  kStartReader = 7,   // the reader thread's Read begins
  kUpdateConfig = 8,  // IOCTL code 2: a configuration document
  kWriteLog = 9,      // Write: a log text
  kWriteMemory = 10,  // Write: the memory status document
  kWriteVideo = 11,   // Write: video records
  kPacket = 12,       // IOCTL code 4 on a thread of its own: a supervisor packet
  kClose = 13,
  kJoinReader = 14,
  kJoinWorker = 15,
};

inline constexpr Phase kLifecycleOrder[] = {
    Phase::kOpenLibrary,  Phase::kLoad,       Phase::kStartWorker, Phase::kOpen,       Phase::kStartReader,
    Phase::kUpdateConfig, Phase::kWriteLog,   Phase::kWriteMemory, Phase::kWriteVideo, Phase::kPacket,
    Phase::kClose,        Phase::kJoinReader, Phase::kJoinWorker,  Phase::kUnload,     Phase::kCloseLibrary};

enum class FrameKind : uint32_t {
  kPhase = 1,        // body: Phase
  kOpenError = 2,    // body: the dynamic loader's text
  kEntryPoints = 3,  // body: EntryPointsBody
  kLoaded = 4,       // body: LoadedBody
  kEvent = 5,        // body: EventBody, then the payload text (if any)
  kUnloaded = 6,     // body: UnloadedBody
  kStepText = 7,     // body: StepTextBody, then the text
};

struct FrameHead {
  FrameKind kind;
  uint32_t length;  // bytes after the head
};

// The eight entry points, in interface order.
inline constexpr const char* kEntryNames[8] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};

struct EntryPointsBody {
  uint8_t present[8];  // in kEntryNames order
};

struct LoadedBody {
  int32_t result;
  uint32_t padding;
  _LoadParmsOut out;
};

struct EventBody {
  Phase phase;
  int32_t answer;       // the result the child gave back
  _EventParmsIn event;  // as raised; data is the raiser's address, meaningless here
};

struct UnloadedBody {
  int32_t result;
  uint32_t error;
};

// What a kStepText frame tells about a lifecycle step.
enum class StepTextKind : uint32_t {
  kSkipped = 1,   // the step was not run; the text says why
  kOutcome = 2,   // what the plug-in's entry point returned
  kRetained = 3,  // a delivered buffer still retained after Unload; the text names it
  kNote = 4,      // something the author should know (a release of a buffer never held)
};

struct StepTextBody {
  Phase phase;
  StepTextKind kind;
};

// Payload bytes of one event that travel to the parent (texts are cut there).
inline constexpr uint32_t kMaxPayloadCopy = 4096;

}  // namespace dvrtools::plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_WIRE_H
