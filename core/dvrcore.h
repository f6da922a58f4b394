// dvrcore: the core object. One instance per process holds all of the core's
// state and runs the core from start to stop.
//
// Threading model (the one place it is written down in full):
//   - Main thread: main(), Initialize(), Start() with the broadcast loop (every
//     plug-in Write call and every configuration IOCTL call), the stop sequence
//     and the destructor. It is the only writer of loadedPlugins and sourceNames.
//   - I/O service thread: the only thread that runs ioService's handlers: the
//     stop signals, supervisor reads (and the IOCTL calls that deliver received
//     packets) and writes, monitor ticks and settings updates. Other threads
//     hand it work only by posting handlers. Its handlers never run at the same
//     time as each other, so the receive buffer, the send queue and the
//     monitor's state need no lock. The send queue's bound is kept in atomic
//     counters (sendHeldBytes, sendHeldMessages, sendRefused, sendStalled):
//     raisers on any thread charge a message before posting it, the I/O
//     service thread discharges it when it frees the message.
//   - Plug-in worker and reader threads (one each per plug-in that asks), owned
//     by the plug-in's PLUGININFO and joined when it is unloaded.
//   - Request threads: detached, one per plug-in and request, calling Read.
// Every thread may raise events through PluginEvent(), the one door into the
// event bus.
//
// Locks, and the order in which they may nest:
//   queueMutex (+queueCondition)  eventQueue, every change of stopRequested, the
//                                 supervisor identity. Never held with another lock.
//   requestMutex                  cancelledRequests, requestThreads; taken before
//                                 a RequestThreadState's mutex.
//   VideoAdmission's own mutex    streamAdmissions' table; a leaf lock.
//   BufferHolders' own mutex      a leaf lock.
//   StopWaits' own mutex          a leaf lock; never held while logging.
//   a dvr::Snapshot's mutex       (loadedPlugins, sourceNames) innermost: held
//                                 only to copy or swap the published pointer.
// stopRequested, supervisorDisconnected, throttled and the send queue's
// counters are atomic; both level tables are arrays of atomic bytes read
// without a lock. No lock of the core is ever held while a plug-in entry point
// is called.
//
// The compiler checks these rules (Clang's -Wthread-safety; the clang preset
// builds with it, see base/thread_annotations.h): every lock is a dvr::Mutex,
// held through dvr::MutexLock and waited on through dvr::CondVar; a member a
// lock guards says GUARDED_BY(that lock), a function that needs a lock held
// says REQUIRES, one that takes it EXCLUDES. The two threads of the core's own
// are capabilities too (base/thread_role.h): a member only one of them touches
// says GUARDED_BY(dvr::kMainThread) or GUARDED_BY(dvr::kIoThread), a helper
// that runs only there REQUIRES its role, and every entry the thread runs (an
// I/O handler, a step of the start or stop sequence) asserts the role with
// AssertOnRole(). A hand-over between the two threads (the I/O thread's
// members before it starts or after its join) is a dvr::ScopedThreadRole with
// its reason beside it.
#ifndef DVRCORE_CORE_DVRCORE_H
#define DVRCORE_CORE_DVRCORE_H

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/mutex.h"
#include "base/source_names.h"
#include "base/thread_annotations.h"
#include "base/thread_role.h"
#include "core/buffer_holders.h"
#include "core/event_queue.h"
#include "core/monitor_seams.h"
#include "core/plugin_table.h"
#include "core/request_threads.h"
#include "core/stop_waits.h"
#include "core/video_admission.h"
#include "dvrcore_plugin.h"

namespace dvr::xml {
class XmlDocument;
}

namespace dvr {

// The built-in version: shown by the help text, the starting value of coreVersion.
inline constexpr const char* kBuiltInVersion = "19.12.6.0";

}  // namespace dvr

class dvrcore {
 public:
  // Main thread. Stores the canonical executable path; sets the global core reference.
  explicit dvrcore(std::string executablePath);
  dvrcore(const dvrcore&) = delete;
  dvrcore& operator=(const dvrcore&) = delete;

  // Virtual operations, in this slot order.
  virtual ~dvrcore();
  // Steady clock in nanoseconds; the only clock used for durations and hold-offs.
  virtual int64_t Now();
  // Builds and publishes the memory status document (I/O service thread).
  virtual void PublishMemoryStatus();
  // Writes one log line (any thread).
  virtual void OutputLog(uint64_t source, uint64_t level, const char* text);

  // Main thread, once, before Start(). socketNumber -1: no supervisor link.
  // False: the core must not start (the reason has been logged).
  bool Initialize(int32_t socketNumber);
  // Main thread, once, after a successful Initialize(). Returns true when the
  // core has stopped and every plug-in has been unloaded; false, with the
  // reason logged, when it refused to start before touching anything (another
  // core holds the working directory, or a settings file cannot be used).
  bool Start();

  // The event entry: any thread, also from inside a plug-in entry point that the
  // core is calling. Always returns 0; the outcome is in out->result.
  int32_t PluginEvent(_EventParmsIn* in, _EventParmsOut* out) EXCLUDES(queueMutex);
  // The level configured for the source's index, -1 for none (or an index
  // without a slot): what a level query through PluginEvent answers. Any thread.
  int32_t ConfiguredLogLevel(uint64_t source) const;

 private:
  friend struct DvrcoreTestAccess;   // white-box tests only
  friend struct DvrcoreBenchAccess;  // the bench's in-process rows only

  // --- core lifecycle ----------------------------------------------------
  // The phases of Start(), in the order it runs them; main thread.
  // Sets the built-in version, locks the working directory, reads the settings; false: refused, nothing touched.
  bool LockDirectoryAndReadSettings() REQUIRES(dvr::kMainThread);
  // Takes SIGINT, SIGTERM and SIGQUIT into `signals`, which Start() keeps until it returns; exits if it cannot.
  void InstallStopSignals(boost::asio::signal_set& signals) REQUIRES(dvr::kMainThread);
  // Loads the plug-ins and posts the first supervisor read; true when there is a supervisor channel.
  bool LoadPluginsAndStartLink() REQUIRES(dvr::kMainThread);
  // Starts the I/O service thread, which runs ioService until it is stopped.
  std::thread StartIoThread() REQUIRES(dvr::kMainThread);
  // Waits for the supervisor's identity, a stop, or the start-up time limit, whichever comes first.
  void AwaitSupervisorIdentity() REQUIRES(dvr::kMainThread) EXCLUDES(queueMutex);
  // Opens the plug-ins, narrows the capabilities, starts reader threads and monitor, saves the settings.
  void OpenPluginsAndStartMonitor() REQUIRES(dvr::kMainThread);
  // Logs the start and runs the broadcast loop until a stop is requested.
  void RunBroadcastLoop() REQUIRES(dvr::kMainThread) EXCLUDES(queueMutex);
  // Cancels the monitor, closes the plug-ins, stops and joins ioThread, frees what is unsent, unloads.
  void RunStopSequence(std::thread& ioThread) REQUIRES(dvr::kMainThread);

  bool ReducePrivileges(int32_t socketNumber);                              // main thread, Initialize
  void OnSignal(const boost::system::error_code& error, int signalNumber);  // I/O thread
  void RequestStop(bool disconnected) EXCLUDES(queueMutex);                 // any thread; wakes one waiter
  // Takes the working directory's lock into workingDirectoryLock; false after
  // logging why not.
  bool LockWorkingDirectory() REQUIRES(dvr::kMainThread);  // start
  // False after logging: a settings file the core must not overwrite cannot be used.
  bool ReadSettings();                                // main thread, start
  void SaveCoreSettings();                            // main thread or I/O thread
  void ApplySettingsUpdate(const std::string& text);  // I/O thread

  // --- plug-in manager ---------------------------------------------------
  void LoadPlugins() EXCLUDES(queueMutex);  // main thread
  // A plug-in refused after its Load succeeded: unloaded (main thread, load pass).
  void UnloadRefusedPlugin(PLUGININFO& plugin) REQUIRES(dvr::kMainThread);
  void OpenPlugins();                             // main thread; also writes and publishes the status document
  void ClosePlugins();                            // main thread
  void UnloadPlugins();                           // main thread, after the I/O service thread has been joined
  void StartReaderThreads();                      // main thread, after OpenPlugins
  void WritePluginStatus() EXCLUDES(queueMutex);  // main thread, end of OpenPlugins
  void PublishDocument(dvr::xml::XmlDocument& document, uint64_t eventClass);  // any thread

  // --- event bus ---------------------------------------------------------
  void BroadcastEvents() EXCLUDES(queueMutex);  // main thread
  // An ordinary event (non-zero source, no special kind): gate, admission, copy, queue.
  void AcceptEvent(const _EventParmsIn& in, _EventParmsOut* out) EXCLUDES(queueMutex);  // any thread
  void DeliverEvent(const _EventParmsIn& record) REQUIRES(dvr::kMainThread);            // broadcast loop
  // The log gate for a record with EVENT_CLASS_LOG and a non-zero source. True:
  // the record continues through the event entry; false: the entry stops here.
  bool LogGate(const _EventParmsIn& in, _EventParmsOut* out);
  void ReportLeaks();  // destructor

  // --- supervisor link ---------------------------------------------------
  void ReadIpc();                                                             // I/O thread (first call: main)
  void OnIpcRead(const boost::system::error_code& error, std::size_t bytes);  // I/O thread
  // One read's bytes: packets handled, or the disconnect. False after the disconnect.
  bool HandleIpcRead(const boost::system::error_code& error, std::size_t bytes) REQUIRES(dvr::kIoThread);
  // After a handled read: in a burst the reads made at once while data waits; then ReadIpc.
  void ContinueIpcRead(bool burst);  // I/O thread
  // A read made at once, without waiting. False: nothing to read now (or no socket).
  bool ReadIpcNow(boost::system::error_code& error, std::size_t& bytes) REQUIRES(dvr::kIoThread);
  // The socket is registered with the I/O service ("watched") whenever the link
  // may wait for it; only a long burst of reads runs with it released. WatchIpc
  // registers it again if need be; false when there is no channel (any more).
  bool WatchIpc() REQUIRES(dvr::kIoThread);
  void UnwatchIpc() REQUIRES(dvr::kIoThread);
  // Charges a message for the supervisor against the send queue's bound; false
  // (the message must be refused) while the link is stalled or when the
  // message would exceed the bound. Logs the first refusal of an episode.
  bool ChargeIpc(std::size_t length);             // any thread
  void QueueIpc(void* data, std::size_t length);  // I/O thread
  // Frees a message taken off the send queue and discharges it; logs the end
  // of a refusal episode once nothing is held any more.
  void FreeIpc(void* data, std::size_t length) REQUIRES(dvr::kIoThread);
  // Writes the send queue's messages to the socket, its own completion handler (ipc_send.cpp).
  struct FrontWriter;
  void SendIpc() REQUIRES(dvr::kIoThread);
  void FreeUnsentIpc();  // main thread, after the join

  // --- monitor -----------------------------------------------------------
  void OnMonitorTimer(const boost::system::error_code& error);  // I/O thread
  void SetMemoryLow(bool low) REQUIRES(dvr::kIoThread);

  // Members, in declaration order: the order matters for destruction.
  dvr::PluginTable loadedPlugins;  // written by the main thread only
  dvr::SourceNames sourceNames;    // written by the main thread only
  std::map<std::string, std::string> failedPlugins GUARDED_BY(dvr::kMainThread);
  boost::asio::io_context ioService;
  boost::asio::steady_timer monitorTimer GUARDED_BY(dvr::kIoThread);  // first armed by the main thread
  boost::asio::generic::seq_packet_protocol::socket ipcSocket GUARDED_BY(dvr::kIoThread);  // see ipcOpen
  // The supervisor socket's descriptor while it is released from the I/O
  // service (see WatchIpc), -1 otherwise; the channel is present while either
  // this or ipcSocket holds it. Closed by the destructor if still held.
  int ipcUnwatched GUARDED_BY(dvr::kIoThread) = -1;
  // True while the supervisor socket is open. Read by any thread raising a
  // message for the supervisor; changed once (true -> false) on the I/O thread.
  std::atomic<bool> ipcOpen{false};
  std::deque<std::pair<void*, std::size_t>> sendQueue GUARDED_BY(dvr::kIoThread);
  // Messages charged and not yet freed (posted or queued), and their charge in
  // bytes (see ChargeIpc); refusals of the current episode. Any thread.
  std::atomic<std::size_t> sendHeldBytes{0};
  std::atomic<std::size_t> sendHeldMessages{0};
  std::atomic<uint64_t> sendRefused{0};
  // Set on the I/O thread when a write failed with messages behind it; read
  // by raisers, who are refused from then on.
  std::atomic<bool> sendStalled{false};
  std::array<uint8_t, IPC_MAX_PACKET> receiveBuffer GUARDED_BY(dvr::kIoThread);
  uint64_t receiveFill GUARDED_BY(dvr::kIoThread) = 0;
  // Out flags of the read in progress.
  boost::asio::socket_base::message_flags receiveFlags GUARDED_BY(dvr::kIoThread) = 0;
  // Now() when the read in progress was posted.
  int64_t receivePostedAt GUARDED_BY(dvr::kIoThread) = 0;
  dvr::Mutex queueMutex;
  dvr::CondVar queueCondition;  // paired with queueMutex
  dvr::EventQueue eventQueue GUARDED_BY(queueMutex);
  dvr::BufferHolders bufferHolders;      // its own leaf lock
  dvr::RequestBookkeeping requests;      // requestMutex and what it guards
  dvr::StopWaits stopWaits;              // main thread: the close and unload passes
  dvr::VideoAdmission streamAdmissions;  // its own leaf lock
  std::string executablePath;            // written before other threads start, read-only after
  // The working directory's descriptor that holds its lock, -1 before the
  // start takes it; held until the destructor closes it.
  int workingDirectoryLock GUARDED_BY(dvr::kMainThread) = -1;
  std::string productFamily;  // written by ReadSettings only, read-only after
  std::string coreVersion;    // written by Start/ReadSettings only, read-only after
  std::string supervisorFileName GUARDED_BY(queueMutex);
  std::string supervisorVersion GUARDED_BY(queueMutex);
  bool identityReceived GUARDED_BY(queueMutex) = false;
  std::atomic<bool> stopRequested{false};           // set under queueMutex, read anywhere
  std::atomic<bool> supervisorDisconnected{false};  // set on the I/O thread
  bool throttlingEnabled = true;                    // written by ReadSettings only, read-only after
  std::atomic<bool> throttled{false};               // written by the monitor, read anywhere
  int64_t lowMemorySince GUARDED_BY(dvr::kIoThread) = INT64_MAX;
  // The monitor's outside figures: read by the tick on the I/O service thread,
  // replaced only by tests before it runs.
  dvr::MonitorSeams monitorSeams = dvr::kDefaultMonitorSeams;
  dvr::MonitorState monitorState GUARDED_BY(dvr::kIoThread);
  std::array<std::atomic<int8_t>, LOG_LEVEL_ARRAY_SIZE> logLevels;         // atomic bytes
  std::array<std::atomic<int8_t>, LOG_LEVEL_ARRAY_SIZE> defaultLogLevels;  // atomic bytes
};

// The process's one core object; set by its constructor, cleared by its destructor.
extern dvrcore* g_core;

// The plain event callback handed to every plug-in and used by the core's own
// log calls: forwards to g_core->PluginEvent().
int32_t PluginEventCallback(_EventParmsIn* in, _EventParmsOut* out);

#endif  // DVRCORE_CORE_DVRCORE_H
