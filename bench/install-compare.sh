#!/usr/bin/env bash
# Measures one whole install of a large product (about 450 MB zip: stored textures and deflated
# scenery text) from an HTTPS server on the loopback address, against curl fetching the same file,
# sha256sum checking it and bsdtar unpacking it, one after the other. For both: the median wall time
# of RUNS runs, the throughput (archive bytes over that time) and the largest peak memory.
#
#   bench/install-compare.sh [MANAGER_BENCH]     (default: build/manager-bench)
#   RUNS=5 WORK=/some/folder bench/install-compare.sh
#
# Everything it makes (about 2.5 GB at most) lives in WORK and is deleted at the end.
set -euo pipefail

BENCH=$(realpath "${1:-build/manager-bench}")
RUNS=${RUNS:-5}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/install-compare.XXXXXX")}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$WORK"' EXIT

for tool in bsdtar curl sha256sum zip openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$BENCH" ]] || { echo "missing: $BENCH (build the manager-bench target)" >&2; exit 1; }

echo "== making the product in $WORK"
python3 "$HERE/make_data.py" "$WORK/src"
mkdir -p "$WORK/www"
(cd "$WORK/src" && zip -qr -n .dds:.png "$WORK/www/product.zip" Scenery)
rm -rf "$WORK/src"
size=$(stat -c %s "$WORK/www/product.zip")
digest=$(sha256sum "$WORK/www/product.zip" | cut -d' ' -f1)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/key.pem" \
  -out "$WORK/cert.pem" -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
python3 "$HERE/serve_https.py" "$WORK/www" "$WORK/cert.pem" "$WORK/key.pem" "$WORK/port" &
server=$!
for _ in $(seq 1 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
url="https://127.0.0.1:$(cat "$WORK/port")/product.zip"

# One timed command: prints "seconds peak-KiB".
timed() {
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/stderr" ||
    { echo "failed: $*" >&2; cat "$WORK/stderr" >&2; exit 1; }
  tail -1 "$WORK/time"
}

manager_run() {
  rm -rf "$WORK/home"; mkdir -p "$WORK/home"; sync
  timed "$BENCH" install "$url" "$digest" "$size" "$WORK/cert.pem" "$WORK/home"
}

tools_run() {
  rm -rf "$WORK/out" "$WORK/file.zip"; mkdir -p "$WORK/out"; sync
  local total=0 peak=0 seconds kib
  for step in "curl -sS --fail --cacert $WORK/cert.pem -o $WORK/file.zip $url" \
              "sha256sum $WORK/file.zip" \
              "bsdtar -xf $WORK/file.zip -C $WORK/out"; do
    read -r seconds kib < <(timed $step)
    total=$(awk -v a="$total" -v b="$seconds" 'BEGIN {print a + b}')
    ((kib > peak)) && peak=$kib
  done
  echo "$total $peak"
}

printf '\n%-22s %10s %12s %12s\n' "" "median s" "MB/s" "peak MiB"
for who in manager tools; do
  times=(); peak=0
  for ((i = 0; i < RUNS; i++)); do
    read -r seconds kib < <(${who}_run)
    times+=("$seconds")
    ((kib > peak)) && peak=$kib
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  label=$([ "$who" = manager ] && echo "manager install" || echo "curl+sha256sum+bsdtar")
  awk -v l="$label" -v m="$median" -v b="$size" -v p="$peak" \
    'BEGIN {printf "%-22s %10.3f %12.1f %12.1f\n", l, m, b / 1e6 / m, p / 1024}'
done
echo "           (archive: $size bytes)"
