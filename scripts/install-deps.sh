#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking dvrcore need.
# Idempotent: packages already present are left alone, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev        # Boost.Asio with Boost.System
  libtinyxml-dev                          # TinyXML (called, never copied into the tree)
  libgoogle-perftools-dev                 # tcmalloc_minimal, the executable's allocator
  libgtest-dev libgmock-dev               # GoogleTest for the test suite
  libbenchmark-dev                        # Google Benchmark for bench/
  clang libclang-rt-14-dev                # libFuzzer and the sanitizer runtimes
  clang-format                            # the tree's format (.clang-format), checked by the test command
  libcap2-bin                             # capsh/getpcaps, used by the privilege tests
  libsystemd-dev systemd                  # the journal plug-in (sd_journal_send); journald and systemd-analyze for its tests
  libboost-dev                            # Boost.Beast (header-only) for the status and metrics plug-in
  nlohmann-json3-dev                      # JSON for the status endpoint and the plug-in inspector
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev  # RTSP, H.264/H.265, MP4 for the video plug-ins
  ffmpeg                                  # ffprobe, to check recordings in the tests
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-tools  # a real RTSP server for the camera tests
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  prometheus                              # promtool, to check the metrics exposition
  curl                                    # a real HTTP client for the endpoint tests
  pandoc                                  # man pages from docs/man/*.md
  gnuplot-nox                             # the bench's plots
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
