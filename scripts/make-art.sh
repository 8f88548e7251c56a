#!/usr/bin/env bash
# Rasterises the product's art from its SVG sources: the five page pictures and the application
# icons. The PNG and ICO files are committed, so a build never needs this; run it after changing
# an SVG source and commit what it writes.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in rsvg-convert icotool; do
  command -v "$tool" >/dev/null || { echo "make-art: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

render() { # source, size, output
  rsvg-convert --width "$2" --height "$2" --format png "$1" --output "$3"
}

pictures=ui/src/assets
render "$pictures/mirvo-mascot.svg" 720 "$pictures/mirvo-mascot.png"
for pose in wave portal key sleep; do
  render "$pictures/mirvo-$pose.svg" 360 "$pictures/mirvo-$pose.png"
done

# The 16-pixel face is drawn on its own pixel grid; the larger sizes scale the smooth drawing.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
render icons/src/icon-16.svg 16 "$scratch/16.png"
for size in 24 32 48 64 128 256; do
  render icons/src/icon.svg "$size" "$scratch/$size.png"
done
cp "$scratch/32.png" icons/32x32.png
cp "$scratch/128.png" icons/128x128.png
cp "$scratch/256.png" icons/128x128@2x.png
# --raw keeps each picture PNG-coded inside the icon file.
icotool --create --output icons/icon.ico \
  $(for size in 16 24 32 48 64 128 256; do printf -- '--raw=%s ' "$scratch/$size.png"; done)
echo "make-art: pictures in $pictures, icons in icons/"
