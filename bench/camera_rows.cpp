// Row (v): cameras per core. N synthetic cameras of a typical stream (1080p
// H.264 at 4 Mbit/s, 25 frames per second) raised by bench_camera through the
// real executable into mp4rec, which records them on tmpfs (/dev/shm). N
// doubles from 1 until a frame is dropped (refused by the core, not recorded
// by mp4rec, or raised late because the cameras' own thread fell behind),
// then three bisection steps narrow the limit. Reported: the largest N with
// no drop, the core process's CPU time per camera there (everything in the
// process: the bus, mp4rec's muxing and writing, the cameras' thread), and
// the bytes per second that crossed the bus against this machine's
// memory-copy bandwidth, measured in the same run: the core copies each
// payload once, so that copy is the bus's own cost.
//
// The clip is made at the start with the ffmpeg program (libx264, an access
// unit delimiter before every frame, a key frame every 2 seconds, no
// B-frames, as IP cameras send). The recordings are deleted as they are
// written (files still open stay until mp4rec closes them), so tmpfs holds a
// few seconds of video whatever N is.
//
// Main thread only.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/camera_protocol.h"
#include "bench/rows.h"
#include "bench/staging.h"

namespace dvrbench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWarmupSeconds = 2;
constexpr int kMeasureSeconds = 4;
constexpr int kMostCameras = 1024;
constexpr int kBisections = 3;
constexpr int kReportLimitMs = 30000;

// Runs argv to its end with its output on /dev/null; true when it exited 0.
bool RunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MakeClip(const fs::path& clip) {
  // Kept packed by hand: the formatter would put one item on each line.
  // clang-format off
  return RunQuietly({DVRCORE_BENCH_FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=1920x1080:rate=25", "-t", "4", "-c:v", "libx264", "-preset", "veryfast", "-b:v",
                     "4M", "-maxrate", "4M", "-bufsize", "4M", "-g", "50", "-bf", "0", "-x264-params", "aud=1",
                     "-f", "h264", clip.string()});
  // clang-format on
}

// Bytes per second of memcpy between two 256 MiB buffers, the best of five.
double CopyBandwidth() {
  const size_t bytes = size_t{256} << 20;
  std::vector<char> from(bytes, 1), to(bytes, 0);
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    from[static_cast<size_t>(i)] = static_cast<char>(i);  // not the same copy twice
    const auto start = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / seconds);
  }
  if (to[4] != 4) std::abort();  // keeps the copies
  return best;
}

// User plus system CPU seconds of a process so far; -1 when unreadable.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; fields >> field; ++n) {  // field 3 is the state
    if (n == 14) utime = std::stoull(field);
    if (n == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

// Reads the next report; false on a time-out or the end of the pipe.
bool NextReport(int fd, BenchCameraReport& report) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, kReportLimitMs) <= 0) return false;
  return read(fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
}

void RemoveRecordings(const fs::path& directory) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) fs::remove(entry.path(), ignored);
}

struct CameraRun {
  std::string failure;  // why the run could not be measured; "" when it was
  int cameras = 0;
  BenchCameraReport total{};  // the whole run
  double cpuSeconds = 0;      // in the measured window
  double busBytes = 0;        // payload bytes taken in the measured window
  bool Dropped() const { return total.refused != 0 || total.recorderDrops != 0 || total.late != 0; }
};

CameraRun RunCameras(const fs::path& clip, int cameras) {
  CameraRun run;
  run.cameras = cameras;
  Stage stage;
  stage.Add(DVRCORE_BENCH_MP4REC, stage.Plugins(), "mp4rec.so");
  stage.Add(fs::path(DVRCORE_BENCH_PLUGIN_DIR) / "bench_camera.so", stage.Plugins(), "bench_camera.so");
  std::string shm = "/dev/shm/dvrcore-bench-cameras-XXXXXX";
  if (mkdtemp(shm.data()) == nullptr) {
    run.failure = "cannot make a directory in /dev/shm";
    return run;
  }
  std::ofstream(stage.Work() / "mp4rec.xml") << "<Mp4Rec Directory=\"" << shm << "\" SegmentSeconds=\"2\"/>\n";

  int pipeEnds[2];
  if (!OpenPluginPipe(BENCH_CAMERA_FD_VARIABLE, pipeEnds)) {
    run.failure = "pipe failed";
    return run;
  }
  setenv(BENCH_CAMERA_CLIP_VARIABLE, clip.c_str(), 1);
  setenv(BENCH_CAMERA_COUNT_VARIABLE, std::to_string(cameras).c_str(), 1);
  {
    LinkedProcess core(stage.Core(), stage.Work());
    close(pipeEnds[1]);
    const std::vector<uint8_t> identity = IdentityPacket();
    SendPacket(core.Link(), identity.data(), identity.size());

    BenchCameraReport report{};
    BenchCameraReport atStart{};
    double cpuAtStart = 0;
    const uint64_t startTicks = uint64_t{kWarmupSeconds} * BENCH_CAMERA_FPS;
    const uint64_t endTicks = startTicks + uint64_t{kMeasureSeconds} * BENCH_CAMERA_FPS;
    while (run.failure.empty() && report.ticks < endTicks) {
      if (!NextReport(pipeEnds[0], report)) run.failure = "no report from the cameras";
      RemoveRecordings(shm);
      if (report.ticks == startTicks) {
        atStart = report;
        cpuAtStart = CpuSeconds(core.Pid());
      }
    }
    if (run.failure.empty()) {
      run.cpuSeconds = CpuSeconds(core.Pid()) - cpuAtStart;
      run.busBytes = static_cast<double>(report.bytes - atStart.bytes);
      run.total = report;
    }
    const std::vector<uint8_t> stop = StopPacket();
    SendPacket(core.Link(), stop.data(), stop.size());
    const int exitCode = core.Wait();
    if (run.failure.empty() && exitCode != 0) run.failure = "exit code " + std::to_string(exitCode);
  }
  close(pipeEnds[0]);
  std::error_code ignored;
  fs::remove_all(shm, ignored);
  return run;
}

// One line per run, in columns for bench/cameras.gp.
void PrintRun(std::FILE* out, const CameraRun& run) {
  const double cpu = 100 * run.cpuSeconds / kMeasureSeconds;
  std::fprintf(out, "v-data %5d %7.1f %6.2f %8.1f %8llu %8llu %8llu %d\n", run.cameras, cpu, cpu / run.cameras,
               run.busBytes / kMeasureSeconds / 1e6, static_cast<unsigned long long>(run.total.refused),
               static_cast<unsigned long long>(run.total.recorderDrops),
               static_cast<unsigned long long>(run.total.late), run.Dropped() ? 1 : 0);
  std::fflush(out);
}

}  // namespace

bool RunCameraRows(const Options& options, std::FILE* out) {
  if (!Selected(options, "v")) return true;
  std::string scratch = (fs::temp_directory_path() / "dvrcore-bench-clip-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) return false;
  const fs::path clip = fs::path(scratch) / "clip.h264";
  std::error_code ignored;
  if (!MakeClip(clip)) {
    std::fprintf(out, "v-cameras: cannot make the clip with %s\n", DVRCORE_BENCH_FFMPEG);
    fs::remove_all(scratch, ignored);
    return false;
  }
  const double copy = CopyBandwidth();
  std::fprintf(out, "v-cameras: 1080p H.264 at 4 Mbit/s, 25 fps, into mp4rec on /dev/shm; memcpy %.1f GB/s\n",
               copy / 1e9);
  std::fprintf(out, "v-data cameras core-CPU-%% %%-per-camera bus-MB/s refused not-recorded late dropped\n");

  CameraRun good, bad;
  std::string failure;
  auto measure = [&](int cameras) {
    const CameraRun run = RunCameras(clip, cameras);
    if (!run.failure.empty()) {
      failure = std::to_string(cameras) + " cameras: " + run.failure;
      return false;
    }
    PrintRun(out, run);
    (run.Dropped() ? bad : good) = run;
    return true;
  };
  for (int cameras = 1; cameras <= kMostCameras && bad.cameras == 0; cameras *= 2) {
    if (!measure(cameras)) break;
  }
  for (int step = 0; failure.empty() && step < kBisections && bad.cameras - good.cameras > 1; ++step) {
    measure((good.cameras + bad.cameras) / 2);
  }
  fs::remove_all(scratch, ignored);
  if (!failure.empty() || good.cameras == 0) {
    std::fprintf(out, "v-cameras: FAILED: %s\n", failure.empty() ? "frames dropped with one camera" : failure.c_str());
    return false;
  }
  const double cpuPerCamera = 100 * good.cpuSeconds / kMeasureSeconds / good.cameras;
  const double bus = good.busBytes / kMeasureSeconds;
  std::fprintf(out,
               "v-cameras: %s%d cameras with no frame dropped; core CPU %.2f %% of one CPU per camera (%.0f cameras "
               "per CPU); bus %.1f MB/s = %.3f %% of memcpy\n",
               bad.cameras == 0 ? "at least " : "", good.cameras, cpuPerCamera,
               cpuPerCamera > 0 ? 100 / cpuPerCamera : 0.0, bus / 1e6, 100 * bus / copy);
  return true;
}

}  // namespace dvrbench
