#!/usr/bin/env bash
# Speed of skplay beside its peers, measured in one run: video decoding (skplay -d0 beside
# libmpeg2's mpeg2dec, with and without its SIMD code, and ffmpeg on one thread), colour
# conversion (our converters beside swscale), Layer I and II sound (skaudio beside mpg123),
# real-time playback in a window (skplay beside mplayer -vo x11; with sound, skplay on the
# tests' stand-in OSS device beside mplayer -ao null). Video and sound decoding also run our
# programs on the SSE2 and the plain kernels (SKPLAY_KERNELS), beside the fastest set, and the
# video decoder once more without a display thread (SKPLAY_DISPLAY_THREAD_MODE=1), whose frame on
# screen then holds no buffer; colour conversion runs once more on the SSE2 set, beside swscale
# held to the same instruction sets.
#
#   bench/speed.sh [-r ROUNDS] [-q] [-s SECTIONS] [BUILD_DIR]   (a Release build, default build)
#
# SECTIONS: a comma-separated choice of video, colour, sound, play (default all of them).
# CPU seconds are medians over ROUNDS (default 5) runs that alternate between the programs after
# one warm-up run each; the decoding tables also give each program's least CPU of those runs
# (best s), which other work on a shared machine disturbs the least. Instructions per picture
# (or per audio frame) come from callgrind and leave out start-up: (whole stream - its first two
# GOPs) / (the pictures between); -q skips them. Needs ffmpeg, mpeg2dec, mplayer, mpg123,
# valgrind, Xvfb and GNU time; mp2enc for the Layer I stream. Streams are made once in
# $SKPLAY_BENCH_DIR (default /tmp/skplay-bench).
set -euo pipefail

rounds=5
callgrind=1
sections=video,colour,sound,play
while getopts "r:qs:" opt; do
  case $opt in
  r) rounds=$OPTARG ;;
  q) callgrind=0 ;;
  s) sections=$OPTARG ;;
  *) sed -n 9p "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=$(cd "${1:-build}" && pwd)
for p in skplay skaudio; do
  [ -x "$build/$p" ] || { echo "speed.sh: $build/$p is missing (build it first)" >&2; exit 1; }
done
for t in ffmpeg ffprobe mpeg2dec mplayer mpg123 Xvfb /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "speed.sh: $t is not installed" >&2; exit 1; }
done
[ $callgrind = 0 ] || command -v valgrind >/dev/null || { echo "speed.sh: valgrind is not installed (or use -q)" >&2; exit 1; }

dir=${SKPLAY_BENCH_DIR:-/tmp/skplay-bench}
mkdir -p "$dir"
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- Streams: made once, by recipe.
make_stream() { # name, ffmpeg arguments
  local name=$1; shift
  local recipe="$*"
  if [ -f "$dir/$name" ] && [ "$(cat "$dir/$name.recipe" 2>/dev/null)" = "$recipe" ]; then return; fi
  ffmpeg -nostdin -loglevel error -y -threads 1 "$@" "$dir/$name.tmp"
  mv "$dir/$name.tmp" "$dir/$name"
  printf '%s' "$recipe" >"$dir/$name.recipe"
}
video_source() { # size, seconds: moving test pattern with a little grain, so that blocks carry detail
  echo "testsrc2=size=$1:rate=30000/1001:duration=$2,noise=alls=6:allf=t"
}
make_stream sif.m1v -f lavfi -i "$(video_source 352x240 40)" -c:v mpeg1video -b:v 1150k -maxrate 1150k \
  -bufsize 327680 -g 15 -bf 2 -f mpeg1video
make_stream d1.m1v -f lavfi -i "$(video_source 720x480 20)" -c:v mpeg1video -b:v 6000k -maxrate 6000k \
  -bufsize 1835008 -g 15 -bf 2 -f mpeg1video
# Ten seconds of each for playing in real time.
make_stream sif10.m1v -f lavfi -i "$(video_source 352x240 10)" -c:v mpeg1video -b:v 1150k -maxrate 1150k \
  -bufsize 327680 -g 15 -bf 2 -f mpeg1video
make_stream d1_10.m1v -f lavfi -i "$(video_source 720x480 10)" -c:v mpeg1video -b:v 6000k -maxrate 6000k \
  -bufsize 1835008 -g 15 -bf 2 -f mpeg1video
# A Video CD's movie with sound, ten seconds.
make_stream vcd10.mpg -f lavfi -i "testsrc2=size=352x288:rate=25:duration=10,noise=alls=6:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=10" -ac 2 -target pal-vcd
audio_source="sine=frequency=440:sample_rate=44100:duration=120"
noise_source="anoisesrc=color=pink:seed=1:amplitude=0.3:sample_rate=44100:duration=120"
make_stream l2.mp2 -f lavfi -i "$audio_source" -f lavfi -i "$noise_source" -filter_complex '[0][1]amerge=inputs=2' \
  -c:a mp2 -b:a 192k -f mp2
have_l1=0
if command -v mp2enc >/dev/null; then
  make_stream l1.wav -f lavfi -i "$audio_source" -f lavfi -i "$noise_source" -filter_complex '[0][1]amerge=inputs=2' \
    -c:a pcm_s16le -f wav
  if [ ! -f "$dir/l1.mp1" ] || [ "$dir/l1.wav" -nt "$dir/l1.mp1" ]; then
    mp2enc -v 0 -l 1 -s -b 384 -r 44100 -o "$dir/l1.mp1" <"$dir/l1.wav"
  fi
  have_l1=1
fi

# The first two GOPs of a video stream: everything before its third GOP header.
head_of_video() { # stream, out
  local at
  at=$(LC_ALL=C grep -obUaP '\x00\x00\x01\xb8' "$1" | sed -n 3p | cut -d: -f1)
  head -c "$at" "$1" >"$2"
}
pictures_of() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
frames_of() { ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }

# --- Our own X server for the programs that open a display.
exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "speed.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

# --- Measuring.
# cpu LABEL COMMAND...: one run; appends "user+sys peak_kB" to $work/LABEL. The shell's own
# timing gives milliseconds (GNU time only hundredths); GNU time gives the peak memory.
cpu() {
  local label=$1; shift
  local TIMEFORMAT='%3U %3S'
  { time /usr/bin/time -o "$work/peak" -f %M "$@" >/dev/null 2>"$work/err"; } 2>"$work/cpu" ||
    { echo "speed.sh: failed: $*" >&2; cat "$work/err" >&2; exit 1; }
  awk -v peak="$(cat "$work/peak")" '{ printf "%.3f %d\n", $1 + $2, peak }' "$work/cpu" >>"$work/$label"
}
median() { # column of $work/LABEL
  sort -n -k"$2" "$work/$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
best() { # the least CPU of $work/LABEL: on a shared machine, the run least disturbed by others
  sort -n -k1 "$work/$1" | awk 'NR == 1 { print $1 }'
}
instructions() { # KERNELS COMMAND...: instructions executed (callgrind), SKPLAY_KERNELS=KERNELS unless empty
  local kernels=$1; shift
  env ${kernels:+SKPLAY_KERNELS=$kernels} valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/refs:/ { gsub(",", "", $NF); print $NF }'
}
# Runs each of the labelled commands once to warm up, then ROUNDS times in turn.
alternate() { # label=command ... (commands as single words, split at spaces)
  local spec
  for spec in "$@"; do rm -f "$work/${spec%%=*}"; done
  for r in $(seq 0 "$rounds"); do
    for spec in "$@"; do
      # shellcheck disable=SC2086
      cpu "${spec%%=*}" ${spec#*=}
      [ "$r" -gt 0 ] || rm -f "$work/${spec%%=*}"
    done
  done
}
section() { [[ ",$sections," == *",$1,"* ]]; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
# row NAME LABEL AMOUNT INSTR: one line of a decoding table, AMOUNT / CPU s as the rate, and our
# ratios ($ours_cpu, $ours_instr) to this program's.
row() {
  local c m b
  c=$(median "$2" 1)
  m=$(median "$2" 2)
  b=$(best "$2")
  printf '%-30s %8.3f %10.0f %8.1f %12s %10s %10s %8.3f %10s\n' "$1" "$c" "$(awk -v n="$3" -v c="$c" 'BEGIN { print n / c }')" \
    "$(awk -v m="$m" 'BEGIN { print m / 1024 }')" "$4" "$(ratio "$ours_cpu" "$c")" \
    "$( [ "$4" = - ] && echo - || ratio "$ours_instr" "$4")" "$b" "$(ratio "$ours_best" "$b")"
}

skplay=$build/skplay
skaudio=$build/skaudio
echo "skplay speed beside its peers: $(date -u +%Y-%m-%d), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"
echo "kernels: $(grep -qw avx2 /proc/cpuinfo && echo avx2 || echo sse2) the fastest the CPU has (our sse2 and plain rows: SKPLAY_KERNELS); medians of $rounds runs"

# --- Video decoding.
section video && for s in sif d1; do
  stream=$dir/$s.m1v
  n=$(pictures_of "$stream")
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$stream")
  alternate \
    "ours=$skplay -d0 -s1 -a0 -e $stream" \
    "ours_sse2=env SKPLAY_KERNELS=sse2 $skplay -d0 -s1 -a0 -e $stream" \
    "ours_plain=env SKPLAY_KERNELS=plain $skplay -d0 -s1 -a0 -e $stream" \
    "ours_unthreaded=env SKPLAY_DISPLAY_THREAD_MODE=1 $skplay -d0 -s1 -a0 -e $stream" \
    "mpeg2dec=mpeg2dec -o null $stream" \
    "mpeg2dec_c=mpeg2dec -c -o null $stream" \
    "ffmpeg=ffmpeg -nostdin -loglevel error -threads 1 -i $stream -f null -"
  if [ $callgrind = 1 ]; then
    head_of_video "$stream" "$work/head.m1v"
    nh=$(pictures_of "$work/head.m1v")
  fi
  echo
  echo "video decoding, $size, $n pictures ($(($(stat -c %s "$stream") * 8 * 30000 / 1001 / n / 1000)) kbit/s)"
  printf '%-30s %8s %10s %8s %12s %10s %10s %8s %10s\n' program "CPU s" pictures/s "peak MB" instr/picture "CPU ratio" \
    "instr ratio" "best s" "best ratio"
  ours_cpu=$(median ours 1)
  ours_best=$(best ours)
  ours_instr=0
  for spec in "ours||skplay -d0 -s1 -a0 -e|$skplay -d0 -s1 -a0 -e" \
    "ours_sse2|sse2|skplay, SSE2 kernels|$skplay -d0 -s1 -a0 -e" \
    "ours_plain|plain|skplay, plain kernels|$skplay -d0 -s1 -a0 -e" \
    "ours_unthreaded|-|skplay, no display thread|-" \
    "mpeg2dec||mpeg2dec -o null|mpeg2dec -o null" "mpeg2dec_c||mpeg2dec -c -o null|mpeg2dec -c -o null" \
    "ffmpeg||ffmpeg -threads 1 -f null|ffmpeg -nostdin -loglevel error -threads 1 -f null - -i"; do
    IFS='|' read -r label kernels name command <<<"$spec"
    ipp=-
    # The decoder's instructions do not depend on the display thread: only its CPU is shown.
    if [ $callgrind = 1 ] && [ "$kernels" != - ]; then
      # shellcheck disable=SC2086
      if [ "$label" = ffmpeg ]; then
        whole=$(instructions "" ffmpeg -nostdin -loglevel error -threads 1 -i "$stream" -f null -)
        head=$(instructions "" ffmpeg -nostdin -loglevel error -threads 1 -i "$work/head.m1v" -f null -)
      else
        whole=$(instructions "$kernels" $command "$stream")
        head=$(instructions "$kernels" $command "$work/head.m1v")
      fi
      ipp=$(((whole - head) / (n - nh)))
      [ "$label" != ours ] || ours_instr=$ipp
    fi
    row "$name" "$label" "$n" "$ipp"
  done
done

# --- Colour conversion.
if ! section colour; then
  :
elif [ -x "$build/color_bench" ]; then
  for size in "352 240" "720 576"; do
    echo
    # shellcheck disable=SC2086
    "$build/color_bench" $size 1.0
  done
  # What a CPU without AVX2 runs: our SSE2 set beside swscale held to SSE2 and below.
  for size in "352 240" "720 576"; do
    echo
    echo "SSE2 kernels, swscale held to SSE2:"
    # shellcheck disable=SC2086
    SKPLAY_KERNELS=sse2 "$build/color_bench" $size 1.0
  done
else
  echo
  echo "colour conversion: $build/color_bench was not built (libswscale-dev missing)"
fi

# --- Sound.
section sound && for s in l2.mp2 l1.mp1; do
  [ "$s" = l2.mp2 ] || [ $have_l1 = 1 ] || { echo; echo "Layer I: mp2enc is not installed"; continue; }
  stream=$dir/$s
  alternate "ours=$skaudio $stream /dev/null" "ours_sse2=env SKPLAY_KERNELS=sse2 $skaudio $stream /dev/null" \
    "ours_plain=env SKPLAY_KERNELS=plain $skaudio $stream /dev/null" "mpg123=mpg123 -q -s $stream"
  frames=$(frames_of "$stream")
  echo
  echo "sound decoding, $s: $frames frames ($(ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate -of csv=p=0 "$stream"))"
  printf '%-30s %8s %10s %8s %12s %10s %10s %8s %10s\n' program "CPU s" "x realtime" "peak MB" instr/frame "CPU ratio" \
    "instr ratio" "best s" "best ratio"
  ours_cpu=$(median ours 1)
  ours_best=$(best ours)
  ours_instr=0
  if [ $callgrind = 1 ]; then
    # The first 38 frames: everything before the 39th.
    at=$(ffprobe -v error -show_packets -select_streams a:0 -show_entries packet=pos -of csv=p=0 "$stream" | sed -n 39p)
    head -c "$at" "$stream" >"$work/head.$s"
  fi
  seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$stream")
  for spec in "ours||skaudio|$skaudio" "ours_sse2|sse2|skaudio, SSE2 kernel|$skaudio" \
    "ours_plain|plain|skaudio, plain kernel|$skaudio" "mpg123||mpg123 -s|mpg123 -q -s"; do
    IFS='|' read -r label kernels name command <<<"$spec"
    ipf=-
    if [ $callgrind = 1 ]; then
      if [ "$label" = mpg123 ]; then
        whole=$(instructions "" mpg123 -q -s "$stream")
        head=$(instructions "" mpg123 -q -s "$work/head.$s")
      else
        whole=$(instructions "$kernels" "$skaudio" "$stream" /dev/null)
        head=$(instructions "$kernels" "$skaudio" "$work/head.$s" /dev/null)
      fi
      ipf=$(((whole - head) / (frames - 38)))
      [ "$label" != ours ] || ours_instr=$ipf
    fi
    row "$name" "$label" "$seconds" "$ipf"
  done
done

# --- Real-time playback in a window (24-bit X server), ten seconds of each stream.
# playback_table LABEL|NAME ...: the table's lines, our CPU ratio to each program's.
playback_table() {
  printf '%-30s %8s %8s %10s\n' program "CPU s" "peak MB" "CPU ratio"
  local ours_cpu spec label name c
  ours_cpu=$(median ours 1)
  for spec in "$@"; do
    IFS='|' read -r label name <<<"$spec"
    c=$(median "$label" 1)
    printf '%-30s %8.3f %8.1f %10s\n' "$name" "$c" "$(awk -v m="$(median "$label" 2)" 'BEGIN { print m / 1024 }')" \
      "$(ratio "$ours_cpu" "$c")"
  done
}
saved_rounds=$rounds
rounds=$(( rounds < 3 ? rounds : 3 ))
section play && for s in sif10 d1_10; do
  stream=$dir/$s.m1v
  alternate "ours=$skplay -a0 $stream" "mplayer=mplayer -really-quiet -nosound -vo x11 $stream"
  echo
  echo "real-time playback, $s.m1v ($(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$stream"), 10 s), medians of $rounds"
  playback_table "ours|skplay -a0" "mplayer|mplayer -nosound -vo x11"
done
# A Video CD's movie with its sound: skplay plays it on the tests' stand-in OSS device (which
# takes the sound in real time), mplayer into its null sound output.
section play && {
  stream=$dir/vcd10.mpg
  alternate "ours=env LD_PRELOAD=$build/libsk_fake_oss_preload.so $skplay -ac0 -aq2 $stream" \
    "mplayer=mplayer -really-quiet -ao null -vo x11 $stream"
  echo
  echo "real-time playback with sound, vcd10.mpg (352x288, Layer II stereo, 10 s), medians of $rounds"
  playback_table "ours|skplay, full quality stereo" "mplayer|mplayer -ao null -vo x11"
}
rounds=$saved_rounds
