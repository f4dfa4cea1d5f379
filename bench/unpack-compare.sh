#!/usr/bin/env bash
# Compares the Manager's unpacker with bsdtar, 7z and unzip on the same archives:
#   mixed     about 700 MB: incompressible files stored, text deflated (Info-ZIP), and a Deflate64
#             part added by 7z
#   plain     the same archive before the Deflate64 part was added (bsdtar cannot read Deflate64)
#   deflate64 the Deflate64 part alone (7z)
# For every tool and archive: the median wall time of RUNS runs, the throughput (uncompressed bytes
# over that time) and the largest peak memory (maximum resident set size). Before each run the
# output folder is removed and dirty pages are flushed, so every tool starts from the same state;
# the archive itself is in the page cache for all of them.
#
#   bench/unpack-compare.sh [MANAGER_BENCH]     (default: build/manager-bench)
#   RUNS=5 WORK=/some/folder bench/unpack-compare.sh
#
# Everything it makes (about 3 GB at most) lives in WORK and is deleted at the end.
set -euo pipefail

BENCH=$(realpath "${1:-build/manager-bench}")
RUNS=${RUNS:-5}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/unpack-compare.XXXXXX")}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

for tool in bsdtar 7z unzip zip python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$BENCH" ]] || { echo "missing: $BENCH (build the manager-bench target)" >&2; exit 1; }

echo "== making the test data in $WORK"
python3 "$(dirname "$0")/make_data.py" "$WORK/src"

echo "== making the archives"
(cd "$WORK/src" && zip -qr -n .dds:.png "$WORK/plain.zip" Scenery)
(cd "$WORK/src" && 7z a -tzip -mm=Deflate64 "$WORK/deflate64.zip" Deflate64 >/dev/null)
cp "$WORK/plain.zip" "$WORK/mixed.zip"
(cd "$WORK/src" && 7z a -tzip -mm=Deflate64 "$WORK/mixed.zip" Deflate64 >/dev/null)
rm -rf "$WORK/src"

uncompressed() { unzip -l "$1" | tail -1 | awk '{print $1}'; }

# One timed run: prints "seconds peak-KiB exit-status".
run_once() {
  local out=$1; shift
  rm -rf "$out"; mkdir -p "$out"; sync
  local status=0
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/stderr" || status=$?
  echo "$(cat "$WORK/time" | tail -1) $status"
}

tool_command() {  # tool archive out
  case $1 in
    manager) echo "$BENCH unpack $2 $3" ;;
    bsdtar) echo "bsdtar -xf $2 -C $3" ;;
    7z) echo "7z x -y -o$3 $2" ;;
    unzip) echo "unzip -qo $2 -d $3" ;;
  esac
}

printf '\n%-10s %-8s %10s %12s %12s  %s\n' archive tool "median s" "MB/s" "peak MiB" note
for archive in mixed plain deflate64; do
  zip_path="$WORK/$archive.zip"
  bytes=$(uncompressed "$zip_path")
  for tool in manager bsdtar 7z unzip; do
    times=(); peak=0; note=""
    for ((i = 0; i < RUNS; i++)); do
      read -r seconds kib status < <(run_once "$WORK/out" $(tool_command "$tool" "$zip_path" "$WORK/out"))
      times+=("$seconds")
      ((kib > peak)) && peak=$kib
      if ((status != 0)); then note="exit $status: $(grep -m1 -v '^$' "$WORK/stderr" | cut -c1-70)"; fi
    done
    median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    awk -v a="$archive" -v t="$tool" -v m="$median" -v b="$bytes" -v p="$peak" -v n="$note" \
      'BEGIN {printf "%-10s %-8s %10.3f %12.1f %12.1f  %s\n", a, t, m, b / 1e6 / m, p / 1024, n}'
  done
  # The Manager's output must be what 7z makes of the same archive.
  rm -rf "$WORK/ours" "$WORK/theirs"
  "$BENCH" unpack "$zip_path" "$WORK/ours" >/dev/null
  7z x -y -o"$WORK/theirs" "$zip_path" >/dev/null
  diff -r "$WORK/ours" "$WORK/theirs" >/dev/null && echo "           ($archive: output identical to 7z's, $bytes bytes)" ||
    { echo "           ($archive: OUTPUT DIFFERS from 7z's)"; exit 1; }
  rm -rf "$WORK/ours" "$WORK/theirs" "$WORK/out"
done
