#!/usr/bin/env bash
# Every figure against its peer in one run: runs bench/run.sh on all CPUs
# and on two (taskset), bench/playrun.sh, and times `recbin export` of the
# benchmark clip's recording against `ffmpeg -f concat -c copy` of the same
# blocks and `recbin record --uri file://` of the clip against
# `ffmpeg -f segment -c copy`; then prints one table of figure, ours, peer
# and ratio.  The full outputs of the two scripts stay in the output folder.
#
#   bash bench/all.sh [builddir]      builddir defaults to "build"
#
# BENCH_TWO_CPUS (default "0,1") is the taskset list of the two-CPU run;
# BENCH_COPY_REPEATS (default 3) runs of each export and import.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
builddir=$(cd "${1:-build}" && pwd)
two=${BENCH_TWO_CPUS:-0,1}
repeats=${BENCH_COPY_REPEATS:-3}
recbin=$builddir/tools/recbin/recbin
recbench=$builddir/bench/recbench
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed for the copy peers (apt-get install ffmpeg)" >&2; exit 1; }
[ -x "$recbin" ] && [ -x "$recbench" ] || { echo "build first: no $recbin or $recbench" >&2; exit 1; }

out=$(mktemp -d /tmp/benchall.XXXXXX)
echo "outputs in $out"
bash "$here/run.sh" "$builddir" | tee "$out/record-all.txt"
BENCH_CPUS=$two bash "$here/run.sh" "$builddir" | tee "$out/record-two.txt"
bash "$here/playrun.sh" "$builddir" | tee "$out/play.txt"

# ---- export and import against a stream copy ----
fixture=$here/fixtures/vp8-720p30-kf2s-opus-600s.mkv
work=$(mktemp -d /tmp/benchcopy.XXXXXX)
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH=$builddir GST_REGISTRY=$work/registry.bin STRANDEL_ROOT=$work/root
mkdir -p "$STRANDEL_ROOT" "$work/rec"
RECBENCH_SPLIT=60 "$recbench" record recbin "$fixture" "$work/rec" >/dev/null
blocks=$STRANDEL_ROOT/DefaultDiskId/recordings/1
ls "$blocks"/*.mkv | sort -V | sed "s/.*/file '&'/" >"$work/list.txt"
cat "$fixture" "$blocks"/*.mkv >/dev/null

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# wall seconds and user+sys seconds of a command, as "wall cpu"
timed() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time"
}
declare -A wall cpu
for ((r = 0; r < repeats; r++)); do
  for v in export concat import segment; do
    rm -rf "$work/o" && mkdir -p "$work/o"
    case $v in
      export) t=$(timed "$recbin" export bench "$work/o/e.mkv") ;;
      concat) t=$(timed ffmpeg -nostdin -v error -f concat -safe 0 -i "$work/list.txt" -map 0 -c copy "$work/o/c.mkv") ;;
      import) t=$(timed "$recbin" record --id "import$r" --split 60 --uri "file://$fixture") ;;
      segment) t=$(timed ffmpeg -nostdin -v error -i "$fixture" -map 0 -c copy -f segment -segment_time 60 "$work/o/s%03d.mkv") ;;
    esac
    wall[$v]+="${t% *} "
    cpu[$v]+="${t#* } "
  done
done
med() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | median; }
for v in export concat import segment; do
  printf '%-8s wall %s s, cpu %s s (median of %d)\n' "$v" "$(med "${wall[$v]}")" "$(med "${cpu[$v]}")" "$repeats"
done | tee "$out/copy.txt"

# ---- the table ----
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print "-" }'; }
pick() { sed -n "$2" "$1" | head -1; }
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }
rec_cpu() { awk -v v="$2" '$1 == v && $2 ~ /^[0-9.]+$/ { print $2; exit }' "$1"; }
play_col() { awk -v v="$1" -v c="$2" -v h="^variant +$3" '$0 ~ h { on = 1; next } on && $1 == v { print $c; exit }' "$out/play.txt"; }
# the second seek table: seeks within one block
play_col2() { awk -v v="$1" -v c="$2" '/^variant +median_ms/ { n++; next } n == 2 && $1 == v { print $c; exit }' "$out/play.txt"; }
change() { sed -n "s/^cost of one change in $2 *\\(-\\{0,1\\}[0-9.]*\\) ms.*/\\1/p" "$1"; }

echo
echo "| figure | recordingbin | peer | ratio |"
echo "|---|---|---|---|"
for f in all two; do
  file=$out/record-$f.txt
  label=$([ $f = all ] && echo "all CPUs" || echo "CPUs $two")
  row "recording CPU s vs plain matroskamux ($label)" "$(rec_cpu "$file" recbin)" "$(rec_cpu "$file" plain)"
  row "recording CPU s vs splitmuxsink ($label)" "$(rec_cpu "$file" recbin)" "$(rec_cpu "$file" splitmux)"
  row "one change at split 0, ms wall vs splitmuxsink ($label)" "$(change "$file" recbin)" "$(change "$file" splitmux)"
done
plain_cpu=$(play_col plain 2 cpu_s)
bin_cpu=$(play_col recbin 2 cpu_s)
nblocks=$(sed -n 's/^recording: \([0-9]*\) blocks/\1/p' "$out/play.txt")
row "playback CPU s, $nblocks blocks, vs one plain file" "$bin_cpu" "$plain_cpu"
row "playback CPU s vs splitmuxsrc" "$bin_cpu" "$(play_col splitmux 2 cpu_s)"
echo "| playback block change CPU, ms (the clip in 2 s blocks against 100 s blocks, per change) | $(sed -n 's/^block change: .*, \([0-9.-]*\) ms cpu a change$/\1/p' "$out/play.txt") | | |"
row "cold open ms vs a plain file" "$(play_col recbin 4 cpu_s)" "$(play_col plain 4 cpu_s)"
row "warm open ms (opened before in the process) vs a plain file" "$(play_col recbin 3 cold_ms)" "$(play_col plain 3 cold_ms)"
row "seek to first buffer, median ms, vs a plain file" "$(play_col recbin 2 median_ms)" "$(play_col plain 2 median_ms)"
row "seek to first buffer, p95 ms, vs a plain file" "$(play_col recbin 3 median_ms)" "$(play_col plain 3 median_ms)"
row "seek to first buffer, median ms, vs splitmuxsrc" "$(play_col recbin 2 median_ms)" "$(play_col splitmux 2 median_ms)"
row "seek within one block, median ms, vs a plain file" "$(play_col2 recbin 2)" "$(play_col2 plain 2)"
row "seek within one block, median ms, vs a plain file with the bin's multiqueue" "$(play_col2 recbin 2)" "$(play_col2 plainmq 2)"
echo "| seeks on the plain file's frame | $(awk '/^variant +median_ms/ { on = 1; next } on && $1 == "recbin" { print $4, $5, $6; exit }' "$out/play.txt") | | |"
row "export wall s vs ffmpeg -f concat -c copy" "$(med "${wall[export]}")" "$(med "${wall[concat]}")"
row "import wall s vs ffmpeg -f segment -c copy" "$(med "${wall[import]}")" "$(med "${wall[segment]}")"
