#!/usr/bin/env bash
# Draws the page's photographs (ui/src/assets/*.webp) with ImageMagick and encodes them with cwebp.
# The outputs are committed, so the build never runs this; run it again only to change the artwork.
#
#   apt-get install -y imagemagick webp && ui/scripts/make-photos.sh [scene...]
#
# Every picture is made of the same few parts: gradient skies, clouds and fog from fractal noise
# lit from above, soft glows, and simple drawn shapes (aircraft, wings, a flight deck, a cabin
# window). Seeds are fixed, so a run draws the same pictures again.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$here/src/assets"
if command -v magick >/dev/null 2>&1; then
  IM=(magick)
elif [ -x /usr/bin/convert ]; then
  IM=(/usr/bin/convert) # Debian's ImageMagick 6, whatever else stands earlier on PATH
else
  echo "make-photos: ImageMagick is missing (apt-get install -y imagemagick webp)" >&2
  exit 1
fi
command -v cwebp >/dev/null 2>&1 || { echo "make-photos: cwebp is missing (apt-get install -y webp)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
im() { "${IM[@]}" -limit thread 2 "$@"; }

# Noise, fog and clouds are worked out at half size and scaled up (they are soft anyway); shapes
# are drawn at full size.
W=2400
w=1200

# plasma SEED H OUT: fractal grey noise, w by H.
plasma() {
  im -size "${w}x$2" -seed "$1" plasma:fractal -colorspace gray -blur 0x1 -auto-level "$3"
}

# clouds SEED H DENSITY SHADOW TINT OUT: a cloud layer (RGBA, full size). DENSITY is an -fx
# expression of u (noise) and v (height, 0 at the top, 1 at the bottom) giving 0 (clear) to 1;
# a cloud is darker where more cloud stands above it (SHADOW, 0 to 1); TINT is the shadow colour.
clouds() {
  local seed=$1 h=$2 density=$3 shadow=$4 tint=$5 dest=$6
  plasma "$seed" "$h" "$work/p.png"
  im -size "${w}x$h" gradient:black-white "$work/v.png"
  im "$work/p.png" "$work/v.png" -fx "min(1,max(0,$density))" "$work/d.png"
  im "$work/d.png" -background black -splice 0x20 -crop "${w}x$h+0+0" +repage -blur 0x9 "$work/above.png"
  im "$work/above.png" "$work/p.png" -fx "max(0,min(1,1-$shadow*u+0.22*(v-0.5)))" "$work/light.png"
  im -size "${w}x$h" xc:"$tint" "$work/tint.png"
  # White where lit, the tint where shaded.
  im "$work/tint.png" \( -size "${w}x$h" xc:white \) "$work/light.png" -composite "$work/col.png"
  im "$work/col.png" "$work/d.png" -alpha off -compose copy_opacity -composite -resize "${W}x$((h * 2))!" "$dest"
}

# sky H OUT COLOUR... : a vertical gradient through the colours, full size.
sky() {
  local h=$1 dest=$2
  shift 2
  local n=$#
  im -size "1x$n" xc:none "$work/stops.png"
  local i=0 draw=()
  for c in "$@"; do
    draw+=(-fill "$c" -draw "point 0,$i")
    i=$((i + 1))
  done
  im "$work/stops.png" "${draw[@]}" -filter Triangle -resize "${W}x${h}!" "$dest"
}

# Stroked open paths are written there and back again: ImageMagick 6 closes a stroked path with a
# straight line, which then has no length.

# glow SIZE COLOUR OUT: a soft round light, COLOUR in the middle fading to black (compose screen).
glow() {
  im -size "$1x$1" radial-gradient:"$2"-black -evaluate pow 1.7 "$3"
}

# encode PNG NAME [QUALITY]: the WebP that the page imports.
encode() {
  cwebp -quiet -q "${3:-76}" -m 6 -sharp_yuv -metadata none "$1" -o "$out/$2.webp"
  printf '%-36s %7d bytes\n' "$2.webp" "$(stat -c %s "$out/$2.webp")"
}

# --- Above the clouds: a bright sky over cumulus tops, an airliner high in the sun. ---
cumulus() {
  local h=1350
  sky $h "$work/sky.png" "#17407f" "#2f64ad" "#7aa6d8" "#c9def2"
  glow 1800 "#fff1d8" "$work/g.png"
  clouds 11 675 "(0.75*u+0.95*pow(v,1.3)-0.86)*6" 0.42 "#8c9fc0" "$work/cl.png"
  # An A321 in profile, nose to the left.
  im -size "${W}x$h" xc:none -fill "#2a3344" \
    -draw "path 'M 1320 330 C 1340 314 1372 308 1405 308 L 1835 308 C 1862 308 1884 311 1898 318 L 1944 246 L 1975 246 L 1958 321 C 1966 326 1966 334 1954 337 L 1405 349 C 1368 349 1340 344 1320 330 Z'" \
    -draw "path 'M 1880 322 L 1972 311 L 1977 321 L 1888 331 Z'" \
    -fill "#1f2634" -draw "path 'M 1555 336 L 1690 335 L 1800 392 L 1766 396 Z'" \
    -fill "#333d50" -draw "roundrectangle 1545,343 1625,368 12,12" \
    -fill "#6d7d97" -draw "path 'M 1405 312 L 1835 312 L 1835 315 L 1405 316 Z'" \
    -fill "#151b26" -draw "path 'M 1340 318 L 1362 314 L 1364 322 L 1342 325 Z'" \
    "$work/plane.png"
  im "$work/sky.png" "$work/g.png" -geometry +820-560 -compose screen -composite \
    "$work/plane.png" -compose over -composite \
    "$work/cl.png" -compose over -composite "$work/out.png"
  encode "$work/out.png" hero-cumulus-a321-2400
}

# dots OUT H LIGHTS...: bright dots, each "x,y,r,colour", with their glow in fog, full size, on black.
dots() {
  local dest=$1 h=$2
  shift 2
  local draw=() x y r c
  for light in "$@"; do
    IFS=, read -r x y r c <<<"$light"
    draw+=(-fill "$c" -draw "circle $x,$y $x,$(awk "BEGIN{print $y+$r}")")
  done
  im -size "${W}x$h" xc:black "${draw[@]}" "$work/dots.png"
  im "$work/dots.png" \( +clone -blur 0x6 \) -compose screen -composite \
    \( "$work/dots.png" -blur 0x28 -evaluate multiply 2.2 \) -compose screen -composite \
    \( "$work/dots.png" -blur 0x90 -evaluate multiply 4 \) -compose screen -composite "$dest"
}

# --- On the flight deck: dusk through the windscreen over a lit panel. ---
cockpit() {
  local h=1350
  sky $h "$work/sky.png" "#0d1430" "#23285a" "#6a3a64" "#d8704e" "#f5a55c" "#9a6a5e" "#3a3046"
  clouds 21 675 "(0.6*u+1.2*pow(v,2)-0.72)*5" 0.5 "#6b4a62" "$work/cl.png"
  glow 1400 "#ffb070" "$work/g.png"
  im "$work/sky.png" "$work/g.png" -geometry +500-20 -compose screen -composite \
    "$work/cl.png" -compose over -composite "$work/view.png"
  # The frame of the windscreen, the glare shield and the panel, dark against the dusk.
  im -size "${W}x$h" xc:none -fill "#0b0c11" \
    -draw "path 'M 0 0 L 2400 0 L 2400 150 C 1900 110 1500 96 1200 96 C 900 96 500 110 0 150 Z'" \
    -draw "path 'M 1160 96 L 1240 96 L 1262 780 L 1138 780 Z'" \
    -draw "path 'M 0 130 L 300 118 L 140 780 L 0 780 Z'" \
    -draw "path 'M 2400 130 L 2100 118 L 2260 780 L 2400 780 Z'" \
    -fill "#14161d" -draw "path 'M 0 760 C 500 700 900 690 1200 690 C 1500 690 1900 700 2400 760 L 2400 1350 L 0 1350 Z'" \
    -fill "#1d2029" -draw "path 'M 0 840 C 500 790 900 782 1200 782 C 1500 782 1900 790 2400 840 L 2400 1350 L 0 1350 Z'" \
    -fill "#10121a" -draw "path 'M 960 1040 L 1440 1040 L 1560 1350 L 840 1350 Z'" \
    -stroke "#3a3f4d" -strokewidth 3 -fill none \
    -draw "path 'M 0 760 C 500 700 900 690 1200 690 C 1500 690 1900 700 2400 760 C 1900 700 1500 690 1200 690 C 900 690 500 700 0 760'" \
    "$work/frame.png"
  # Four flight displays and the engine display, with their content.
  local screens=()
  for box in "250,860,600,1090" "640,860,990,1090" "1410,860,1760,1090" "1800,860,2150,1090" "1030,870,1370,1030"; do
    screens+=(-fill "#04060b" -stroke "#2b2f3a" -strokewidth 6 -draw "roundrectangle $box 14,14")
  done
  im -size "${W}x$h" xc:none "${screens[@]}" \
    -stroke none -fill "#2a6fd0" -draw "rectangle 300,880 550,975" -fill "#7a4b25" -draw "rectangle 300,975 550,1070" \
    -fill "#2a6fd0" -draw "rectangle 1850,880 2100,975" -fill "#7a4b25" -draw "rectangle 1850,975 2100,1070" \
    -stroke "#f4f4f4" -strokewidth 3 -draw "line 300,975 550,975" -draw "line 1850,975 2100,975" \
    -stroke "#ffd23a" -strokewidth 6 -draw "line 385,975 410,975" -draw "line 440,975 465,975" \
    -draw "line 1935,975 1960,975" -draw "line 1990,975 2015,975" \
    -stroke none -fill "#3a3e48" -draw "rectangle 262,880 296,1070" -draw "rectangle 554,880 588,1070" \
    -draw "rectangle 1812,880 1846,1070" -draw "rectangle 2104,880 2138,1070" \
    -fill none -stroke "#e8e8e8" -strokewidth 3 -draw "arc 680,900 950,1170 200,340" -draw "arc 1450,900 1720,1170 200,340" \
    -stroke "#ff4fd8" -strokewidth 4 -draw "line 815,1035 850,930" -draw "line 850,930 905,905" \
    -draw "line 1585,1035 1560,940" -draw "line 1560,940 1500,915" \
    -stroke "#3ad07f" -strokewidth 5 -draw "arc 1070,900 1180,1010 150,390" -draw "arc 1220,900 1330,1010 150,390" \
    -stroke none -fill "#3ad07f" -draw "rectangle 1080,1000 1170,1008" -draw "rectangle 1230,1000 1320,1008" \
    -fill "#e7b13a" -draw "rectangle 1080,1016 1140,1022" -draw "rectangle 1230,1016 1290,1022" \
    "$work/screens.png"
  # Buttons lit along the glare shield.
  local lights=()
  for x in 700 740 780 820 860 1540 1580 1620 1660 1700; do lights+=("$x,752,6,#ffb347"); done
  for x in 1080 1120 1160 1240 1280 1320; do lights+=("$x,742,5,#8ef5b5"); done
  dots "$work/lights.png" $h "${lights[@]}"
  im "$work/view.png" "$work/frame.png" -compose over -composite "$work/screens.png" -compose over -composite \
    \( "$work/screens.png" -alpha extract -blur 0x0 \) -delete -1 \
    \( "$work/screens.png" -background black -alpha remove -blur 0x22 -evaluate multiply 0.7 \) -compose screen -composite \
    "$work/lights.png" -compose screen -composite \
    \( -size "${W}x$h" radial-gradient:white-black -evaluate pow 0.6 \) -compose multiply -composite "$work/out.png"
  encode "$work/out.png" hero-cockpit-deck-2400
}

# --- Under the aurora: a night sky with green and violet curtains over a wing. ---
aurora() {
  local h=1350
  sky $h "$work/sky.png" "#02030a" "#050c20" "#0a1a36" "#11284a"
  # Stars, fewer towards the horizon.
  im -size "${W}x$h" xc:gray50 -seed 31 +noise Random -channel G -separate +channel -threshold 99.6% \
    \( -size "${W}x$h" gradient:white-gray20 \) -compose multiply -composite "$work/stars.png"
  im "$work/stars.png" \( +clone -blur 0x2 \) -compose screen -composite "$work/stars.png"
  # The curtains: vertical streaks inside a soft wavy band.
  im -size 320x10 xc:gray50 -seed 32 +noise Random -channel G -separate +channel -auto-level \
    -filter Cubic -resize "${W}x$h!" -blur 3x0 -level 10%,100% "$work/streaks.png"
  im -size "${W}x$h" xc:black -fill none -stroke white -strokewidth 150 \
    -draw "path 'M -100 560 C 400 380 800 700 1300 470 C 1700 290 2000 520 2500 330 C 2000 520 1700 290 1300 470 C 800 700 400 380 -100 560'" -blur 0x70 "$work/band.png"
  im -size "${W}x$h" xc:black -fill none -stroke white -strokewidth 90 \
    -draw "path 'M -100 360 C 500 230 900 470 1400 280 C 1800 150 2100 300 2500 180 C 2100 300 1800 150 1400 280 C 900 470 500 230 -100 360'" -blur 0x80 "$work/band2.png"
  im "$work/band.png" "$work/streaks.png" -compose multiply -composite "$work/m1.png"
  im "$work/band2.png" "$work/streaks.png" -compose multiply -composite -evaluate multiply 0.7 "$work/m2.png"
  im -size "${W}x$h" xc:"#35f0a0" "$work/m1.png" -compose multiply -composite "$work/a1.png"
  im -size "${W}x$h" xc:"#b04aff" "$work/m2.png" -compose multiply -composite "$work/a2.png"
  # A wing from the cabin window, its green light at the tip.
  im -size "${W}x$h" xc:none -fill "#03040a" \
    -draw "path 'M 0 1010 L 1610 1150 L 1668 1020 L 1700 1024 L 1655 1170 L 1560 1196 L 0 1350 Z'" \
    -stroke "#2c6a5a" -strokewidth 3 -fill none -draw "path 'M 0 1010 L 1610 1150 L 1668 1020'" \
    "$work/wing.png"
  dots "$work/nav.png" $h "1690,1028,7,#7dffb0"
  im "$work/sky.png" "$work/stars.png" -compose screen -composite \
    "$work/a2.png" -compose screen -composite "$work/a1.png" -compose screen -composite \
    \( "$work/a1.png" -blur 0x40 \) -compose screen -composite \
    "$work/wing.png" -compose over -composite "$work/nav.png" -compose screen -composite "$work/out.png"
  encode "$work/out.png" hero-aurora-wing-2400
}

# --- Over the cloud layer: a silver wing above a grey overcast. ---
overcast() {
  local h=1350
  sky $h "$work/sky.png" "#7f98b5" "#a9bbcf" "#d6dee6" "#e7ebef"
  clouds 41 675 "(0.45*u+1.25*v-0.78)*4.5" 0.32 "#8d99a8" "$work/cl.png"
  # The wing: its shape as a mask, filled with a metal gradient, with a flap line and a winglet.
  local shape="path 'M 2400 900 L 820 1040 L 760 1060 L 900 1100 L 2400 1260 Z'"
  local winglet="path 'M 830 1040 L 700 880 L 730 874 L 880 1050 Z'"
  im -size "${W}x$h" xc:black -fill white -draw "$shape" -draw "$winglet" "$work/wmask.png"
  im -size "${W}x$h" gradient:"#f0f3f6"-"#6f7885" \
    -stroke "#5c6470" -strokewidth 3 -fill none -draw "path 'M 2400 1175 L 960 1088'" \
    -stroke "#ffffff" -strokewidth 4 -draw "path 'M 2400 902 L 820 1041'" "$work/metal.png"
  im "$work/metal.png" "$work/wmask.png" -alpha off -compose copy_opacity -composite "$work/wing.png"
  im "$work/sky.png" "$work/cl.png" -compose over -composite \
    "$work/wing.png" -compose over -composite "$work/out.png"
  encode "$work/out.png" hero-overcast-wing-2400
}

# --- A view from the window: a cabin window over farmland and a winding river. ---
river() {
  local h=1350 vh=1100
  # The land, seen from high up: fields from noise through a colour table, a river, haze.
  plasma 51 550 "$work/p.png"
  im -size 1x5 xc:none -fill "#2f4a25" -draw "point 0,0" -fill "#566b33" -draw "point 0,1" \
    -fill "#8a8450" -draw "point 0,2" -fill "#6f7a45" -draw "point 0,3" -fill "#3e5a2e" -draw "point 0,4" \
    -resize 1x256! "$work/lut.png"
  im "$work/p.png" -level 15%,85% "$work/lut.png" -clut -resize "${W}x$vh!" \
    -fill none -stroke "#6f8ea6" -strokewidth 56 \
    -draw "path 'M 900 1100 C 700 960 720 860 950 790 C 1200 715 1190 630 1000 550 C 840 485 990 405 1150 345 C 1300 290 1210 190 1300 50 C 1210 190 1300 290 1150 345 C 990 405 840 485 1000 550 C 1190 630 1200 715 950 790 C 720 860 700 960 900 1100'" \
    -stroke "#9db7ca" -strokewidth 30 \
    -draw "path 'M 900 1100 C 700 960 720 860 950 790 C 1200 715 1190 630 1000 550 C 840 485 990 405 1150 345 C 1300 290 1210 190 1300 50 C 1210 190 1300 290 1150 345 C 990 405 840 485 1000 550 C 1190 630 1200 715 950 790 C 720 860 700 960 900 1100'" \
    -blur 0x4 "$work/land.png"
  # Farther away is smaller and hazier, up to a pale horizon.
  im "$work/land.png" -virtual-pixel edge -distort Perspective \
    "0,0 760,330  2400,0 1640,330  0,1100 -700,1100  2400,1100 3100,1100" "$work/far.png"
  sky $vh "$work/haze.png" "#9fbad3" "#d9e3ea" "#e6e9ea" "#e6e9ea"
  im -size "${W}x$vh" xc:black -fx "max(0,min(1,(0.62-j/h)*3.2+0.25*(1-j/h)))" "$work/hazemask.png"
  im "$work/far.png" "$work/haze.png" "$work/hazemask.png" -composite \
    -crop "1400x1050+500+40" +repage -resize "1500x1125!" "$work/view.png"
  # The cabin wall and the window cut into it.
  sky $h "$work/wall.png" "#d9d4cd" "#cbc5bd" "#b6afa6"
  im -size "${W}x$h" xc:black -fill white -draw "roundrectangle 760,130 1640,1220 250,250" "$work/hole.png"
  im -size "${W}x$h" xc:none "$work/view.png" -geometry +450+112 -compose over -composite "$work/viewfull.png"
  im "$work/viewfull.png" "$work/hole.png" -alpha off -compose copy_opacity -composite "$work/win.png"
  im "$work/wall.png" \
    \( -size "${W}x$h" xc:none -fill "#eeebe6" -draw "roundrectangle 700,70 1700,1280 300,300" -blur 0x3 \) -compose over -composite \
    \( -size "${W}x$h" xc:none -fill "#8c857c" -draw "roundrectangle 740,110 1660,1240 265,265" -blur 0x6 \) -compose over -composite \
    "$work/win.png" -compose over -composite \
    \( "$work/hole.png" -blur 0x26 -level 50%,100% \( "$work/hole.png" -negate \) -compose lighten -composite \) \
    -compose multiply -composite "$work/out.png"
  encode "$work/out.png" hero-river-window-2400
}

# --- Lenticular clouds over mountains at sunset, a wing in the corner. ---
lenticular() {
  local h=1500
  sky $h "$work/sky.png" "#1f1840" "#4a2a5e" "#9a4a64" "#e0795a" "#f7b26a"
  glow 1500 "#ffc38a" "$work/g.png"
  # Stacked lens-shaped clouds, lit from below by the low sun.
  local lens=()
  local i=0
  for shape in "1300,560,560,46" "1290,650,640,52" "1310,742,700,56" "1300,830,600,44" "1280,905,420,30"; do
    IFS=, read -r cx cy rx ry <<<"$shape"
    lens+=(-draw "ellipse $cx,$cy $rx,$ry 0,360")
    i=$((i + 1))
  done
  im -size "${W}x$h" xc:black -fill white "${lens[@]}" -blur 0x8 "$work/lmask.png"
  plasma 61 750 "$work/p.png"
  im "$work/p.png" -resize "${W}x$h!" -level 0%,75% "$work/ptex.png"
  im "$work/lmask.png" "$work/ptex.png" -compose multiply -composite -level 0%,55% "$work/lalpha.png"
  # Each lens is lit on its underside: darker where more cloud stands below.
  im "$work/lmask.png" -background black -gravity north -splice 0x0 -roll +0-26 -blur 0x10 "$work/below.png"
  im -size "${W}x$h" xc:"#7a4f80" \( -size "${W}x$h" xc:"#ffd0a8" \) \( "$work/below.png" -negate \) -composite "$work/lcol.png"
  im "$work/lcol.png" "$work/lalpha.png" -alpha off -compose copy_opacity -composite "$work/lens.png"
  # Mountains and a wing, dark against the sky.
  im -size "${W}x$h" xc:none -fill "#21162e" \
    -draw "path 'M 0 1240 L 260 1120 L 420 1170 L 640 1020 L 820 1130 L 1010 1060 L 1230 1160 L 1460 1000 L 1650 1110 L 1860 1050 L 2100 1150 L 2400 1080 L 2400 1500 L 0 1500 Z'" \
    -fill "#150e1e" \
    -draw "path 'M 0 1330 L 380 1250 L 700 1300 L 1100 1220 L 1500 1310 L 1900 1240 L 2400 1320 L 2400 1500 L 0 1500 Z'" \
    "$work/ground.png"
  im -size "${W}x$h" xc:none -fill "#171221" \
    -draw "path 'M 2400 960 L 1560 1150 L 1540 1168 L 1620 1176 L 2400 1130 Z'" \
    -draw "path 'M 1580 1146 L 1500 1010 L 1524 1006 L 1610 1150 Z'" \
    -stroke "#b0708a" -strokewidth 3 -fill none -draw "path 'M 2400 961 L 1560 1150'" \
    -draw "path 'M 1500 1011 L 1580 1146'" "$work/wing.png"
  im "$work/sky.png" "$work/g.png" -geometry +600+500 -compose screen -composite \
    "$work/lens.png" -compose over -composite "$work/ground.png" -compose over -composite \
    "$work/wing.png" -compose over -composite "$work/out.png"
  encode "$work/out.png" lenticular-wing
}

# --- An A350 crossing a sunset. ---
sunset() {
  local h=1500
  sky $h "$work/sky.png" "#1a1436" "#3e2656" "#8e3f5c" "#d9654a" "#ff9a48" "#ffce7a"
  glow 1100 "#fff0c0" "$work/g.png"
  # Thin streaks of cloud across the low sun.
  plasma 71 160 "$work/p.png"
  im "$work/p.png" -resize "${W}x420!" -level 55%,90% "$work/streak.png"
  im -size "${W}x420" xc:"#5a2f4a" "$work/streak.png" -alpha off -compose copy_opacity -composite "$work/streaks.png"
  # The A350: long fuselage, the curved wingtip raised.
  im -size "${W}x$h" xc:none -fill "#1a1224" \
    -draw "path 'M 560 640 C 585 620 625 612 665 612 L 1240 612 C 1275 612 1300 616 1318 626 L 1378 528 L 1414 528 L 1392 630 C 1402 636 1402 646 1388 650 L 665 666 C 620 666 585 660 560 640 Z'" \
    -draw "path 'M 1300 632 L 1420 618 L 1426 630 L 1308 642 Z'" \
    -draw "path 'M 870 652 L 1010 650 L 1170 736 C 1184 742 1192 736 1196 724 L 1204 692 L 1214 694 L 1210 736 C 1206 756 1190 762 1166 758 Z'" \
    -draw "roundrectangle 880,662 966,694 16,16" \
    "$work/plane.png"
  im "$work/sky.png" "$work/g.png" -geometry +950+620 -compose screen -composite \
    "$work/streaks.png" -geometry +0+980 -compose over -composite \
    "$work/plane.png" -compose over -composite "$work/out.png"
  encode "$work/out.png" sunset-a350
}

# --- Approach lights in fog, seen from the flight deck at night. ---
fog() {
  local h=1500
  sky $h "$work/sky.png" "#070a11" "#10161f" "#1c2430" "#27303c"
  clouds 81 750 "(0.55*u+0.5*v-0.35)*1.6" 0.2 "#4c5666" "$work/fogl.png"
  # The lights: a centre line and bars converging on the runway ahead, edge lights at the sides.
  local lights=() vx=1200 vy=700 n
  for n in $(seq 1 16); do
    local t y spread r
    t=$(awk "BEGIN{print 1/($n*0.55+0.7)}")
    y=$(awk "BEGIN{printf \"%d\", $vy + 820*$t}")
    r=$(awk "BEGIN{printf \"%.1f\", 2+14*$t}")
    lights+=("$vx,$y,$r,#fff4dc")
    if [ $((n % 3)) -eq 1 ]; then
      for k in -3 -2 -1 1 2 3; do
        lights+=("$(awk "BEGIN{printf \"%d\", $vx + $k*70*$t*2.2}"),$y,$r,#fff0d0")
      done
    fi
    spread=$(awk "BEGIN{print 1400*$t}")
    lights+=("$(awk "BEGIN{printf \"%d\", $vx - $spread}"),$y,$r,#ffb347")
    lights+=("$(awk "BEGIN{printf \"%d\", $vx + $spread}"),$y,$r,#ffb347")
  done
  for k in -4 -3 -2 -1 0 1 2 3 4; do lights+=("$((vx + k * 36)),$((vy + 18)),4,#6dff9a"); done
  dots "$work/lights.png" $h "${lights[@]}"
  # The landing lights' beams reaching into the fog.
  im -size "${W}x$h" xc:black -fill "#3a4250" \
    -draw "path 'M 700 1500 L 1120 720 L 1280 720 L 1700 1500 Z'" -blur 0x80 "$work/beams.png"
  im "$work/sky.png" "$work/beams.png" -compose screen -composite "$work/fogl.png" -compose over -composite \
    "$work/lights.png" -compose screen -composite "$work/out.png"
  encode "$work/out.png" fog-landing-lights
}

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(cumulus cockpit aurora overcast river lenticular sunset fog)
for target in "${targets[@]}"; do "$target"; done
