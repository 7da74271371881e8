#!/usr/bin/env bash
# Converts the artwork sources into the pictures the build embeds. The results are committed,
# so a build never needs the converters; run this after changing an SVG here.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick (imagemagick).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$here/generated"
magick_convert=/usr/bin/convert
mkdir -p "$out" "$root/frontend/public" "$root/frontend/shell/assets"

# Window icon: 32 x 32, straight RGBA, rows top to bottom (4,096 bytes).
rsvg-convert -w 32 -h 32 "$here/window-icon.svg" -o "$out/window-icon-32.png"
"$magick_convert" "$out/window-icon-32.png" -depth 8 rgba:"$out/window-icon-32.rgba"

# Package icons and the page icon (five sizes in one ICO file).
for size in 16 32 48 128 256; do
  rsvg-convert -w "$size" -h "$size" "$here/logo.svg" -o "$out/logo-$size.png"
done
"$magick_convert" "$out/logo-16.png" "$out/logo-32.png" "$out/logo-48.png" "$out/logo-128.png" "$out/logo-256.png" \
  "$root/frontend/shell/assets/logo.ico"

# Background picture, WebP first choice and PNG fallback.
rsvg-convert -w 1672 -h 941 "$here/background.svg" -o "$root/frontend/public/launcher-bg.png"
"$magick_convert" "$root/frontend/public/launcher-bg.png" -quality 86 -define webp:method=6 \
  "$root/frontend/public/launcher-bg.webp"
echo "artwork converted into $out, frontend/public and frontend/shell/assets"
