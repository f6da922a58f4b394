// metrics - a first-party dvrcore plug-in: a small HTTP endpoint on a loopback
// address that shows the running core to operators and to a metrics system:
//
//   GET /metrics   Prometheus text exposition format
//   GET /status    JSON: the plug-in table, levels in force, throttling,
//                  record and log-line counts, uptime
//
// Off until metrics.xml in the working directory names a port (settings.h).
//
// What it knows comes from what the core hands every plug-in: the plug-in
// status document and the core settings documents (IOCTL code 2; a settings
// document follows every level change, so run-time changes show), and every
// record it subscribes to through Write: all of them, to count them by source
// and class; among them the memory status documents (class 0x4).
//
// Threads: Load, Open, Write, Close, Unload and IOCTL code 2 run on the core's
// main thread; the HTTP server has one thread of its own, started in Open and
// joined in Close. They share only the MetricsState, which has its own lock.
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "dvrcore_log.h"
#include "dvrcore_plugin.h"
#include "plugins/metrics/http_server.h"
#include "plugins/metrics/render.h"
#include "plugins/metrics/settings.h"
#include "plugins/metrics/state.h"

namespace {

// Plug-in index 0x51 = 81.
constexpr uint64_t kMetricsId = 0x00510000;

PluginEventCallbackFn eventCallback;  // set in Load, cleared in Unload

// Main thread only: created in Open, destroyed in Close (before the core
// unloads the library, so no thread or handler outlives the code).
std::unique_ptr<dvrplugins::metrics::MetricsState> state;
std::unique_ptr<dvrplugins::metrics::HttpServer> server;

dvrplugins::metrics::Page ServePage(const std::string& path) {
  const dvrplugins::metrics::Snapshot snapshot = state->Take();
  if (path == "/metrics")
    return {"text/plain; version=0.0.4; charset=utf-8", dvrplugins::metrics::RenderPrometheus(snapshot)};
  return {"application/json", dvrplugins::metrics::RenderStatusJson(snapshot)};
}

void StartServer(const dvrplugins::metrics::Settings& settings) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(settings.address, ec);
  if (ec) {
    dvrcore_log(eventCallback, kMetricsId, 50, "metrics: bad Address '%s' in metrics.xml", settings.address.c_str());
    return;
  }
  if (!address.is_loopback() && !settings.allowPublic) {
    dvrcore_log(eventCallback, kMetricsId, 50,
                "metrics: not listening on %s: not a loopback address (AllowPublic=\"1\" in metrics.xml allows it)",
                settings.address.c_str());
    return;
  }
  auto candidate = std::make_unique<dvrplugins::metrics::HttpServer>(ServePage);
  std::string error;
  if (!candidate->Start({address, static_cast<unsigned short>(settings.port)}, error)) {
    dvrcore_log(eventCallback, kMetricsId, 50, "metrics: cannot listen on %s port %d: %s", settings.address.c_str(),
                settings.port, error.c_str());
    return;
  }
  server = std::move(candidate);
  const std::string host = address.is_v6() ? "[" + settings.address + "]" : settings.address;
  dvrcore_log(eventCallback, kMetricsId, 25, "metrics: listening on http://%s:%u/ (/metrics, /status)", host.c_str(),
              server->Port());
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  eventCallback = in->eventCallback;
  out->id = kMetricsId;
  // Every key is contained in an all-ones mask: all records, every class bit.
  for (uint64_t& mask : out->subscriptions) mask = ~0ULL;
  out->wantsWrite = 1;
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  state = std::make_unique<dvrplugins::metrics::MetricsState>();
  const dvrplugins::metrics::Settings settings = dvrplugins::metrics::ReadSettings("metrics.xml");
  if (settings.configured) {
    StartServer(settings);
  } else {
    dvrcore_log(eventCallback, kMetricsId, 25, "metrics: off (metrics.xml names no Port)");
  }
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut*) {
  if (state == nullptr) return 0;
  const size_t length = in->length > 0 ? static_cast<size_t>(in->length) : 0;
  state->OnRecord(in->source, in->eventClass, in->eventType, in->params[EVENT_PARAMS_LEVEL],
                  static_cast<const char*>(in->data), in->data != nullptr ? length : 0);
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut*) {
  if (in->code != IOCTL_UPDATE_CONFIG || state == nullptr || in->data.size < sizeof(_IoctlData) ||
      in->data.pointer == nullptr) {
    return 0;
  }
  state->OnConfiguration(static_cast<const char*>(in->data.pointer), in->data.length);
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut*) {
  server.reset();  // joins the HTTP thread
  state.reset();
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) {
  eventCallback = nullptr;
  return 0;
}

}  // extern "C"
