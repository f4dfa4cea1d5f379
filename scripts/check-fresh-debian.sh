#!/usr/bin/env bash
# Tries the README's two commands as a new user would on a stock Debian 12: makes a minimal Debian 12
# root with debootstrap in a temporary folder, clones this checkout's committed HEAD into it and runs
# inside it (chroot, as root) the run command's set-up and build (scripts/run-sample.sh --build-only:
# the window itself needs a desktop), checks that the programs were built, then runs the test command
# (scripts/test.sh). At the end, also when a step fails or it is interrupted, everything is unmounted
# and deleted.
#   sudo scripts/check-fresh-debian.sh [--build-only]    (--build-only: stop before the test command)
# It needs root, Debian's package mirror (the one apt uses here) and the npm registry, and takes about
# an hour and a half (the test command builds twice and runs every test twice). Run it by hand; CI
# does not. The root goes in ${TMPDIR:-/var/tmp} and needs about 15 GB.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-debian: run as root (sudo $0)" >&2
  exit 1
fi
build_only=""
case "${1:-}" in
  "") ;;
  --build-only) build_only=1 ;;
  *) echo "check-fresh-debian: unknown option $1 (known: --build-only)" >&2; exit 2 ;;
esac

project="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
started=$SECONDS
say() { printf '=== check-fresh-debian [%4d s] %s\n' "$((SECONDS - started))" "$*"; }

# The archive address apt uses here for $1 (debian or debian-security), so that a machine that
# reaches only its own mirror works too.
mirror_of() {
  local uri
  uri="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
    2>/dev/null | grep -v '^[[:space:]]*#' | grep -oE '(https?|ftp)://[^[:space:]]+' |
    grep -E "/$1/?\$" | head -n1 || true)"
  echo "${uri:-http://deb.debian.org/$1}"
}
mirror="$(mirror_of debian)"
security="$(mirror_of debian-security)"

if ! command -v debootstrap >/dev/null 2>&1; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q debootstrap
fi

# By its canonical path, as /proc/mounts and each process's root name it: a TMPDIR that ends in a
# slash, holds "//" or "..", or passes through a link would otherwise match no mount of ours.
work="$(mktemp -d "${TMPDIR:-/var/tmp}/check-fresh-debian.XXXXXX")"
work="$(realpath -e "$work")"
root="$work/root"

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # Every step below runs whatever the one before did, and the answer stays the first failure's:
  # the run's own when it failed, else the clean-up's.
  set +e
  local cleanup_status=0
  say "cleaning up $work"
  # A daemon that a step left running inside the root keeps files open there: end those (they are
  # this run's own, found by their root folder) before unmounting.
  local proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  # Deepest first; the work folder's own private mount last.
  local target
  while read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target" || true
  done < <(awk -v w="$work" '$2 == w || index($2, w "/") == 1 { print $2 }' /proc/mounts | sort -r)
  if awk -v w="$work" '$2 == w || index($2, w "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    echo "check-fresh-debian: something is still mounted under $work; not deleting it" >&2
    cleanup_status=1
  elif ! rm -rf --one-file-system "$work"; then
    echo "check-fresh-debian: $work could not be deleted whole" >&2
    cleanup_status=1
  fi
  if [ "$status" -eq 0 ]; then status=$cleanup_status; fi
  say "done, status $status"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The work folder is a private mount of its own, so that nothing mounted below it (and no unmount)
# reaches the machine's own /dev or /proc through shared mount propagation.
mount --bind "$work" "$work"
mount --make-private "$work"

say "making a Debian 12 root from $mirror in $root"
# The default variant: Debian's required and important packages, as every installed system has;
# ca-certificates comes with any desktop.
debootstrap --include=ca-certificates bookworm "$root" "$mirror"

# As the installer leaves a system: the release, its updates and its security updates.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
if [ ! -s "$root/etc/hosts" ]; then
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
fi

# A machine behind an intercepting proxy trusts that proxy's authority through its extra
# certificates: the root gets them before anything in it goes online, and node (which keeps its own
# list of authorities) is pointed at the system's list.
extra_env=()
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  say "copying this machine's extra CA certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
  extra_env=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
fi

say "cloning $(git -C "$project" rev-parse --short HEAD) into /root/manager"
git clone --quiet --no-hardlinks "$project" "$root/root/manager"

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --make-private "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"

# A clean environment, as a root login on that machine would have.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${extra_env[@]}" \
    /bin/bash -c "cd /root/manager && $1"
}

say "set-up and build of the run command: scripts/run-sample.sh --build-only"
step=$SECONDS
in_root "scripts/run-sample.sh --build-only"
in_root "test -x build/darodevev-manager-sample && test -x build/sample-shop"
say "set-up and build passed in $((SECONDS - step)) s; the page was built with $(in_root 'bash scripts/page-node.sh') ($(in_root '"$(bash scripts/page-node.sh)" --version'))"

if [ -z "$build_only" ]; then
  say "the test command: scripts/test.sh"
  step=$SECONDS
  in_root "scripts/test.sh"
  say "the test command passed in $((SECONDS - step)) s"
fi
say "all passed in $((SECONDS - started)) s"
