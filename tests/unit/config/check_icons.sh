#!/bin/sh
# Checks that the committed icon files are what icons/make-icons makes from
# icons/icon.svg: the same sizes in the same files, and the same pixels
# (within 1% per channel, for other versions of the tools).
#   check_icons.sh <icons folder> <scratch folder>
# Exits 77 (skipped) when the tools are missing.
set -eu
icons=$1
scratch=$2
convert=$(command -v convert-im6.q16 || command -v /usr/bin/convert || true)
compare=$(command -v compare-im6.q16 || command -v /usr/bin/compare || true)
for tool in rsvg-convert png2icns icns2png "$convert" "$compare"; do
  if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
    echo "check_icons: ${tool:-ImageMagick} is missing; skipped"
    exit 77
  fi
done

rm -rf "$scratch"
mkdir -p "$scratch/new" "$scratch/icns-old" "$scratch/icns-new"
"$icons/make-icons" "$scratch/new" >/dev/null

failed=0
same_pixels() {  # <committed image> <new image> <label>
  differing=$("$compare" -metric AE -fuzz 1% "$1" "$2" null: 2>&1) || true
  if [ "$differing" != "0" ]; then
    echo "check_icons: $3 differs from what icon.svg gives ($differing pixels)"
    failed=1
  fi
}

for file in 32x32.png 128x128.png 128x128@2x.png; do
  same_pixels "$icons/$file" "$scratch/new/$file" "$file"
done

old_frames=$("$convert" "$icons/icon.ico" -format '%wx%h\n' info:)
new_frames=$("$convert" "$scratch/new/icon.ico" -format '%wx%h\n' info:)
if [ "$old_frames" != "$new_frames" ]; then
  echo "check_icons: icon.ico holds $old_frames, expected $new_frames"
  failed=1
else
  i=0
  for frame in $old_frames; do
    same_pixels "$icons/icon.ico[$i]" "$scratch/new/icon.ico[$i]" "icon.ico frame $frame"
    i=$((i + 1))
  done
fi

icns2png -x -o "$scratch/icns-old" "$icons/icon.icns" >/dev/null
icns2png -x -o "$scratch/icns-new" "$scratch/new/icon.icns" >/dev/null
old_list=$(cd "$scratch/icns-old" && ls)
new_list=$(cd "$scratch/icns-new" && ls)
if [ "$old_list" != "$new_list" ]; then
  echo "check_icons: icon.icns holds $old_list, expected $new_list"
  failed=1
else
  for file in $old_list; do
    same_pixels "$scratch/icns-old/$file" "$scratch/icns-new/$file" "icon.icns $file"
  done
fi

[ "$failed" = 0 ] && echo "check_icons: the icon files match icon.svg"
exit "$failed"
