#!/usr/bin/env bash
# Makes the two one-second clips that the map page loops to keep a phone's
# screen on where the Wake Lock interface is missing (plain HTTP in the home
# network): 16x16 black, 4 frames, no sound, once as WebM (VP8) and once as MP4
# (H.264 constrained baseline, which every phone decodes). Prints them as the
# two data addresses that web/page/30_panel.js holds in AWAKE_WEBM and AWAKE_MP4.
# Needs Debian's ffmpeg (apt-get install ffmpeg).
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
common=(-hide_banner -loglevel error -y -f lavfi -i color=c=black:s=16x16:r=4:d=1 -an
        -fflags +bitexact -flags:v +bitexact -map_metadata -1)
ffmpeg "${common[@]}" -c:v libvpx -b:v 8k "$dir/awake.webm"
# SEI units (x264's settings text) removed: they are most of the file.
ffmpeg "${common[@]}" -c:v libx264 -profile:v baseline -pix_fmt yuv420p -preset veryslow -crf 51 \
       -bsf:v filter_units=remove_types=6 -movflags +faststart "$dir/awake.mp4"
echo "const AWAKE_WEBM = 'data:video/webm;base64,$(base64 -w0 "$dir/awake.webm")';"
echo "const AWAKE_MP4 = 'data:video/mp4;base64,$(base64 -w0 "$dir/awake.mp4")';"
