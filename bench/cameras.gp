# The cameras row's plot: core CPU and bus bytes per second against the number
# of cameras. Input: the row's numeric "v-data" lines, sorted by camera count:
#   build/bin/dvrcore-bench --rows=v | grep '^v-data *[0-9]' | sort -k2n > cameras.dat
#   gnuplot -e "data='cameras.dat'" bench/cameras.gp    (writes cameras.png)
# Columns: 2 cameras, 3 core CPU %, 4 % per camera, 5 bus MB/s, 6 refused,
# 7 not recorded, 8 late, 9 dropped (0/1).
if (!exists("data")) data = 'cameras.dat'
set terminal pngcairo size 800,480
set output 'cameras.png'
set title "cameras per core: 1080p H.264, 4 Mbit/s, 25 fps, into mp4rec on tmpfs"
set xlabel "cameras"
set ylabel "core process CPU (% of one CPU)"
set y2label "bus (MB/s)"
set logscale x 2
set ytics nomirror
set y2tics
set key top left
set grid
plot data using 2:3 with linespoints title "core CPU" axis x1y1, \
     data using 2:5 with linespoints title "bus MB/s" axis x1y2, \
     data using 2:($9 > 0 ? $3 : 1/0) with points pt 7 ps 2 title "frames dropped" axis x1y1
