/*
 * Runs ffprobe as a separate process and parses its text output, so recordings are judged by an
 * independent reader. ProbeVideo sorts the output lines by their section name and fills a
 * VideoProbe through Field and Number. TimestampsGrow then works on that result alone, while
 * CameraSegments looks only at file names and supplies the paths to probe.
 */
#include "tests/recording/video_probe.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <system_error>
#include <tuple>

#include "tests/examples/run_program.h"

namespace dvrtest {

namespace fs = std::filesystem;

namespace {

// "key=value" out of a compact line's "|"-separated fields; empty if absent.
std::string Field(const std::string& line, const std::string& key) {
  std::istringstream fields(line);
  std::string field;
  while (std::getline(fields, field, '|')) {
    // The "=" belongs to the match, so asking for "pts" does not pick up a field such as
    // "pts_time=0.04".
    if (field.rfind(key + "=", 0) == 0) return field.substr(key.size() + 1);
  }
  return {};
}

// Absent and N/A values both become -1; other text that is not a number makes stoll throw.
int64_t Number(const std::string& text) { return text.empty() || text == "N/A" ? -1 : std::stoll(text); }

}  // namespace

VideoProbe ProbeVideo(const fs::path& file) {
  const ProgramResult run =
      RunProgram({DVRCORE_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,width,height,nb_read_frames:format=duration:packet=pts,dts,flags", "-of",
                  "compact", file.string()},
                 std::chrono::seconds(60));
  VideoProbe probe;
  probe.errors = run.err;
  std::istringstream lines(run.out);
  std::string line;
  bool stream = false;
  while (std::getline(lines, line)) {
    if (line.rfind("packet|", 0) == 0) {
      // An empty pts list marks the first packet, so this test has to come before the push_back.
      if (probe.pts.empty()) probe.firstIsKey = Field(line, "flags").rfind('K', 0) == 0;
      probe.pts.push_back(Number(Field(line, "pts")));
      probe.dts.push_back(Number(Field(line, "dts")));
    } else if (line.rfind("stream|", 0) == 0) {
      stream = true;
      probe.codec = Field(line, "codec_name");
      probe.width = static_cast<int>(Number(Field(line, "width")));
      probe.height = static_cast<int>(Number(Field(line, "height")));
      probe.frames = static_cast<long>(Number(Field(line, "nb_read_frames")));
    } else if (line.rfind("format|", 0) == 0) {
      const std::string duration = Field(line, "duration");
      probe.duration = duration.empty() || duration == "N/A" ? 0 : std::stod(duration);
    }
  }
  if (probe.frames == -1 && probe.pts.empty()) probe.frames = 0;  // ffprobe says N/A for none
  probe.opened = !run.timedOut && run.exitCode == 0 && stream;
  return probe;
}

// Zero or one packet passes. Two neighbours without a timestamp are both -1 and fail.
bool TimestampsGrow(const VideoProbe& probe) {
  for (size_t i = 1; i < probe.pts.size(); ++i) {
    if (probe.pts[i] <= probe.pts[i - 1] || probe.dts[i] <= probe.dts[i - 1]) return false;
  }
  return true;
}

std::vector<fs::path> CameraSegments(const fs::path& directory, const std::string& camera) {
  const std::regex name(camera + R"(-(\d{8}-\d{6})(?:-(\d+))?\.mp4)");
  std::vector<std::tuple<std::string, int, fs::path>> found;
  // With an error code, a missing directory gives an empty list instead of an exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    std::smatch match;
    const std::string file = entry.path().filename().string();
    if (!std::regex_match(file, match, name)) continue;
    // No suffix counts as 1, and comparing N as an int puts "-10" after "-2".
    found.emplace_back(match[1].str(), match[2].matched ? std::stoi(match[2].str()) : 1, entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& [stamp, n, path] : found) paths.push_back(path);
  return paths;
}

}  // namespace dvrtest
