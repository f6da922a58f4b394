// The two views of a Snapshot the endpoint serves: the Prometheus text
// exposition format (GET /metrics) and a JSON document (GET /status). Plain
// functions, any thread.
#ifndef DVRCORE_PLUGINS_METRICS_RENDER_H
#define DVRCORE_PLUGINS_METRICS_RENDER_H

#include <string>

#include "plugins/metrics/state.h"

namespace dvrplugins::metrics {

std::string RenderPrometheus(const Snapshot& snapshot);
std::string RenderStatusJson(const Snapshot& snapshot);

}  // namespace dvrplugins::metrics

#endif  // DVRCORE_PLUGINS_METRICS_RENDER_H
