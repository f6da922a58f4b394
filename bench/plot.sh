#!/bin/bash
# Draws the bench's scaling series as PNG plots with gnuplot.
#
#   bench/plot.sh OUTDIR RUN.csv [RUN.csv ...]
#
# Each RUN.csv is what one `dvrcore-bench --csv=RUN.csv` wrote. For every
# series found (producers, subscribers, video, start-up, shutdown) it writes
# OUTDIR/<series>.png with two panels: on the left the ratio program ÷
# baseline at each size, one line per run, with each size's goal; on the right
# the medians of both sides at each size in the last run given, with their
# minima and maxima.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OUTDIR RUN.csv [RUN.csv ...]" >&2
  exit 2
fi
out=$1
shift
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One data file per series and run: size, ratio, goal, unit, program
# median/min/max, baseline median/min/max (columns 1-10, space separated).
run=0
for csv in "$@"; do
  run=$((run + 1))
  awk -F, -v dir="$work" -v run="$run" 'NR > 1 && $2 != "" && $11 != "" {
    print $3, $11, $12, $4, $5, $6, $7, $8, $9, $10 > (dir "/" $2 "." run ".dat")
  }' "$csv"
done

for first in "$work"/*.1.dat; do
  [ -e "$first" ] || continue
  name=$(basename "$first" .1.dat)
  unit=$(awk 'NR == 1 { print $4 }' "$first")
  # Sizes of the producer and subscriber series grow by factors: log scale.
  logscale=""
  xlabel="plug-ins"
  case "$name" in
    producers) logscale="set logscale x 2"; xlabel="producer threads" ;;
    subscribers) logscale="set logscale x 2"; xlabel="subscribers" ;;
    video) logscale="set logscale x 2"; xlabel="frame size, KiB" ;;
  esac
  ratios=""
  for ((r = 1; r <= run; r++)); do
    [ -e "$work/$name.$r.dat" ] || continue
    ratios+="${ratios:+, }'$work/$name.$r.dat' using 1:2 with linespoints title 'run $r'"
  done
  last="$work/$name.$run.dat"
  [ -e "$last" ] || last="$first"
  gnuplot <<EOF
set terminal pngcairo size 1100,420 font ",10"
set output "$out/$name.png"
set multiplot layout 1,2 title "dvrcore-bench: $name"
set key top left
set grid
$logscale
set xlabel "$xlabel"
set ylabel "program / baseline (lower is better)"
set yrange [0:*]
plot $ratios, '$first' using 1:3 with lines dashtype 2 lc rgb "red" title "goal"
set ylabel "$unit (median, min..max)"
plot '$last' using 1:5:6:7 with yerrorlines title 'program', \
     '$last' using 1:8:9:10 with yerrorlines title 'baseline'
unset multiplot
EOF
  echo "$out/$name.png"
done
