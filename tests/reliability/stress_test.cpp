// Stress: the real executable with three producers on worker threads, a
// sink, a keeper that retains and releases payloads on two threads, a reader
// whose request threads are cancelled one after the other, supervisor packets
// in both directions, settings updates, and a stop while all of it runs.
// Afterwards every accepted event must have reached every plug-in whose masks
// match it, in order and intact; the leak report must name exactly the
// payloads the keeper holds on purpose; the core must exit with 0 in time.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/reliability/plugins/stress_protocol.h"

namespace dvrtest {
namespace {

using std::chrono::milliseconds;

// The run goes in waves: each wave sends its pings, waits for their pongs
// and for every producer to have raised its share of the events; the stop
// comes after the last wave, while the producers go on producing.
constexpr int kWaves = 10;
constexpr uint32_t kPingsPerWave = 100;
constexpr uint32_t kEventsPerWave = 3000;
constexpr milliseconds kRunLimit{90000};

// One plug-in's <stem>.summary: single values, and the repeated keys.
struct Summary {
  std::map<std::string, std::string> values;
  std::map<uint64_t, uint64_t> received;  // "received <origin> <count>"
  std::map<uint64_t, uint64_t> requests;  // "request <handle> <count>"
  std::vector<std::string> held;          // "held <address>"

  uint64_t Number(const std::string& key) const {
    const auto found = values.find(key);
    return found == values.end() ? 0 : std::stoull(found->second);
  }
};

Summary ReadSummary(const StagedCore& stage, const std::string& stem) {
  Summary summary;
  std::istringstream lines(stage.ReadFile(stem + ".summary"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "received" || key == "request") {
      uint64_t what = 0;
      uint64_t count = 0;
      words >> what >> count;
      (key == "received" ? summary.received : summary.requests)[what] = count;
    } else if (key == "held") {
      std::string address;
      words >> address;
      summary.held.push_back(address);
    } else {
      std::string rest;
      std::getline(words >> std::ws, rest);
      summary.values[key] = rest;
    }
  }
  return summary;
}

// What the test, as the supervisor, has received from the plug-ins.
struct SupervisorTally {
  std::set<uint32_t> pongs;                    // ping numbers answered
  std::map<uint32_t, uint32_t> progress;       // plug-in index -> events raised
  std::map<uint32_t, uint32_t> pingsAnswered;  // plug-in index -> pongs
  uint64_t packets = 0;
};

void Take(SupervisorTally& tally, const IpcPacket& packet) {
  ++tally.packets;
  const uint32_t index = packet.target >> 20;
  if (packet.command == stress::kPongCommand) {
    tally.pongs.insert(packet.aux);
    ++tally.pingsAnswered[index];
  } else if (packet.command == stress::kProgressCommand) {
    tally.progress[index] = std::max(tally.progress[index], packet.aux);
  }
}

// Receives packets until done() holds; false when the time limit passes first.
template <typename Done>
bool Pump(IpcEnd& ipc, SupervisorTally& tally, Done done, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) return false;
    const auto packet = ipc.Receive(std::min(left, milliseconds(500)));
    if (packet) Take(tally, *packet);
    if (ipc.PeerClosed()) return done();
  }
  return true;
}

TEST(Stress, EverythingAtOnceThenAStop) {
  StagedCore stage;
  const std::vector<std::string> stems = {"producer1", "producer2", "producer3", "sink", "keeper", "reader"};
  for (const std::string& stem : stems) stage.AddPlugin("stress_plugin", stem + ".so");

  CoreProcess core(stage, CoreOptions::WithSocket());
  IpcEnd& ipc = core.Ipc();
  ASSERT_TRUE(ipc.SendIdentity("kestruned", "stress"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();

  SupervisorTally tally;
  const auto producersAt = [&tally](uint32_t events) {
    for (uint64_t id : stress::kProducerIds) {
      if (tally.progress[PLUGIN_INDEX(id)] < events) return false;
    }
    return true;
  };

  // Pings round the producers while they produce; every one is answered.
  std::map<uint32_t, uint32_t> pingsSent;  // plug-in index -> pings
  uint32_t ping = 0;
  for (int wave = 1; wave <= kWaves; ++wave) {
    for (uint32_t i = 0; i < kPingsPerWave; ++i, ++ping) {
      const uint32_t index = PLUGIN_INDEX(stress::kProducerIds[ping % 3]);
      ASSERT_TRUE(ipc.Send(IPC_TARGET_FOR_INDEX(index), stress::kPingCommand, ping, "ping"));
      ++pingsSent[index];
    }
    ASSERT_TRUE(Pump(
        ipc, tally, [&] { return tally.pongs.size() == ping; }, kRunLimit))
        << "wave " << wave << ": " << tally.pongs.size() << " of " << ping << " pongs\n"
        << core.Transcript();
    ASSERT_TRUE(Pump(
        ipc, tally, [&] { return producersAt(wave * kEventsPerWave); }, kRunLimit))
        << "wave " << wave << "\n"
        << core.Transcript();
  }

  // The stop, in the middle of everything. The core closes its end when it is gone.
  ASSERT_TRUE(ipc.SendStop());
  EXPECT_TRUE(Pump(
      ipc, tally, [&] { return ipc.PeerClosed(); }, kRunLimit))
      << "no end of the link";
  const ExitStatus status = core.WaitForExit(kRunLimit);
  ASSERT_EQ(status, ExitStatus::Code(0)) << core.Transcript();

  std::map<std::string, Summary> summaries;
  for (const std::string& stem : stems) {
    summaries[stem] = ReadSummary(stage, stem);
    EXPECT_EQ(summaries[stem].Number("errors"), 0u) << stem << ": " << summaries[stem].values["first_error"];
    // The status document and the settings document at least, by IOCTL code 2.
    EXPECT_GE(summaries[stem].Number("config_documents"), 2u) << stem;
  }
  const Summary& sink = summaries["sink"];
  const Summary& keeper = summaries["keeper"];
  const Summary& reader = summaries["reader"];

  uint64_t supervisorAccepted = 0;
  for (int p = 0; p < 3; ++p) {
    const Summary& producer = summaries["producer" + std::to_string(p + 1)];
    const uint64_t id = stress::kProducerIds[p];
    const uint64_t accepted = producer.Number("accepted");
    // Producing until the stop refused an event: the stop came in the middle.
    EXPECT_EQ(producer.Number("refused"), 1u) << "producer" << p + 1;
    EXPECT_GE(accepted, kWaves * kEventsPerWave) << "producer" << p + 1;
    // Every accepted event reached the sink (all of them) and the keeper (the odd ones).
    EXPECT_EQ(sink.received.count(id) ? sink.received.at(id) : 0, accepted) << "producer" << p + 1;
    EXPECT_EQ(keeper.received.count(id) ? keeper.received.at(id) : 0, accepted / 2) << "producer" << p + 1;
    EXPECT_EQ(producer.Number("pings"), pingsSent[PLUGIN_INDEX(id)]) << "producer" << p + 1;
    EXPECT_GE(producer.Number("requests"), 2u) << "producer" << p + 1;
    supervisorAccepted += producer.Number("supervisor_accepted");
  }
  EXPECT_GT(summaries["producer1"].Number("updates"), 0u);
  // Packets handed to the core for the supervisor arrive, at most, once each.
  EXPECT_LE(tally.packets, supervisorAccepted);

  // Every event a request thread got accepted reached the sink.
  std::map<uint64_t, uint64_t> readerAccepted;
  for (const auto& [handle, count] : reader.requests) {
    if (count != 0) readerAccepted[handle] = count;
  }
  std::map<uint64_t, uint64_t> sinkFromRequests;
  for (const auto& [origin, count] : sink.received) {
    if (origin >> 32 != 0) sinkFromRequests[origin] = count;
  }
  EXPECT_FALSE(readerAccepted.empty());
  EXPECT_EQ(sinkFromRequests, readerAccepted);
  EXPECT_GE(reader.Number("request_threads"), 2u);

  // The leak report names exactly what the keeper holds on purpose, as its holder.
  ASSERT_EQ(keeper.held.size(), static_cast<std::size_t>(stress::kKeeperHeld));
  std::multiset<std::string> leaked;
  const std::regex leakLine("address (0x[0-9a-f]+) leaked by plugin ([0-9A-F]+)");
  for (const std::string& line : core.TextLines()) {
    std::smatch match;
    if (std::regex_search(line, match, leakLine)) leaked.insert(match[1].str() + " " + match[2].str());
  }
  std::multiset<std::string> expected;
  for (const std::string& address : keeper.held) expected.insert(address + " 00220000");
  EXPECT_EQ(leaked, expected);
  EXPECT_GT(keeper.Number("released_worker"), 0u);
  EXPECT_GT(keeper.Number("released_write"), 0u);

  // The settings updates went through the core to core.xml, whole.
  TiXmlDocument settings;
  ASSERT_TRUE(settings.Parse(stage.ReadFile("core.xml").c_str()) != nullptr && !settings.Error());
  int level = -1;
  for (TiXmlElement* plugin = TiXmlHandle(&settings)
                                  .FirstChild("Qorv")
                                  .FirstChild("Modules")
                                  .FirstChild("Module")
                                  .FirstChild("Plugin")
                                  .ToElement();
       plugin != nullptr; plugin = plugin->NextSiblingElement("Plugin")) {
    int id = 0;
    if (plugin->QueryIntAttribute("ID", &id) == TIXML_SUCCESS && static_cast<uint64_t>(id) == stress::kProducerIds[0]) {
      plugin->QueryIntAttribute("LogLevel", &level);
    }
  }
  EXPECT_TRUE(level == 10 || level == 20) << level;
}

}  // namespace
}  // namespace dvrtest
