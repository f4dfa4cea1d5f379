#!/usr/bin/env bash
# Measures one whole install of a large product (about 450 MB zip: stored textures and deflated
# scenery text) from an HTTPS server on the loopback address, side by side with:
#   - earlier builds of the Manager's install (--baseline), such as the one before installs were
#     made power-safe, so that a change is judged against what it replaces on the same disk;
#   - the physical floor: the same unpacked bytes written as one file by dd with conv=fdatasync on
#     the same disk (what putting those bytes on the disk costs, with nothing else);
#   - curl fetching the file, sha256sum checking it and bsdtar unpacking it, one after the other.
# For each: the median wall time of RUNS runs, the throughput (archive bytes over that time) and the
# largest peak memory. The runs go round the rows in turn, so that a change in the machine's load
# hits each alike; dirty pages are flushed before every run, so a row that leaves its writing to
# the kernel's write-back is not charged for it, and one that waits for the disk is.
#
#   bench/install-compare.sh [--baseline [NAME=]BIN]... [MANAGER_BENCH]   (default: build/manager-bench)
#   RUNS=5 WORK=/some/folder SET=small bench/install-compare.sh
#
# SET picks the product from bench/make_data.py's sets: scenery (the default, without its Deflate64
# part), small (50,000 small files: the most files to flush), stored, deflated or mixed.
#
# The last lines give the Manager's time against the larger of each baseline's and the floor's.
# Everything it makes (about 3.5 GB at most) lives in WORK, which must be on the disk to measure
# (not a tmpfs), and is deleted at the end.
set -euo pipefail

BASELINE_NAMES=()
declare -A BASELINE=()
while (($# > 0)); do
  case $1 in
    --baseline)
      name=baseline$((${#BASELINE_NAMES[@]} + 1)); [[ $name == baseline1 ]] && name=baseline; bin=$2
      if [[ $2 == *=* ]]; then name=${2%%=*}; bin=${2#*=}; fi
      [[ -x $bin ]] || { echo "missing: $bin (build its manager-bench target)" >&2; exit 1; }
      BASELINE_NAMES+=("$name"); BASELINE[$name]=$(realpath "$bin"); shift 2 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
BENCH=$(realpath "${1:-build/manager-bench}")
RUNS=${RUNS:-5}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/install-compare.XXXXXX")}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$WORK"' EXIT

for tool in bsdtar curl sha256sum zip openssl python3 dd /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$BENCH" ]] || { echo "missing: $BENCH (build the manager-bench target)" >&2; exit 1; }
[[ $(stat -f -c %T "$WORK") != tmpfs ]] || { echo "$WORK is a tmpfs: nothing there reaches a disk" >&2; exit 1; }

SET=${SET:-scenery}
declare -A TOPS=([scenery]=Scenery [small]=Small [stored]=Stored [deflated]=Deflated [mixed]="Stored Deflated")
[[ -n ${TOPS[$SET]:-} ]] || { echo "unknown SET: $SET" >&2; exit 2; }
echo "== making the product ($SET) in $WORK"
python3 "$HERE/make_data.py" "$WORK/src" "$SET"
mkdir -p "$WORK/www"
# shellcheck disable=SC2086
(cd "$WORK/src" && zip -qr -n .dds:.png "$WORK/www/product.zip" ${TOPS[$SET]})
# The floor's input: every file of the product, end to end, read once so that it is in the page
# cache when dd copies it.
(cd "$WORK/src" && find ${TOPS[$SET]} -type f -print0 | sort -z | xargs -0 cat) > "$WORK/unpacked.bin"
rm -rf "$WORK/src"
cat "$WORK/unpacked.bin" > /dev/null
size=$(stat -c %s "$WORK/www/product.zip")
unpacked=$(stat -c %s "$WORK/unpacked.bin")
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

install_run() {
  rm -rf "$WORK/home"; mkdir -p "$WORK/home"; sync
  timed "$1" install "$url" "$digest" "$size" "$WORK/cert.pem" "$WORK/home"
}

floor_run() {
  rm -f "$WORK/floor.bin"; sync
  timed dd if="$WORK/unpacked.bin" of="$WORK/floor.bin" bs=4M conv=fdatasync status=none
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

# The rows, in the order they run in each round and are printed.
ROWS=()
declare -A LABEL=() RUN=()
for name in "${BASELINE_NAMES[@]}"; do
  ROWS+=("$name"); LABEL[$name]="manager install ($name)"; RUN[$name]="install_run ${BASELINE[$name]}"
done
ROWS+=(manager floor tools)
LABEL[manager]="manager install"; RUN[manager]="install_run $BENCH"
LABEL[floor]="dd conv=fdatasync"; RUN[floor]=floor_run
LABEL[tools]="curl+sha256sum+bsdtar"; RUN[tools]=tools_run

declare -A TIMES=() PEAK=()
for ((i = 0; i < RUNS; i++)); do
  for row in "${ROWS[@]}"; do
    read -r seconds kib < <(${RUN[$row]})
    TIMES[$row]+="$seconds "
    ((kib > ${PEAK[$row]:-0})) && PEAK[$row]=$kib
  done
done

median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A MEDIAN=()
printf '\n%-28s %10s %12s %12s\n' "" "median s" "MB/s" "peak MiB"
for row in "${ROWS[@]}"; do
  MEDIAN[$row]=$(median "${TIMES[$row]}")
  awk -v l="${LABEL[$row]}" -v m="${MEDIAN[$row]}" -v b="$size" -v p="${PEAK[$row]}" \
    'BEGIN {printf "%-28s %10.3f %12.1f %12.1f\n", l, m, b / 1e6 / m, p / 1024}'
done
echo "           (set: $SET; archive: $size bytes; unpacked: $unpacked bytes; runs: $RUNS; all runs below)"
for row in "${ROWS[@]}"; do printf '  %-26s %s\n' "${LABEL[$row]}" "${TIMES[$row]}"; done
for name in "${BASELINE_NAMES[@]}"; do
  awk -v n="$name" -v m="${MEDIAN[manager]}" -v b="${MEDIAN[$name]}" -v f="${MEDIAN[floor]}" \
    'BEGIN {top = b > f ? b : f; printf "manager against the larger of %s and the floor: %.2fx\n", n, m / top}'
done
