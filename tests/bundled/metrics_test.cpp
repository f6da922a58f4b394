// The metrics plug-in in a real core with the control and democam samples and
// a supervisor link, asked with a real HTTP client (curl) and checked with
// promtool: the exposition is valid, democam's counters move, a level changed
// at run time shows, unknown paths and methods are refused, and requests over
// the bounds are refused while the server keeps answering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/examples/run_program.h"
#include "tests/harness/harness.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint32_t kControlIndex = 33;
constexpr uint32_t kSetLogLevel = 1;

struct Reply {
  int status = 0;
  std::string body;
};

class MetricsPlugin : public testing::Test {
 protected:
  // Starts a core with metrics (on any free loopback port unless `settings`
  // says otherwise; empty: no metrics.xml), control and democam.
  void Start(const std::string& settings = "<Metrics Address=\"127.0.0.1\" Port=\"0\"/>\n") {
    fs::copy_file(DVRCORE_PLUGIN_METRICS, stage_.Plugins() / "metrics.so");
    fs::copy_file(DVRCORE_SAMPLE_CONTROL, stage_.Plugins() / "control.so");
    fs::copy_file(DVRCORE_SAMPLE_DEMOCAM, stage_.Plugins() / "democam.so");
    if (!settings.empty()) stage_.WriteFile("metrics.xml", settings);
    core_ = std::make_unique<CoreProcess>(stage_, CoreOptions::WithSocket());
    ASSERT_TRUE(core_->Ipc().SendIdentity("dvrcore-supervisor", "1.2.3"));
    ASSERT_TRUE(core_->WaitForLine("successfully started core version", kWaitLimit)) << core_->Transcript();
  }
  void Listening() {
    const auto line = core_->WaitForLine("metrics: listening on http://127.0.0.1:", kWaitLimit);
    ASSERT_TRUE(line) << core_->Transcript();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*line, match, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) << *line;
    base_ = "http://127.0.0.1:" + match[1].str();
  }
  void TearDown() override {
    if (core_ == nullptr) return;
    ASSERT_TRUE(core_->Ipc().SendStop());
    EXPECT_EQ(core_->WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core_->Transcript();
  }

  // curl with extra arguments; the status code comes last on standard output.
  Reply Curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {DVRCORE_CURL, "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base_ + path);
    const ProgramResult run = RunProgram(argv, kWaitLimit);
    EXPECT_FALSE(run.timedOut);
    Reply reply;
    const size_t cut = run.out.rfind('\n');
    if (cut == std::string::npos) return reply;
    reply.status = std::atoi(run.out.c_str() + cut + 1);
    reply.body = run.out.substr(0, cut);
    return reply;
  }
  json Status() {
    const Reply reply = Curl("/status");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }
  // democam's video records so far, as /status counts them.
  uint64_t DemocamFrames() {
    const json status = Status();
    for (const auto& r : status["records"]) {
      if (r["source"] == "00220000" && r["class"] == "0x1") return r["count"].get<uint64_t>();
    }
    return 0;
  }
  static const json* Plugin(const json& status, const std::string& name) {
    for (const auto& p : status["plugins"]) {
      if (p["name"] == name) return &p;
    }
    return nullptr;
  }

  StagedCore stage_;
  std::unique_ptr<CoreProcess> core_;
  std::string base_;
};

TEST_F(MetricsPlugin, ExpositionPassesPromtoolAndDemocamsCountersMove) {
  Start();
  Listening();
  uint64_t first = 0;
  ASSERT_TRUE(WaitUntil([&] { return (first = DemocamFrames()) > 0; }, kWaitLimit));
  ASSERT_TRUE(WaitUntil([&] { return DemocamFrames() > first; }, kWaitLimit));

  // The monitor's first memory status document may come after the start line.
  Reply metrics;
  ASSERT_TRUE(WaitUntil(
      [&] {
        metrics = Curl("/metrics");
        return metrics.body.find("\ndvrcore_throttled 0\n") != std::string::npos;
      },
      kWaitLimit))
      << metrics.body;
  ASSERT_EQ(metrics.status, 200);
  const fs::path file = stage_.Root() / "metrics.txt";
  std::ofstream(file) << metrics.body;
  const ProgramResult check =
      RunProgram({"/bin/sh", "-c", std::string(DVRCORE_PROMTOOL) + " check metrics < " + file.string()}, kWaitLimit);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err << metrics.body;

  for (const char* series : {
           "dvrcore_plugin_info{index=\"34\",id=\"00220000\",name=\"democam\",file=\"democam.so\",loaded=\"1\"} 1",
           "dvrcore_plugin_info{index=\"81\",id=\"00510000\",name=\"metrics\",file=\"metrics.so\",loaded=\"1\"} 1",
           "dvrcore_plugin_info{index=\"0\",id=\"80000000\",name=\"core\",file=\"dvrcore\",loaded=\"1\"} 1",
           "dvrcore_log_level{index=\"34\",id=\"00220000\",name=\"democam\"} 10",
           "dvrcore_throttling_enabled 1",
           "dvrcore_throttled 0",
           "dvrcore_records_total{source=\"00220000\",name=\"democam\",class=\"0x1\"} ",
           "dvrcore_log_lines_total{source=\"80000000\",name=\"core\",level=\"25\"} ",
       }) {
    EXPECT_NE(metrics.body.find(series), std::string::npos) << series << "\n" << metrics.body;
  }
}

TEST_F(MetricsPlugin, StatusShowsThePluginTableAndALevelChangedAtRunTime) {
  Start();
  Listening();
  json status = Status();
  ASSERT_FALSE(status.is_discarded());
  const json* democam = Plugin(status, "democam");
  ASSERT_NE(democam, nullptr) << status.dump(2);
  EXPECT_EQ((*democam)["index"], 34);
  EXPECT_EQ((*democam)["id"], "00220000");
  EXPECT_EQ((*democam)["file"], "democam.so");
  EXPECT_EQ((*democam)["open_code"], 0);
  EXPECT_EQ((*democam)["log_level"], 10);
  EXPECT_EQ((*democam)["log_level_default"], 10);
  EXPECT_EQ(status["core"]["version"], "19.12.6.0");
  EXPECT_EQ(status["throttling"]["enabled"], true);
  EXPECT_GT(status["uptime_seconds"].get<double>(), 0.0);

  // The supervisor asks control to set democam's level; the core publishes
  // its settings document again, and /status follows it.
  ASSERT_TRUE(core_->Ipc().Send(IPC_TARGET_FOR_INDEX(kControlIndex), kSetLogLevel, 0, "34 50"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const json now = Status();
        const json* p = Plugin(now, "democam");
        return p != nullptr && (*p)["log_level"] == 50;
      },
      kWaitLimit));
  EXPECT_NE(Curl("/metrics").body.find("dvrcore_log_level{index=\"34\",id=\"00220000\",name=\"democam\"} 50"),
            std::string::npos);
}

TEST_F(MetricsPlugin, RefusesUnknownPathsMethodsAndOversizedRequestsAndKeepsServing) {
  Start();
  Listening();
  EXPECT_EQ(Curl("/nothing-here").status, 404);
  EXPECT_EQ(Curl("/metrics", {"-X", "DELETE"}).status, 405);
  EXPECT_EQ(Curl("/status", {"--data", "x=1"}).status, 413) << "no request body is accepted";
  EXPECT_EQ(Curl("/status", {"-H", "X-Padding: " + std::string(16 * 1024, 'a')}).status, 431);
  // One oversized request per accepted connection, many in a row: nothing leaks or stalls.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Curl("/status", {"-H", "X-Padding: " + std::string(9000, 'b')}).status, 431) << i;
  }
  EXPECT_EQ(Curl("/status").status, 200);
  EXPECT_EQ(Curl("/metrics?name=x").status, 200) << "a query string is ignored";
}

struct ListenCase {
  const char* name;
  const char* settings;  // metrics.xml; empty: none
  const char* line;      // the plug-in's line about it
  bool listens;
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class MetricsListen : public MetricsPlugin, public testing::WithParamInterface<ListenCase> {};

TEST_P(MetricsListen, OnlyWhereConfiguredAndOnLoopbackUnlessAllowed) {
  Start(GetParam().settings);
  EXPECT_TRUE(core_->WaitForLine(GetParam().line, kWaitLimit)) << core_->Transcript();
  EXPECT_EQ(static_cast<bool>(core_->WaitForLine("metrics: listening on", std::chrono::milliseconds(0))),
            GetParam().listens)
      << core_->Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MetricsListen,
    testing::Values(ListenCase{"no_file", "", "metrics: off (metrics.xml names no Port)", false},
                    ListenCase{"no_port", "<Metrics Address=\"127.0.0.1\"/>\n", "metrics: off", false},
                    ListenCase{"public_refused", "<Metrics Address=\"0.0.0.0\" Port=\"0\"/>\n",
                               "metrics: not listening on 0.0.0.0: not a loopback address", false},
                    ListenCase{"public_allowed", "<Metrics Address=\"0.0.0.0\" Port=\"0\" AllowPublic=\"1\"/>\n",
                               "metrics: listening on http://0.0.0.0:", true}),
    [](const testing::TestParamInfo<ListenCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace dvrtest
