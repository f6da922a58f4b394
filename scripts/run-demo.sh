#!/usr/bin/env bash
# Installs what is missing, builds dvrcore, installs it under <build>/demo, and
# runs it there under the stand-in supervisor with three sample plug-ins
# (filelog, control, democam) beside the installed first-party ones in
# <build>/demo/bin/plugins/ (journal; metrics on http://127.0.0.1:$DVRCORE_DEMO_PORT/,
# default 9464; mp4rec). The core's working directory is <build>/demo/work:
# its settings files, the log file dvrcore.log and the recordings/ (democam's
# H.264 picture in MP4 segments by mp4rec) stay there after the run.
#
# While it runs, lines typed here go to the plug-ins:
#   33:1:34 50   control (index 33): set the log level of democam (index 34) to 50
#   33:2:        control: send back the plug-in status document
# Ctrl-C stops the core cleanly (the supervisor sends it the stop command).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DVRCORE_BUILD_DIR:-$root/build}"

port="${DVRCORE_DEMO_PORT:-9464}"

bash "$root/scripts/install-deps.sh"
# The build's output goes to a log, so that it cannot push the banner away.
mkdir -p "$build"
log="$build/demo-build.log"
echo "building dvrcore (output in $log)..."
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release && cmake --build "$build" -j "$(nproc)"; } > "$log" 2>&1; then
  tail -n 40 "$log"
  exit 1
fi

demo="$build/demo"
cmake --install "$build" --prefix "$demo" > /dev/null
for plugin in filelog control democam; do
  cp "$build/examples-plugins/$plugin.so" "$demo/bin/plugins/"
done

work="$demo/work"
mkdir -p "$work"
# The samples' settings files, unless a previous run left (possibly edited) ones.
for settings in filelog/filelog.xml democam/democam.xml; do
  cp -n "$root/examples/$settings" "$work/"
done
cp -n "$root/plugins/mp4rec/mp4rec.xml" "$work/"
# journal.so and metrics.so are installed with the core; switch them on.
cp -n "$root/plugins/journal/journal.xml" "$work/"
[ -e "$work/metrics.xml" ] || echo "<Metrics Address=\"127.0.0.1\" Port=\"$port\"/>" > "$work/metrics.xml"
port="$(sed -n 's/.*Port="\([0-9]*\)".*/\1/p' "$work/metrics.xml" | head -n 1)"

cat <<EOF
dvrcore demo in $work
  type "33:1:34 50" to set democam's log level to 50 (its summaries stop),
       "33:1:34 10" to bring them back, "33:2:" for the plug-in status document;
  Ctrl-C stops the core.
  status and metrics (metrics.xml):
    curl -s http://127.0.0.1:$port/status
    curl -s http://127.0.0.1:$port/metrics
  log lines in the journal, where one runs: journalctl -t dvrcore -f
EOF
echo "  recordings (MP4, open in ffprobe or any player): $work/recordings/democam-YYYYMMDD-HHMMSS.mp4"
exec "$demo/bin/dvrcore-supervisor" --core "$demo/bin/dvrcore" --workdir "$work"
