#!/usr/bin/env bash
# Runs a command inside what the Manager expects of a desktop: a private D-Bus session bus, an
# unlocked login keyring (gnome-keyring's Secret Service) and an X display (Xvfb).
#   scripts/with-session.sh ctest --test-dir build
set -euo pipefail

if [ -z "${MANAGER_IN_SESSION:-}" ]; then
  export MANAGER_IN_SESSION=1
  # The bus starts the keyring's prompter with its own environment: without a display it can show
  # no prompt, so an unlock the keyring is asked for is dismissed at once instead of waiting for a
  # person (the keychain tests lock and unlock the keyring themselves).
  unset DISPLAY WAYLAND_DISPLAY
  exec dbus-run-session -- "$0" "$@"
fi

work="$(mktemp -d)"
# The keyring's process of this session: the one whose environment names our private runtime folder
# (other sessions on the machine have daemons of their own, and none of them is touched). A test
# may have ended the first one and started another.
our_keyrings() {
  for pid in $(pgrep -f 'gnome-keyring-daemon' || true); do
    if grep -qzxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" "/proc/$pid/environ" 2>/dev/null; then
      echo "$pid"
    fi
  done
}
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null || true
  [ -n "${XDG_RUNTIME_DIR:-}" ] && for pid in $(our_keyrings); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The keyring keeps its files under XDG_DATA_HOME; a fresh one per run starts empty; the login
# collection is created and unlocked with a throwaway password.
export XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'test-keyring' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
# The daemon outlives the session bus, so it is ended at exit. Ours is the one whose environment
# names our private runtime folder: other sessions on the machine (other runs, other users of it)
# have daemons of their own, and none of them is touched.
keyring_pid=""
for pid in $(pgrep -f 'gnome-keyring-daemon' || true); do
  if grep -qzxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" "/proc/$pid/environ" 2>/dev/null; then
    keyring_pid="$pid"
    break
  fi
done

# A display of our own; -displayfd picks a free number.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$work/display")"

"$@"
