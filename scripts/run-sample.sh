#!/usr/bin/env bash
# Runs the Manager against the sample shop on this computer, from a fresh clone:
#   1. installs what the build needs (scripts/install-deps.sh; skip with --skip-deps),
#   2. builds the sample shop, its data (zips made by zip) and the sample build of the Manager,
#   3. makes a fresh HOME in build/sample-home with an X-Plane 12 folder that X-Plane's own record
#      names, so that installs land there,
#   4. starts the sample shop on a free loopback port and the sample build pointed at it, in a
#      D-Bus session and keyring of their own (your own keyring is not touched).
# Ctrl-C stops both. The window needs a desktop session (DISPLAY or WAYLAND_DISPLAY).
# --build-only stops after step 2 and needs no desktop (scripts/check-fresh-debian.sh uses it).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$(pwd)"
home="$root/build/sample-home"

if [ -z "${MANAGER_SAMPLE_SESSION:-}" ]; then
  skip_deps="" build_only=""
  for arg in "$@"; do
    case "$arg" in
      --skip-deps) skip_deps=1 ;;
      --build-only) build_only=1 ;;
      *) echo "run-sample: unknown option $arg (known: --skip-deps, --build-only)" >&2; exit 2 ;;
    esac
  done
  if [ -z "$build_only" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run-sample: no display; run this from a desktop session" >&2
    exit 1
  fi
  if [ -z "$skip_deps" ]; then
    bash scripts/install-deps.sh
  fi
  cmake --preset release
  cmake --build --preset release --target darodevev-manager-sample sample-shop
  if [ -n "$build_only" ]; then
    exit 0
  fi

  rm -rf "$home"
  mkdir -p "$home/X-Plane 12/Custom Scenery" "$home/X-Plane 12/Aircraft" "$home/X-Plane 12/Resources/plugins" \
    "$home/Library/Preferences" "$home/bin"
  printf '%s\n' "$home/X-Plane 12" >"$home/Library/Preferences/x-plane_install_12.txt"
  # Pages open in your browser through your own session, not the Manager's private one.
  cat >"$home/bin/xdg-open" <<EOF
#!/bin/sh
DBUS_SESSION_BUS_ADDRESS='${DBUS_SESSION_BUS_ADDRESS:-}' exec /usr/bin/xdg-open "\$@"
EOF
  chmod +x "$home/bin/xdg-open"

  export MANAGER_SAMPLE_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

# Inside the private session: a keyring of the sample HOME's own, unlocked with a throwaway password.
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export PATH="$home/bin:$PATH"
mkdir -p "$XDG_DATA_HOME" "$home/.keyring"
chmod 700 "$home/.keyring"
eval "$(printf 'sample' | gnome-keyring-daemon --unlock --components=secrets --control-directory="$home/.keyring")"
export GNOME_KEYRING_CONTROL

shop_pid="" manager_pid=""
stop() {
  trap - INT TERM EXIT
  for pid in $manager_pid $shop_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop; exit 130' INT TERM
trap stop EXIT

coproc SHOP { exec "$root/build/sample-shop" --port 0; }
shop_pid=$SHOP_PID
read -r line <&"${SHOP[0]}" || true
case "$line" in
  "sample shop: "*) shop="${line#sample shop: }" ;;
  *) echo "run-sample: the sample shop did not start" >&2; exit 1 ;;
esac
echo "run-sample: the sample shop is at $shop; HOME is $home; Ctrl-C stops it all"
"$root/build/darodevev-manager-sample" --shop "$shop" --ca "$root/build/sample/cert/sample-shop-cert.pem" &
manager_pid=$!
# Ends when either ends: the Manager quit, or the shop failed.
wait -n "$manager_pid" "$shop_pid" || true
