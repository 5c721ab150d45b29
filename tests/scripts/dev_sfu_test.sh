#!/usr/bin/env bash
# scripts/dev-sfu: one media unit for every run against the same server, told to that server each
# time; a server started afresh gets a unit of its own; a unit that died is replaced; --stop ends it.
# A unit slower than its wait or one that fails leaves the reason in its log; started in the
# background, a slow unit keeps nobody waiting and is told to the server once it is ready.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
unit=$root/scripts/dev-sfu
VESK_DEV_SFU_DIR=$(mktemp -d)
export VESK_DEV_SFU_DIR
dir=$VESK_DEV_SFU_DIR
servers=()
trap '"$unit" --stop; for s in "${servers[@]}"; do kill "$s" 2>/dev/null || true; done; rm -rf "$dir"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[ -x "${VESK_DEV_SFU_PROGRAM:-}" ] || fail "VESK_DEV_SFU_PROGRAM does not name the built unit"

# A stand-in server that stops when its stdin closes; this one holds it open until the test ends.
# Prints its origin and CA file.
start_server() {
    local name=$1
    mkfifo "$dir/$name-in"
    node "$root/testing/server/server.js" <"$dir/$name-in" >"$dir/$name-ready" 2>"$dir/$name-log" &
    servers+=($!)
    exec {held}>"$dir/$name-in"
    for _ in $(seq 1 100); do
        [ -s "$dir/$name-ready" ] && break
        sleep 0.1
    done
    [ -s "$dir/$name-ready" ] || fail "the stand-in server did not start: $(cat "$dir/$name-log")"
}

# The unit's URL the server at $1 (CA $2) was told of, from its full state.
registered() {
    node -e '
        const [origin, caFile] = process.argv.slice(1);
        require("node:https").get(new URL("/__control/state/full", origin),
            { ca: require("node:fs").readFileSync(caFile) }, (answer) => {
                let text = "";
                answer.on("data", (chunk) => (text += chunk));
                answer.on("end", () => {
                    const found = text.match(/ws:\/\/127\.0\.0\.1:[0-9]+\//);
                    console.log(found ? found[0] : "");
                });
            });' "$1" "$2"
}

field() {
    node -e 'console.log(JSON.parse(process.argv[1])[process.argv[2]])' "$(head -n 1 "$dir/$1-ready")" "$2"
}

start_server first
origin=$(field first origin)
ca=$(field first ca)
"$unit" "$origin" "$ca" || fail "the first run did not start the unit"
pid=$(cat "$dir/pid")
port=$(sed -n 's/^ready \([0-9]*\).*/\1/p' "$dir/ready")
[ "$(registered "$origin" "$ca")" = "ws://127.0.0.1:$port/" ] || fail "the server was not told of the unit"

"$unit" "$origin" "$ca" || fail "the second run failed"
[ "$(cat "$dir/pid")" = "$pid" ] || fail "a second run against the same server started a second unit"

start_server second
other=$(field second origin)
other_ca=$(field second ca)
"$unit" "$other" "$other_ca" || fail "the run against a new server failed"
[ "$(cat "$dir/pid")" != "$pid" ] || fail "a new server kept the unit that checks tickets with the old one"
kill -0 "$pid" 2>/dev/null && grep -q vesk_sfu_stand_in "/proc/$pid/cmdline" 2>/dev/null \
    && fail "the unit of the old server still runs"
port=$(sed -n 's/^ready \([0-9]*\).*/\1/p' "$dir/ready")
[ "$(registered "$other" "$other_ca")" = "ws://127.0.0.1:$port/" ] || fail "the new server was not told of its unit"

pid=$(cat "$dir/pid")
kill "$pid"
for _ in $(seq 1 50); do
    grep -q vesk_sfu_stand_in "/proc/$pid/cmdline" 2>/dev/null || break
    sleep 0.1
done
"$unit" "$other" "$other_ca" || fail "the run after the unit died failed"
[ "$(cat "$dir/pid")" != "$pid" ] || fail "a dead unit was not replaced"

if "$unit" "https://127.0.0.1:1" "$ca" 2>/dev/null; then
    fail "a server that cannot be reached did not fail the run"
fi

# Units that are slow or fail: the real one behind a wrapper (named so that it counts as the unit).
real=$VESK_DEV_SFU_PROGRAM
cat >"$dir/slow-vesk_sfu_stand_in" <<'UNIT'
#!/bin/sh
[ -n "$UNIT_FAILS" ] && { echo "the unit refuses its options" >&2; exit 3; }
sleep "$UNIT_DELAY"
exec "$UNIT_REAL" "$@"
UNIT
chmod +x "$dir/slow-vesk_sfu_stand_in"
export UNIT_REAL=$real UNIT_DELAY=3 UNIT_FAILS=
export VESK_DEV_SFU_PROGRAM=$dir/slow-vesk_sfu_stand_in
"$unit" --stop
if VESK_DEV_SFU_WAIT=1 "$unit" "$other" "$other_ca" 2>/dev/null; then
    fail "a unit slower than its wait did not fail the run"
fi
grep -q "did not say it was ready within 1 s" "$dir/log" || fail "the log does not say why: $(cat "$dir/log")"
[ ! -e "$dir/pid" ] || fail "a unit that did not start stays recorded"
if UNIT_FAILS=1 "$unit" "$other" "$other_ca" 2>/dev/null; then
    fail "a unit that failed did not fail the run"
fi
grep -q "the unit refuses its options" "$dir/log" && grep -q "stopped with exit code 3" "$dir/log" \
    || fail "the log does not say why: $(cat "$dir/log")"

# In the background the caller goes on at once; the server hears of the unit when it is ready.
began=$(date +%s)
UNIT_DELAY=8 VESK_DEV_SFU_WAIT=30 "$unit" --background "$other" "$other_ca" \
    || fail "the background start failed"
[ $(($(date +%s) - began)) -le 4 ] || fail "the background start kept its caller waiting"
server_state() { registered "$other" "$other_ca"; }
old_url=$(server_state)
for _ in $(seq 1 300); do
    port=$(sed -n 's/^ready \([0-9]*\).*/\1/p' "$dir/ready" 2>/dev/null)
    [ -n "$port" ] && [ "$(server_state)" = "ws://127.0.0.1:$port/" ] && [ "$old_url" != "ws://127.0.0.1:$port/" ] && break
    sleep 0.1
done
[ -n "$port" ] && [ "$(server_state)" = "ws://127.0.0.1:$port/" ] || fail "the slow unit was not told to the server"

"$unit" --stop
[ ! -e "$dir/pid" ] || fail "--stop left the unit recorded"
echo "dev-sfu: all checks passed"
