#!/usr/bin/env bash
# Plots MB/s against thread count from the output of quarvel_bench_threads:
# its "plot:" lines, one curve per column (each order both ways, the best
# order compressed). Needs gnuplot (Debian: gnuplot-nox).
#
#   bench/plot_threads.sh [BENCH_OUTPUT [PNG]]
#
# BENCH_OUTPUT: a file holding the benchmark's output, or - (the default)
# for standard input. PNG: the image to write (default docs/threads.png).
#
#   ./build/bench/quarvel_bench_threads | tee bench.txt
#   bench/plot_threads.sh bench.txt docs/threads.png
set -euo pipefail

input=${1:--}
png=${2:-docs/threads.png}
command -v gnuplot >/dev/null || { echo "plot_threads.sh: gnuplot is not installed" >&2; exit 1; }

data=$(mktemp)
trap 'rm -f "$data" "$data.png"' EXIT
# "plot: threads name..." then "plot: N value..." rows.
if [ "$input" = - ]; then
  sed -n 's/^plot: //p'
else
  sed -n 's/^plot: //p' "$input"
fi >"$data"
if [ "$(wc -l <"$data")" -lt 2 ] || ! head -n 1 "$data" | grep -q '^threads '; then
  echo "plot_threads.sh: no thread table (lines starting \"plot:\") in $input" >&2
  exit 1
fi
threads=$(tail -n +2 "$data" | cut -d' ' -f1 | paste -sd, -)
machine=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)
# One curve per column, titled by its name with blanks for underscores.
curves=""
column=2
for name in $(head -n 1 "$data" | cut -d' ' -f2-); do
  curves+="${curves:+, }\"$data\" using 1:$column with linespoints lw 2 pt 7 title \"${name//_/ }\""
  column=$((column + 1))
done

# Drawn into a scratch file first, so that a failed run leaves no broken
# image behind.
gnuplot <<GNUPLOT
set terminal pngcairo size 900,560 font "sans,11"
set output "$data.png"
set title "quarvel frame stream, in memory: MB/s of uncompressed bytes against threads\n{/*0.8 ${machine:-unknown CPU}, $(nproc) cores available}"
set xlabel "threads"
set ylabel "MB/s"
set xtics ($threads)
set logscale x 2
set grid
set key left top noenhanced
set yrange [0:*]
plot $curves
GNUPLOT
mv "$data.png" "$png"
echo "wrote $png"
