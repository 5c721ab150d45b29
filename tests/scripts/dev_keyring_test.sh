#!/usr/bin/env bash
# scripts/dev-keyring: profiles that write at the same moment share one daemon and keep every
# item, on disk too; a daemon that died is replaced; a recorded process id that now names some
# other program is never signalled.
set -euo pipefail
keyring=$(cd "$(dirname "$0")/../.." && pwd)/scripts/dev-keyring
VESK_DEV_KEYRING_DIR=$(mktemp -d)
export VESK_DEV_KEYRING_DIR
dir=$VESK_DEV_KEYRING_DIR
unset DBUS_SESSION_BUS_ADDRESS
bystander=
trap '"$keyring" --stop; [ -z "$bystander" ] || kill "$bystander" 2>/dev/null; rm -rf "$dir"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# One profile's run: it stays up and writes now and then, as the program does.
profile() {
    "$keyring" sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" >>"$0/addresses"
        for item in "$1"1 "$1"2 "$1"3; do
            printf "secret-%s" "$item" \
                | secret-tool store --label="$item" app vesk-dev-keyring-test key "$item" || exit 1
            sleep 0.3
        done' "$dir" "$1"
}
# One run reads them all: each run costs a start of the script.
expect_items() {
    local why=$1 lost
    shift
    lost=$("$keyring" sh -c 'for item; do
        [ "$(secret-tool lookup app vesk-dev-keyring-test key "$item")" = "secret-$item" ] \
            || echo "$item"; done' sh "$@") || fail "$why: the lookups did not run"
    [ -z "$lost" ] || fail "$why: lost $lost"
}
items=(alice1 alice2 alice3 bob1 bob2 bob3)

# Two profiles, each started on its own, writing at once.
profile alice &
alice=$!
profile bob &
bob=$!
wait "$alice" || fail "alice's writes failed"
wait "$bob" || fail "bob's writes failed"
[ "$(sort -u "$dir/addresses" | wc -l)" -eq 1 ] || fail "the runs used more than one bus"
expect_items "both profiles written" "${items[@]}"

# Stopped, and started again from what is on disk.
daemons=("$(cat "$dir/dbus.pid")" "$(cat "$dir/keyring.pid")")
"$keyring" --stop
for pid in "${daemons[@]}"; do
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    ! kill -0 "$pid" 2>/dev/null || fail "--stop left process $pid running"
done
[ ! -e "$dir/bus" ] || fail "--stop left the bus address behind"
expect_items "after a restart" "${items[@]}"

# Both daemons killed without a chance to tidy up: the next run starts new ones.
kill -9 "$(cat "$dir/keyring.pid")" "$(cat "$dir/dbus.pid")"
expect_items "after the daemons died" "${items[@]}"

# Records left by a run before a reboot whose numbers now belong to another program.
"$keyring" --stop
sleep 300 &
bystander=$!
echo unix:path=/nonexistent >"$dir/bus"
echo "$bystander" >"$dir/dbus.pid"
echo "$bystander" >"$dir/keyring.pid"
expect_items "over stale records" "${items[@]}"
"$keyring" --stop
kill -0 "$bystander" 2>/dev/null || fail "a stale process id was signalled"
echo "dev-keyring: all checks passed"
