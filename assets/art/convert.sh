#!/usr/bin/env bash
# Converts the artwork sources into the pictures the build embeds. The results are committed,
# so a build never needs the converters; run this after changing an SVG here.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick (imagemagick).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$here/generated"
magick_convert=/usr/bin/convert
mkdir -p "$out" "$root/frontend/public"

# Window icon: 32 x 32, straight RGBA, rows top to bottom (4,096 bytes).
rsvg-convert -w 32 -h 32 "$here/window-icon.svg" -o "$out/window-icon-32.png"
"$magick_convert" "$out/window-icon-32.png" -depth 8 rgba:"$out/window-icon-32.rgba"

# Package icons.
for size in 16 32 48 128 256; do
  rsvg-convert -w "$size" -h "$size" "$here/logo.svg" -o "$out/logo-$size.png"
done

# Background picture: WebP only, which every web view engine the launcher runs on shows.
background_png="$(mktemp --suffix=.png)"
trap 'rm -f "$background_png"' EXIT
rsvg-convert -w 1672 -h 941 "$here/background.svg" -o "$background_png"
"$magick_convert" "$background_png" -quality 86 -define webp:method=6 "$root/frontend/public/launcher-bg.webp"
echo "artwork converted into $out and frontend/public"
