#!/usr/bin/env bash
# Playback benchmark: records the benchmark clip (10 min 720p30 VP8 + Opus)
# with recordingmuxbin at split-duration 10 (60 blocks), then plays it as
# fast as possible into fakesinks through
#   (a)  plain     the clip as one Matroska file, filesrc ! matroskademux
#   (a') plainmq   (a) with recordingdemuxbin's multiqueue setting
#   (b)  splitmux  splitmuxsrc over the 60 block files
#   (c)  recbin    recordingdemuxbin on the recording
# and prints CPU and wall time (median of interleaved runs), c/a, c/b, and
# the open latency (NULL until a buffer reaches a sink in PAUSED) of each;
# what one block change costs (the clip recorded in 2 s blocks and in 100 s
# blocks, both played through (c): the CPU difference over the difference in
# changes); the warm open latency of (a) and (c) (the median of 10 opens in a
# process that has opened the same before); then the open latency of (c) on a
# 10,000-block recording (hard links of
# one block file), and the lateness at the sinks at sync=true around block
# changes (a 20 s clip in 2 s blocks, played in real time); last, 50
# random accurate flushing seeks in PAUSED on (a), (b) and (c): the latency
# from the seek call to the first buffer at the sink, where each lands
# against (a); the same within one block on (a), (a') and (c), where (c)
# seeks the loaded demuxer; and (c) seeking into the last block of a
# 10,000-block recording against the same seeks on 60 blocks.
#
#   bash bench/playrun.sh [builddir] [seek]   builddir defaults to "build";
#                                             "seek" runs the seeks alone
#
# BENCH_REPEATS (default 6) runs of each variant; BENCH_CPUS pins them.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
builddir=$(cd "${1:-build}" && pwd)
repeats=${BENCH_REPEATS:-6}
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
recbench=$builddir/bench/recbench
playbench=$builddir/bench/playbench
for p in "$recbench" "$playbench"; do
  [ -x "$p" ] || { echo "no $p: build first" >&2; exit 1; }
done

fixture=$here/fixtures/vp8-720p30-kf2s-opus-600s.mkv
tmp=$(mktemp -d /tmp/playbench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export GST_PLUGIN_PATH=$builddir
export GST_REGISTRY=$tmp/registry.bin
unset RECBENCH_VERIFY

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "GStreamer $(gst-launch-1.0 --gst-version | sed 's/.* //')${BENCH_CPUS:+, pinned to CPUs $BENCH_CPUS}"
if [ ! -f "$fixture" ]; then
  mkdir -p "$(dirname "$fixture")"
  echo "generating $fixture ..."
  "$recbench" generate "$fixture.part" 600
  mv "$fixture.part" "$fixture"
fi

get() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# the recording of the clip, 60 blocks of 10 s
export STRANDEL_ROOT=$tmp/root
mkdir -p "$STRANDEL_ROOT" "$tmp/out"
# the keyframe that reaches the split stays in its block: 8 s + one 2 s GOP
RECBENCH_SPLIT=8 "$recbench" record recbin "$fixture" "$tmp/out" >/dev/null
blocks=$STRANDEL_ROOT/DefaultDiskId/recordings/1
echo "recording: $(ls "$blocks" | wc -l) blocks"
cat "$fixture" "$blocks"/*.mkv >/dev/null   # from the page cache in every run alike

# One table of seek runs, the first of them the reference for the landings.
seek_table() {
  local ref=$1 l same
  printf '%-9s %10s %10s %s\n' variant median_ms p95_ms "same frame as plain"
  for l in "$@"; do
    same=$(paste -d' ' <(get "$ref" landed | tr , '\n') <(get "$l" landed | tr , '\n') |
      awk '{ n++; if ($1 == $2) s++ } END { printf "%d of %d", s, n }')
    printf '%-9s %10s %10s %s\n' "${l%% *}" "$(get "$l" median_ms)" "$(get "$l" p95_ms)" "$same"
  done
}

seek_bench() {
  local a b c m
  # the clip's recording, not the short one of the lateness runs
  export STRANDEL_ROOT=$tmp/root
  a=$("${pin[@]}" "$playbench" seek plain "$fixture" 50 590)
  b=$("${pin[@]}" "$playbench" seek splitmux "$blocks/*.mkv" 50 590)
  c=$("${pin[@]}" "$playbench" seek recbin bench 50 590)
  seek_table "$a" "$b" "$c"
  # within one block (the 31st, 300 to 310 s): the loaded demuxer seeks
  a=$(PLAYBENCH_SEEK_FROM=300 "${pin[@]}" "$playbench" seek plain "$fixture" 50 309.9)
  m=$(PLAYBENCH_SEEK_FROM=300 "${pin[@]}" "$playbench" seek plainmq "$fixture" 50 309.9)
  c=$(PLAYBENCH_SEEK_FROM=300 "${pin[@]}" "$playbench" seek recbin bench 50 309.9)
  echo "50 seeks within one block (300-310 s):"
  seek_table "$a" "$m" "$c"
  first=$(ls "$blocks"/*.mkv | sort -V | head -1)
  "$playbench" index seekmany 10000 "$first" 10
  local last few
  last=$("${pin[@]}" "$playbench" seek recbin seekmany 20 0 99995)
  few=$("${pin[@]}" "$playbench" seek recbin bench 20 0 595)
  echo "recbin, 20 seeks into the last block: 10000 blocks median $(get "$last" median_ms) ms" \
    "(p95 $(get "$last" p95_ms)), 60 blocks median $(get "$few" median_ms) ms (p95 $(get "$few" p95_ms))"
}
if [ "${2:-}" = seek ]; then
  seek_bench
  exit 0
fi

want=$("$playbench" play plain "$fixture")
declare -A lines
order=(plain plainmq splitmux recbin)
for ((r = 0; r < repeats; r++)); do
  for ((k = 0; k < ${#order[@]}; k++)); do
    v=${order[$(((k + r) % ${#order[@]}))]}
    case $v in
      plain|plainmq) arg=$fixture ;;
      splitmux) arg="$blocks/*.mkv" ;;
      recbin) arg=bench ;;
    esac
    line=$("${pin[@]}" "$playbench" play "$v" "$arg")
    if [ "$(get "$line" video)" != "$(get "$want" video)" ] || [ "$(get "$line" audio)" != "$(get "$want" audio)" ]; then
      echo "$v: buffers lost or doubled: $line (plain: $want)" >&2
      exit 1
    fi
    lines[$v]+="$line"$'\n'
  done
done

med() { grep -v '^$' <<<"${lines[$1]}" | while read -r l; do get "$l" "$2"; done | median; }
printf '%-9s %8s %8s %10s %10s\n' variant cpu_s wall_s open_ms ready_ms
for v in "${order[@]}"; do
  printf '%-9s %8.3f %8.3f %10.2f %10.2f\n' "$v" "$(med "$v" cpu)" "$(med "$v" wall)" \
    "$(med "$v" open_ms)" "$(med "$v" ready_ms)"
done
# what the multiqueue costs when it may hold more than one buffer per stream
# (a') with parts of the bin: more buffers per queue, the watchdog in the pull path
batched=$(for i in 1 2 3; do get "$(PLAYBENCH_MQ_BUFFERS=100 "${pin[@]}" "$playbench" play plainmq "$fixture")" cpu; done | median)
watched_runs=$(for i in 1 2 3; do PLAYBENCH_WATCHDOG=1 "${pin[@]}" "$playbench" play plainmq "$fixture"; done)
watched=$(while read -r l; do get "$l" cpu; done <<<"$watched_runs" | median)
watched_open=$(while read -r l; do get "$l" open_ms; done <<<"$watched_runs" | median)
echo "plainmq cpu (median of 3): with max-size-buffers=100 $batched s, with a watchdog before the demuxer $watched s" \
  "(open latency $watched_open ms)"
awk -v c="$(med recbin cpu)" -v a="$(med plain cpu)" -v b="$(med splitmux cpu)" -v m="$(med plainmq cpu)" \
  -v oc="$(med recbin open_ms)" -v oa="$(med plain open_ms)" \
  'BEGIN { printf "c/a cpu %.2f, c/b cpu %.2f, multiqueue alone a'"'"'/a %.2f, open latency c/a %.2f\n", c / a, c / b, m / a, oc / oa }'

# What a block change costs: the same clip recorded in 2 s blocks (a block
# at every keyframe) and in 100 s blocks, each played through the bin; the
# difference in CPU over the difference in changes.  Everything else (the
# multiqueue, the watchdog, every buffer's path) is the same in both.
for split in 0 98; do
  export STRANDEL_ROOT=$tmp/root-split$split
  mkdir -p "$STRANDEL_ROOT"
  RECBENCH_SPLIT=$split "$recbench" record recbin "$fixture" "$tmp/out" >/dev/null
  cat "$STRANDEL_ROOT"/DefaultDiskId/recordings/1/*.mkv >/dev/null
done
many=$(ls "$tmp/root-split0/DefaultDiskId/recordings/1" | wc -l)
few=$(ls "$tmp/root-split98/DefaultDiskId/recordings/1" | wc -l)
cpu_many=() cpu_few=()
for ((r = 0; r < repeats; r++)); do
  cpu_many+=("$(get "$(STRANDEL_ROOT=$tmp/root-split0 "${pin[@]}" "$playbench" play recbin bench)" cpu)")
  cpu_few+=("$(get "$(STRANDEL_ROOT=$tmp/root-split98 "${pin[@]}" "$playbench" play recbin bench)" cpu)")
done
cm=$(printf '%s\n' "${cpu_many[@]}" | median)
cf=$(printf '%s\n' "${cpu_few[@]}" | median)
echo "block change: $many blocks cpu $cm s, $few blocks cpu $cf s (medians of $repeats)," \
  "$(awk -v a="$cm" -v b="$cf" -v n=$((many - few)) 'BEGIN { printf "%.2f", (a - b) * 1000 / n }') ms cpu a change"
export STRANDEL_ROOT=$tmp/root

# a warm open: the process has opened the recording (or file) before
printf '%-9s %8s %8s %14s\n' variant cold_ms warm_ms warm_ready_ms
for v in plain recbin; do
  [ $v = plain ] && arg=$fixture || arg=bench
  l=$("${pin[@]}" "$playbench" warm "$v" "$arg" 10)
  printf '%-9s %8s %8s %14s\n' "$v" "$(get "$l" cold_ms)" "$(get "$l" warm_ms)" "$(get "$l" warm_ready_ms)"
done

# open latency on a long recording
first=$(ls "$blocks"/*.mkv | sort -V | head -1)
"$playbench" index many 10000 "$first" 10
opens=$(for i in 1 2 3 4 5; do "$playbench" open recbin many; done)
echo "open latency of recbin on 10000 blocks (median of 5): $(while read -r l; do get "$l" open_ms; done <<<"$opens" | median) ms," \
  "to READY $(while read -r l; do get "$l" ready_ms; done <<<"$opens" | median) ms"

# lateness at sync=true around block changes
export STRANDEL_ROOT=$tmp/root-short
mkdir -p "$STRANDEL_ROOT"
"$recbench" generate "$tmp/short.mkv" 20
RECBENCH_SPLIT=0 "$recbench" record recbin "$tmp/short.mkv" "$tmp/out" >/dev/null
echo "sync=true, 20 s in $(ls "$STRANDEL_ROOT"/DefaultDiskId/recordings/1 | wc -l) blocks: $("$playbench" late bench)"

seek_bench
