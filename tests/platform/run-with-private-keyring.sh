#!/bin/sh
# run-with-private-keyring.sh COMMAND [ARGS...]
#
# Runs the command in a private D-Bus session with its own gnome-keyring, unlocked, in a
# fresh HOME that is removed afterwards. The keyring's password is random and never
# leaves this script. Exits 77 (CTest's skip code here) when the tools are missing.
set -eu

missing=""
command -v dbus-run-session >/dev/null 2>&1 || missing="$missing dbus"
command -v gnome-keyring-daemon >/dev/null 2>&1 || missing="$missing gnome-keyring"
if [ -n "$missing" ]; then
  echo "SKIPPED: the Secret Service test needs the Debian packages:$missing"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/selvarkit-keyring.XXXXXX")
trap 'rm -rf "$work" 2>/dev/null || true' EXIT
mkdir -m 700 "$work/home" "$work/runtime"

# HOME and XDG_RUNTIME_DIR are given to dbus-run-session itself, not only to the command:
# the unlock returns before its daemon owns the Secret Service name, and a daemon that the
# bus activates meanwhile inherits the bus's environment and then finds the unlocked one.
status=0
HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" SELVARKIT_TEST_KEYRING=1 \
  dbus-run-session -- sh -c '
    head -c 24 /dev/urandom | od -An -tx1 | tr -d " \n" |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' keyring-session "$@" || status=$?
exit "$status"
