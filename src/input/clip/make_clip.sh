#!/usr/bin/env bash
# Makes the built-in clip, clip.m1v: an MPEG-1 video elementary stream of 27 pictures
# (one GOP, 320x240), colour bars with the program's name, ending with a sequence end code.
# Run once by hand; the result is kept in the repository.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1 -fflags +bitexact -flags +bitexact \
  -f lavfi -i "smptebars=size=320x240:rate=25:duration=1.08,drawtext=fontfile=$font:text=skplay:fontsize=56:fontcolor=white:borderw=3:x=(w-tw)/2:y=(h-th)/2" \
  -frames:v 27 -c:v mpeg1video -g 27 -bf 2 -q:v 5 -f mpeg1video clip.m1v
# The encoder leaves out the sequence end code.
printf '\000\000\001\267' >> clip.m1v
