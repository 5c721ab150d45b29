#!/usr/bin/env bash
# Runs a command against a real Secret Service of its own: a private D-Bus session with an
# unlocked gnome-keyring-daemon in a throw-away home. With --locked first, the keyring exists
# but is locked, and no prompt can unlock it (there is no display). Both end with the command,
# whatever happens; nothing of the user's own session or keyring is touched.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    mode=unlocked
    if [ "${1:-}" = "--locked" ]; then
        mode=locked
        shift
    fi
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -m 0700 -p "$scratch/home" "$scratch/runtime"
    # dbus-run-session ends the bus (and so every client of it) when its child exits.
    env -u DBUS_SESSION_BUS_ADDRESS HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
        XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config" \
        VESK_KEYRING_MODE=$mode dbus-run-session -- "$0" --inside "$@"
    exit $?
fi
shift

# Unlocked with a throw-away password (an empty one makes the daemon prompt on a display we do
# not have); it creates the login keyring that the Secret Service's
# default collection points to.
wait_for_service() {
    # Bounded: until the daemon owns the Secret Service name on this bus.
    for _ in $(seq 1 100); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
            | grep -q 'boolean true'; then
            return
        fi
        sleep 0.05
    done
}

printf 'vesk-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
wait_for_service

if [ "${VESK_KEYRING_MODE:-unlocked}" = locked ]; then
    # The login keyring now exists on disk; a daemon started without the password keeps it
    # locked.
    kill "$daemon"
    wait "$daemon" 2>/dev/null || true
    gnome-keyring-daemon --foreground --components=secrets >/dev/null 2>&1 &
    daemon=$!
    wait_for_service
fi

"$@"
