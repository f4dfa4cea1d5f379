#!/usr/bin/env bash
# Tries scripts/check-fresh-debian.sh's clean-up without debootstrap: a stand-in debootstrap leaves a
# mount inside the new root and fails with status 7, under a TMPDIR that ends in a slash (so the
# folder's path as written holds "//", which /proc/mounts never shows). The clean-up must unmount
# everything, delete the folder and keep the status 7. All of it runs in a private mount namespace
# of its own (unshare), so nothing is mounted on the machine itself.
#   sudo tests/scripts/check-fresh-debian-cleanup.sh     (by hand, as root; not part of ctest)
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-debian-cleanup: run as root (sudo $0)" >&2
  exit 1
fi
if [ -z "${IN_PRIVATE_MOUNTS:-}" ]; then
  export IN_PRIVATE_MOUNTS=1
  exec unshare --mount --propagation private "$0" "$@"
fi

script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/check-fresh-debian.sh"
scratch="$(mktemp -d)"
trap 'rm -rf --one-file-system "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/tmp"
cat >"$scratch/bin/debootstrap" <<'STAND_IN'
#!/usr/bin/env bash
root="$3"
mkdir -p "$root/proc"
mount -t tmpfs stand-in "$root/proc"
exit 7
STAND_IN
chmod +x "$scratch/bin/debootstrap"

status=0
PATH="$scratch/bin:$PATH" TMPDIR="$scratch/tmp/" bash "$script" || status=$?
failed=""
if [ "$status" -ne 7 ]; then
  echo "FAIL: exit status $status, expected the failed step's 7" >&2
  failed=1
fi
if awk -v s="$scratch/tmp/" 'index($2, s) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
  echo "FAIL: still mounted:" >&2
  awk -v s="$scratch/tmp/" 'index($2, s) == 1 { print "  " $2 }' /proc/mounts >&2
  failed=1
fi
if [ -n "$(ls -A "$scratch/tmp")" ]; then
  echo "FAIL: left behind: $(ls -A "$scratch/tmp")" >&2
  failed=1
fi
if [ -n "$failed" ]; then exit 1; fi
echo "PASS: unmounted, deleted, status 7"
