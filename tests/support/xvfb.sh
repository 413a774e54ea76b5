#!/usr/bin/env bash
# Starts or stops the tests' own X server: one Xvfb with screens at depths 24, 16, 15 and 8,
# which stays as it is when its last client leaves (-noreset: resetting crashed it after SDL clients).
# Usage: xvfb.sh start|stop STATE_DIR   (STATE_DIR/xvfb.display holds ":N", STATE_DIR/xvfb.pid the pid)
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?state directory}
mkdir -p "$dir"
case "$cmd" in
start)
  if [ -f "$dir/xvfb.pid" ] && kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null; then
    exit 0
  fi
  for n in $(seq 90 190); do
    [ -e "/tmp/.X$n-lock" ] && continue
    [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -nolisten tcp -noreset -screen 0 640x480x24 -screen 1 640x480x16 -screen 2 640x480x15 \
      -screen 3 640x480x8 >"$dir/xvfb.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
      if [ -e "/tmp/.X11-unix/X$n" ] && xdpyinfo -display ":$n" >/dev/null 2>&1; then
        echo "$pid" >"$dir/xvfb.pid"
        echo ":$n" >"$dir/xvfb.display"
        exit 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "xvfb.sh: could not start Xvfb" >&2
  exit 1
  ;;
stop)
  if [ -f "$dir/xvfb.pid" ]; then
    kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
    rm -f "$dir/xvfb.pid" "$dir/xvfb.display"
  fi
  ;;
*)
  echo "usage: xvfb.sh start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
