#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the examples
# need, then configures and builds.
#
#   ./setup.sh          set up and build
#   ./setup.sh test     ... and run the whole test suite
#   ./setup.sh asan     ... the same in build-asan, under AddressSanitizer
#                       and UndefinedBehaviorSanitizer (about 4x the time)
#   ./setup.sh sample   ... and record a 30 s sample (test video and audio,
#                       a block every 10 s) into the default index with
#                       recbin, list it, show it, export it to ID.mkv and
#                       print the exported file's duration
#
# BUILD_DIR (default: build) picks the build folder, SANITIZE (default: none,
# or what the folder was set up with) Meson's b_sanitize, e.g.
# SANITIZE=address,undefined BUILD_DIR=build-asan.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  meson ninja-build pkg-config g++ python3 binutils
  libglib2.0-dev libsqlite3-dev sqlite3
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-rtsp libgstrtspserver-1.0-dev
  libgtest-dev googletest
  libjson-glib-dev
  # recbin serve
  libsoup-3.0-dev
  # only the tests: ffprobe counts decoded frames, avdec_* decode exports
  ffmpeg gstreamer1.0-libav
  # only the tests: the page in a real browser
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = asan ]; then
  export SANITIZE="${SANITIZE:-address,undefined}" BUILD_DIR="${BUILD_DIR:-build-asan}"
  set -- test
fi

build="${BUILD_DIR:-build}"
if [ -f "$build/build.ninja" ]; then
  # a rerun keeps the folder's sanitizer unless another is asked for
  if [ -n "${SANITIZE:-}" ]; then
    meson configure "$build" -Db_sanitize="$SANITIZE" >/dev/null
  fi
else
  meson setup "$build" -Db_sanitize="${SANITIZE:-none}"
fi
ninja -C "$build"

case "${1:-}" in
  test)
    meson test -C "$build" --print-errorlogs
    ;;
  sample)
    id="sample-$(date +%Y%m%d-%H%M%S)"
    recbin="$build/tools/recbin/recbin"
    export GST_PLUGIN_PATH
    GST_PLUGIN_PATH="$(cd "$build" && pwd)"
    "$recbin" record --id "$id" --duration 30 --split 10
    "$recbin" list
    "$recbin" show "$id"
    "$recbin" export "$id" "$id.mkv"
    gst-discoverer-1.0 "$id.mkv" | grep Duration
    ;;
esac
