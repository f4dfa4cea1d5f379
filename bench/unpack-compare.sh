#!/usr/bin/env bash
# Compares the Manager's unpacker with earlier builds of it, with bsdtar, 7z and unzip on the same
# archives, and with the machine's copy limit. The sets keep the costs apart:
#   stored    40 incompressible files of 16 MiB, stored (Info-ZIP -0): reading, CRC-32, writing
#   deflated  2,000 text files of 25 to 75 KiB, deflated (Info-ZIP): inflating
#   mixed     both in one archive (Info-ZIP, the 16 MiB files stored)
#   small     50,000 small text files, deflated (Info-ZIP): creating files
#   text      one 2 GiB text file that deflates about 7:1 (Info-ZIP): one entry on several threads
# and, on request only:
#   scenery   about 700 MB: incompressible files stored, text deflated (Info-ZIP), and a Deflate64
#             part added by 7z (bsdtar cannot read Deflate64: it skips that part and exits 1)
#   plain     the same archive before the Deflate64 part was added
#   deflate64 the Deflate64 part alone (7z)
#   random    one 2 GiB file of random bytes, stored (Info-ZIP -0)
#   tiny      200,000 tiny files in folders eight deep (Info-ZIP): what the unpacker keeps and
#             looks up per entry
#   max32-zip one file of 4 GiB - 1 zero bytes (4,294,967,295, all ones in a 32-bit size) stored by
#             Info-ZIP zip, which writes that size as it stands, with no ZIP64 field; made from a
#             sparse file, the archive's holes punched back afterwards
#   max32-bsdtar  the same written by bsdtar (libarchive)
# As the copy limit, two runs of cp -r on the Manager's output (coreutils' cp copies inside the
# kernel with copy_file_range, so this is what the machine can write with no decoding and no
# checking at all):
#   cp x4     four cp -r at once, each copying the whole output (four times the bytes)
#   cp /4     one copy of the output split into four cp -r at once (each about a quarter)
#
# For every archive and tool: the median wall time of RUNS runs, the throughput (uncompressed bytes
# over that time), the largest peak memory (maximum resident set size) and the time against the
# Manager's (above 1: slower than the Manager). The runs go round the tools in turn, so that a
# change in the machine's load hits every tool alike; before each run the output folder is removed
# and dirty pages are flushed, and the archive itself is in the page cache for every tool. Every
# command runs pinned to the same cores (taskset).
#
#   bench/unpack-compare.sh [--threads N] [--cpus LIST] [--sets "stored mixed ..."]
#                           [--baseline [NAME=]BIN]... [MANAGER_BENCH]
#   RUNS=9 WORK=/some/folder bench/unpack-compare.sh
#
#   --threads N       the Manager's thread count (UnpackOptions::threads; default 0: its own choice;
#                     1: one thread for everything, no helper threads inside an entry either)
#   --cpus LIST       the cores for every run, as taskset takes them (default 0-3)
#   --sets LIST       which archives (default: stored deflated mixed small text)
#   --baseline BIN    another manager-bench (an earlier build, see README) timed beside the current
#                     one, in the same rounds, as the tool NAME (default: baseline, baseline2, ...);
#                     may be given more than once. It gets --threads only when --threads is given,
#                     since builds before the option was added do not know it.
#
# Everything it makes lives in WORK and is deleted at the end: up to about 4 GB of archives and,
# while an archive is measured, its output and up to four copies of it (about 11 GB for the 2 GiB
# ones, 22 GB for a max32 one, whose archive takes no room once its holes are punched but 4.3 GB
# while zip or bsdtar writes it).
set -euo pipefail

THREADS=0
THREADS_GIVEN=""
CPUS=0-3
SETS="stored deflated mixed small text"
BASELINE_NAMES=()
declare -A BASELINE=()
while (($# > 0)); do
  case $1 in
    --threads) THREADS=$2; THREADS_GIVEN=1; shift 2 ;;
    --cpus) CPUS=$2; shift 2 ;;
    --sets) SETS=$2; shift 2 ;;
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
RUNS=${RUNS:-7}
WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/unpack-compare.XXXXXX")}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT

for tool in bsdtar 7z unzip zip cp taskset python3 truncate fallocate /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$BENCH" ]] || { echo "missing: $BENCH (build the manager-bench target)" >&2; exit 1; }

wanted() { [[ " $SETS " == *" $1 "* ]]; }

echo "== making the archives in $WORK"
# make_set ARCHIVE SET ZIP-OPTIONS...: the set's files from make_data.py, zipped by Info-ZIP.
make_set() {
  local archive=$1 set=$2; shift 2
  python3 "$HERE/make_data.py" "$WORK/src" "$set"
  (cd "$WORK/src" && zip -qr "$@" "$WORK/$archive.zip" .)
  rm -rf "$WORK/src"
}
wanted stored && make_set stored stored -0
wanted deflated && make_set deflated deflated
wanted mixed && make_set mixed mixed -n .dds
if wanted scenery || wanted plain || wanted deflate64; then
  python3 "$HERE/make_data.py" "$WORK/src" scenery
  (cd "$WORK/src" && zip -qr -n .dds:.png "$WORK/plain.zip" Scenery)
  (cd "$WORK/src" && 7z a -tzip -mm=Deflate64 "$WORK/deflate64.zip" Deflate64 >/dev/null)
  cp "$WORK/plain.zip" "$WORK/scenery.zip"
  (cd "$WORK/src" && 7z a -tzip -mm=Deflate64 "$WORK/scenery.zip" Deflate64 >/dev/null)
  rm -rf "$WORK/src"
fi
wanted small && make_set small small
wanted tiny && make_set tiny tiny
wanted random && make_set random random -0
if wanted max32-zip || wanted max32-bsdtar; then
  mkdir -p "$WORK/src/max32"
  truncate -s 4294967295 "$WORK/src/max32/zeros.bin"
  wanted max32-zip && (cd "$WORK/src" && zip -q0 "$WORK/max32-zip.zip" max32/zeros.bin && fallocate -d "$WORK/max32-zip.zip")
  wanted max32-bsdtar && (cd "$WORK/src" && bsdtar --format zip --options zip:compression=store \
    -cf "$WORK/max32-bsdtar.zip" max32/zeros.bin && fallocate -d "$WORK/max32-bsdtar.zip")
  rm -rf "$WORK/src"
fi
wanted text && make_set text text

uncompressed() { unzip -l "$1" | tail -1 | awk '{print $1}'; }

# One timed run: prints "seconds peak-KiB exit-status". The output folder is made empty first.
run_once() {
  local out=$1; shift
  rm -rf "$out"; mkdir -p "$out"; sync
  local status=0
  /usr/bin/time -f "%e %M" -o "$WORK/time" taskset -c "$CPUS" "$@" >/dev/null 2>"$WORK/stderr" || status=$?
  echo "$(tail -1 "$WORK/time") $status"
}

tool_command() {  # tool archive out
  case $1 in
    manager) echo "$BENCH unpack --threads $THREADS $2 $3" ;;
    bsdtar) echo "bsdtar -xf $2 -C $3" ;;
    7z) echo "7z x -y -o$3 $2" ;;
    unzip) echo "unzip -qo $2 -d $3" ;;
    *) echo "${BASELINE[$1]} unpack ${THREADS_GIVEN:+--threads $THREADS} $2 $3" ;;  # a baseline
  esac
}

# Splits what lies in the folder $1 into four groups of about the same size, for "cp /4": the
# largest folders are opened up until there are enough pieces, then each piece goes to the group
# with the fewest bytes so far. Writes NUL-separated relative paths to $2.0 .. $2.3.
split_four() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
root, prefix = sys.argv[1], sys.argv[2]
def size(p):
    if not os.path.isdir(p) or os.path.islink(p):
        return os.lstat(p).st_size
    return sum(size(os.path.join(p, n)) for n in os.listdir(p))
items = [(size(os.path.join(root, n)), n) for n in os.listdir(root)]
while len(items) < 64:
    items.sort(reverse=True)
    folders = [i for i in items if os.path.isdir(os.path.join(root, i[1]))]
    if not folders:
        break
    big = folders[0]
    items.remove(big)
    items += [(size(os.path.join(root, big[1], n)), os.path.join(big[1], n)) for n in os.listdir(os.path.join(root, big[1]))]
groups = [[0, []] for _ in range(4)]
for s, name in sorted(items, reverse=True):
    g = min(groups, key=lambda g: g[0])
    g[0] += s
    g[1].append(name)
for k, (_, names) in enumerate(groups):
    with open("%s.%d" % (prefix, k), "w") as f:
        f.write("".join(n + "\0" for n in names))
EOF
}

# The two copy limits, run on the Manager's output in $WORK/out. Print "seconds peak-KiB status".
copy_limit() {  # x4 | /4
  rm -rf "$WORK"/copy*; mkdir -p "$WORK"/copy{0,1,2,3}; sync
  local status=0
  if [[ $1 == x4 ]]; then
    /usr/bin/time -f "%e %M" -o "$WORK/time" taskset -c "$CPUS" bash -c '
      for k in 0 1 2 3; do cp -r "$1/out" "$1/copy$k/out" & done; wait' _ "$WORK" 2>"$WORK/stderr" || status=$?
  else
    /usr/bin/time -f "%e %M" -o "$WORK/time" taskset -c "$CPUS" bash -c '
      cd "$1/out" && for k in 0 1 2 3; do
        [ -s "$1/group.$k" ] && xargs -0 -a "$1/group.$k" cp -r --parents -t "$1/copy$k" &
      done; wait' _ "$WORK" 2>"$WORK/stderr" || status=$?
  fi
  echo "$(tail -1 "$WORK/time") $status"
  rm -rf "$WORK"/copy*
}

echo "== $(nproc) cores, these runs on $CPUS, $RUNS runs each; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== manager: $BENCH"
for name in "${BASELINE_NAMES[@]}"; do echo "== $name: ${BASELINE[$name]}"; done
printf '\n%-10s %-10s %10s %10s %10s %9s  %s\n' archive tool "median s" "MB/s" "peak MiB" "x ours" note
for archive in $SETS; do
  zip_path="$WORK/$archive.zip"
  bytes=$(uncompressed "$zip_path")
  tools=(manager "cp x4" "cp /4" "${BASELINE_NAMES[@]}" bsdtar 7z unzip)
  declare -A times=() peak=() note=()
  for ((i = 0; i < RUNS; i++)); do
    for tool in "${tools[@]}"; do
      case $tool in
        "cp x4") read -r seconds kib status < <(copy_limit x4) ;;
        "cp /4") read -r seconds kib status < <(copy_limit /4) ;;
        *)
          read -r seconds kib status < <(run_once "$WORK/out" $(tool_command "$tool" "$zip_path" "$WORK/out"))
          # The copy limits copy the Manager's output: keep it for them, split once.
          if [[ $tool == manager ]] && ((i == 0)); then split_four "$WORK/out" "$WORK/group"; fi
          ;;
      esac
      times[$tool]+="$seconds "
      ((kib > ${peak[$tool]:-0})) && peak[$tool]=$kib
      if ((status != 0)); then note[$tool]="exit $status: $(grep -m1 -v '^$' "$WORK/stderr" | cut -c1-60)"; fi
    done
  done
  ours=""
  for tool in "${tools[@]}"; do
    median=$(printf '%s\n' ${times[$tool]} | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    [[ -z $ours ]] && ours=$median
    awk -v a="$archive" -v t="$tool" -v m="$median" -v b="$bytes" -v p="${peak[$tool]}" -v n="${note[$tool]:-}" \
      -v o="$ours" 'BEGIN {printf "%-10s %-10s %10.3f %10.1f %10.1f %9.2f  %s\n", a, t, m, b / 1e6 / m, p / 1024, m / o, n}'
  done
  unset times peak note
  # The Manager's output must be what 7z makes of the same archive.
  rm -rf "$WORK/out" "$WORK/theirs" "$WORK"/group.*
  "$BENCH" unpack "$zip_path" "$WORK/out" >/dev/null
  7z x -y -o"$WORK/theirs" "$zip_path" >/dev/null
  diff -r "$WORK/out" "$WORK/theirs" >/dev/null && echo "           ($archive: output identical to 7z's, $bytes bytes)" ||
    { echo "           ($archive: OUTPUT DIFFERS from 7z's)"; exit 1; }
  rm -rf "$WORK/out" "$WORK/theirs"
done
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
