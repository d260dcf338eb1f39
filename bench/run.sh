#!/usr/bin/env bash
# Recording benchmark: records one 10-minute 720p30 VP8 + Opus clip as fast
# as possible, split every 60 s, through
#   (a) plain    one matroskamux ! filesink file
#   (b) splitmux splitmuxsink with matroskamux, max-size-time 60 s
#   (c) recbin   recordingmuxbin, split-duration 60
# and prints CPU (user+sys) and wall time of each (median of the repeats),
# the ratios c/a and c/b, and the split stall of (c).
#
#   bash bench/run.sh [builddir]        builddir defaults to "build"
#
# BENCH_REPEATS (default 6) sets the number of timed runs of each variant;
# BENCH_CPUS (a taskset list, e.g. "0,1") pins the recordings to those CPUs.
# The fixture is generated once into bench/fixtures/ and reused.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
builddir=$(cd "${1:-build}" && pwd)
repeats=${BENCH_REPEATS:-6}
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
recbench=$builddir/bench/recbench
if [ ! -x "$recbench" ]; then
  echo "no $recbench: build first (meson setup $builddir && ninja -C $builddir)" >&2
  exit 1
fi

seconds=600
fixture=$here/fixtures/vp8-720p30-kf2s-opus-${seconds}s.mkv

tmp=$(mktemp -d /tmp/recbench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export GST_PLUGIN_PATH=$builddir
unset RECBENCH_VERIFY RECBENCH_SPLIT   # profiling knobs of recbench
export GST_REGISTRY=$tmp/registry.bin

elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "GStreamer $(gst-launch-1.0 --gst-version | sed 's/.* //')${BENCH_CPUS:+, recordings pinned to CPUs $BENCH_CPUS}"

if [ ! -f "$fixture" ]; then
  mkdir -p "$(dirname "$fixture")"
  echo "generating $fixture (${seconds} s) ..."
  start=$(date +%s.%N)
  # written under another name first, so an interrupted run leaves no
  # truncated fixture behind
  "$recbench" generate "$fixture.part" "$seconds"
  mv "$fixture.part" "$fixture"
  echo "generated in $(elapsed "$start") s"
fi

# value of key in a line of key=value pairs
get() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }

fixture_counts=$("$recbench" count "$fixture")
want_video=$(get "$fixture_counts" video)
want_audio=$(get "$fixture_counts" audio)
echo "fixture: $(basename "$fixture"), $(du -m "$fixture" | cut -f1) MB, $fixture_counts"
cat "$fixture" >/dev/null   # from the page cache in every run alike

run_one() {
  local variant=$1 dir line
  dir=$(mktemp -d "$tmp/run.XXXXXX")
  mkdir "$dir/root" "$dir/out"
  if ! line=$(STRANDEL_ROOT=$dir/root "${pin[@]}" "$recbench" record "$variant" "$fixture" "$dir/out"); then
    echo "$variant: recording failed" >&2
    exit 1
  fi
  rm -rf "$dir"
  if [ "$(get "$line" video)" != "$want_video" ] || [ "$(get "$line" audio)" != "$want_audio" ]; then
    echo "$variant: frames lost or doubled: $line (fixture: $fixture_counts)" >&2
    exit 1
  fi
  echo "$line"
}

median() { tr -s ' ,' '[\n*]' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
minimum() { tr -s ' ,' '[\n*]' | sed '/^$/d' | sort -g | head -1; }
maximum() { tr -s ' ,' '[\n*]' | sed '/^$/d' | sort -g | tail -1; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.3f", x / y }'; }
verdict() { awk -v x="$1" -v t="$2" 'BEGIN { print (x <= t) ? "ok" : "MISSED" }'; }

variants="plain splitmux recbin"
echo "warm-up round ..."
for v in $variants; do run_one "$v" >/dev/null; done

declare -A cpu wall switches pass_v pass_a path
stalls=""
paired_ca=""
paired_cb=""
start=$(date +%s.%N)
for r in $(seq "$repeats"); do
  # interleaved, so that a drift of the machine hits every variant alike,
  # and in a rotating order, so that none always follows the same one; the
  # ratios within one round are paired figures
  declare -A this
  case $((r % 3)) in
    1) order="plain splitmux recbin" ;;
    2) order="splitmux recbin plain" ;;
    0) order="recbin plain splitmux" ;;
  esac
  for v in $order; do
    line=$(run_one "$v")
    echo "  run $r: $line" | sed -E 's/ (lengths|stall_at_s)=[^ ]*//g'
    this[$v]=$(get "$line" cpu)
    cpu[$v]="${cpu[$v]:-} ${this[$v]}"
    wall[$v]="${wall[$v]:-} $(get "$line" wall)"
    switches[$v]="${switches[$v]:-} $(get "$line" switches)"
    if [ "$v" != splitmux ]; then
      pass_v[$v]="${pass_v[$v]:-} $(get "$line" pass_video_us)"
      pass_a[$v]="${pass_a[$v]:-} $(get "$line" pass_audio_us)"
      path[$v]="${path[$v]:-} $(get "$line" path_ms)"
    fi
    if [ "$v" = recbin ]; then
      s=$(get "$line" stalls_us)
      [ "$s" = - ] || stalls="$stalls,$s"
      last_recbin=$line
    fi
  done
  paired_ca="$paired_ca $(ratio "${this[recbin]}" "${this[plain]}")"
  paired_cb="$paired_cb $(ratio "${this[recbin]}" "${this[splitmux]}")"
done
echo "timed runs took $(elapsed "$start") s"
echo "recbin blocks (s of video): $(get "$last_recbin" lengths)," \
  "changes started/done: $(get "$last_recbin" changes)," \
  "first buffer in the bin: $(get "$last_recbin" open_us) us"

echo
echo "medians of $repeats runs (min in brackets); sleeps: voluntary context switches"
printf '%-10s %18s %18s %12s\n' variant "cpu user+sys [s]" "wall [s]" "sleeps"
declare -A cpu_med wall_med
for v in $variants; do
  cpu_med[$v]=$(echo "${cpu[$v]}" | median)
  wall_med[$v]=$(echo "${wall[$v]}" | median)
  printf '%-10s %8.3f (%7.3f) %8.3f (%7.3f) %12d\n' "$v" "${cpu_med[$v]}" \
    "$(echo "${cpu[$v]}" | minimum)" "${wall_med[$v]}" "$(echo "${wall[$v]}" | minimum)" \
    "$(echo "${switches[$v]}" | median | cut -d. -f1)"
done

ca_cpu=$(ratio "${cpu_med[recbin]}" "${cpu_med[plain]}")
cb_cpu=$(ratio "${cpu_med[recbin]}" "${cpu_med[splitmux]}")
ca_wall=$(ratio "${wall_med[recbin]}" "${wall_med[plain]}")
cb_wall=$(ratio "${wall_med[recbin]}" "${wall_med[splitmux]}")
# the bound is tighter with all CPUs free than on two
ca_target=$([ -n "${BENCH_CPUS:-}" ] && echo 1.07 || echo 1.05)
echo
echo "c/a cpu $ca_cpu (paired median $(echo "$paired_ca" | median)), wall $ca_wall" \
  "  target cpu <= $ca_target: $(verdict "$ca_cpu" "$ca_target")"
echo "c/b cpu $cb_cpu (paired median $(echo "$paired_cb" | median)), wall $cb_wall" \
  "  target cpu <= 1.00: $(verdict "$cb_cpu" 1.00)"
# from the queue's source pad to the muxer's pad, in the streaming thread:
# what the element's own path costs per buffer, and in all
for v in plain recbin; do
  printf 'pass %-6s video %.2f us, audio %.2f us per buffer; %.1f ms for all buffers\n' "$v" \
    "$(echo "${pass_v[$v]}" | median)" "$(echo "${pass_a[$v]}" | median)" "$(echo "${path[$v]}" | median)"
done
if [ -n "$stalls" ]; then
  n=$(echo "$stalls" | tr ',' '\n' | sed '/^$/d' | wc -l)
  med=$(echo "$stalls" | median)
  max=$(echo "$stalls" | maximum)
  printf 'split stall of recbin over %d changes: median %.2f ms, max %.2f ms   target median < 5 ms: %s\n' \
    "$n" "$(awk -v u="$med" 'BEGIN { print u / 1000 }')" "$(awk -v u="$max" 'BEGIN { print u / 1000 }')" \
    "$(awk -v u="$med" 'BEGIN { print (u < 5000) ? "ok" : "MISSED" }')"
else
  echo "split stall: no file change seen"
fi

# A change at every keyframe (split 0): what one change costs against
# splitmuxsink, and how long changes hold the video streaming thread.
change_runs=${BENCH_CHANGE_REPEATS:-4}
echo
echo "split 0 (a new block at every keyframe), $change_runs runs of each ..."
declare -A wall0
stalls0=""
changes0=0
for r in $(seq "$change_runs"); do
  for v in splitmux recbin; do
    line=$(RECBENCH_SPLIT=0 run_one "$v")
    wall0[$v]="${wall0[$v]:-} $(get "$line" wall)"
    if [ "$v" = recbin ]; then
      s=$(get "$line" stalls_us)
      [ "$s" = - ] || stalls0="$stalls0,$s"
      changes0=$(get "$line" changes | cut -d/ -f1)
    fi
  done
done
percentile() { tr -s ' ,' '[\n*]' | sed '/^$/d' | sort -g | awk -v p="$1" '{v[NR]=$1} END {i=int(NR*p+0.999999); if (i<1) i=1; if (i>NR) i=NR; print v[i]}'; }
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
if [ -n "$stalls0" ] && [ "${changes0:-0}" -gt 0 ]; then
  n=$(echo "$stalls0" | tr ',' '\n' | sed '/^$/d' | wc -l)
  p999=$(echo "$stalls0" | percentile 0.999)
  echo "change time of recbin over $n changes: median $(ms "$(echo "$stalls0" | median)") ms," \
    "p99.9 $(ms "$p999") ms, max $(ms "$(echo "$stalls0" | maximum)") ms" \
    "  target p99.9 < 10 ms: $(awk -v u="$p999" 'BEGIN { print (u < 10000) ? "ok" : "MISSED" }')"
  # a change's cost: the extra wall time of split 0 over split 60, per change
  for v in splitmux recbin; do
    w0=$(echo "${wall0[$v]}" | median)
    printf 'cost of one change in %-8s %.2f ms wall (%d changes a run)\n' "$v" \
      "$(awk -v a="$w0" -v b="${wall_med[$v]}" -v n="$changes0" 'BEGIN { print (a - b) * 1000 / n }')" "$changes0"
  done
else
  echo "split 0: no file change seen"
fi

