#!/usr/bin/env bash
# scripts/dev-relay: one relay for every run, told to the stand-in server each time, accepting the
# time-limited credentials signed with its secret and no others; a relay that died is replaced; a
# server that cannot be reached fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
relay=$root/scripts/dev-relay
VESK_DEV_RELAY_DIR=$(mktemp -d)
export VESK_DEV_RELAY_DIR
dir=$VESK_DEV_RELAY_DIR
server=
trap '"$relay" --stop; [ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$dir"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v turnserver >/dev/null || fail "turnserver is not installed (scripts/install-deps)"

# The stand-in server stops when its stdin closes; this one holds it open until the test ends.
mkfifo "$dir/server-in"
node "$root/testing/server/server.js" <"$dir/server-in" >"$dir/ready" 2>"$dir/server-log" &
server=$!
exec 7>"$dir/server-in"
for _ in $(seq 1 100); do
    [ -s "$dir/ready" ] && break
    sleep 0.1
done
[ -s "$dir/ready" ] || fail "the stand-in server did not start: $(cat "$dir/server-log")"
origin=$(node -e 'console.log(JSON.parse(process.argv[1]).origin)' "$(head -n 1 "$dir/ready")")
ca=$(node -e 'console.log(JSON.parse(process.argv[1]).ca)' "$(head -n 1 "$dir/ready")")

# A TURN Allocate with the credential the server's rule gives for this secret: 0 when the relay
# grants it, 1 when it refuses.
allocate() {
    node -e '
        const crypto = require("node:crypto");
        const [port, secret] = [Number(process.argv[1]), process.argv[2]];
        const user = `${Math.floor(Date.now() / 1000) + 600}:00000000-0000-4000-8000-000000000001`;
        const password = crypto.createHmac("sha1", secret).update(user).digest("base64");
        const attr = (type, value) => {
            const head = Buffer.alloc(4);
            head.writeUInt16BE(type, 0);
            head.writeUInt16BE(value.length, 2);
            return Buffer.concat([head, value, Buffer.alloc((4 - (value.length % 4)) % 4)]);
        };
        const message = (attrs, key) => {
            const head = Buffer.alloc(20);
            head.writeUInt16BE(0x0003, 0);
            head.writeUInt32BE(0x2112a442, 4);
            crypto.randomBytes(12).copy(head, 8);
            let body = Buffer.concat(attrs);
            if (key) {
                head.writeUInt16BE(body.length + 24, 2);
                const mac = crypto.createHmac("sha1", key).update(Buffer.concat([head, body])).digest();
                body = Buffer.concat([body, attr(0x0008, mac)]);
            }
            head.writeUInt16BE(body.length, 2);
            return Buffer.concat([head, body]);
        };
        const read = (m) => {
            const out = {};
            for (let at = 20; at + 4 <= m.length;) {
                const type = m.readUInt16BE(at), length = m.readUInt16BE(at + 2);
                out[type] = m.subarray(at + 4, at + 4 + length);
                at += 4 + length + ((4 - (length % 4)) % 4);
            }
            return out;
        };
        const transport = attr(0x0019, Buffer.from([17, 0, 0, 0]));
        const socket = require("node:dgram").createSocket("udp4");
        setTimeout(() => process.exit(3), 5000);
        let asked = false;
        socket.on("message", (m) => {
            const type = m.readUInt16BE(0);
            if (type === 0x0103)
                process.exit(0);
            const a = read(m);
            if (asked || !a[0x0014] || !a[0x0015])
                process.exit(1);
            asked = true;
            const realm = a[0x0014], nonce = a[0x0015];
            const key = crypto.createHash("md5").update(`${user}:${realm}:${password}`).digest();
            socket.send(message([transport, attr(0x0006, Buffer.from(user)), attr(0x0014, realm),
                attr(0x0015, nonce)], key), port, "127.0.0.1");
        });
        socket.send(message([transport]), port, "127.0.0.1");' "$1" "$2"
}

"$relay" "$origin" "$ca" || fail "the first run did not start the relay"
pid=$(cat "$dir/pid")
port=$(cat "$dir/port")
allocate "$port" "$(cat "$dir/secret")" || fail "the relay refused the credential signed with its secret"
rc=0
allocate "$port" "another secret" || rc=$?
[ "$rc" = 1 ] || fail "the relay did not refuse a credential signed with another secret ($rc)"

"$relay" "$origin" "$ca" || fail "the second run failed"
[ "$(cat "$dir/pid")" = "$pid" ] || fail "a second run started a second relay"

kill "$pid"
for _ in $(seq 1 50); do
    # A killed relay may linger as a zombie nobody reaps; its command line is gone at once.
    grep -q turnserver "/proc/$pid/cmdline" 2>/dev/null || break
    sleep 0.1
done
"$relay" "$origin" "$ca" || fail "the run after the relay died failed"
[ "$(cat "$dir/pid")" != "$pid" ] || fail "a dead relay was not replaced"
allocate "$(cat "$dir/port")" "$(cat "$dir/secret")" || fail "the replaced relay refused the credential"

if "$relay" "https://127.0.0.1:1" "$ca" 2>/dev/null; then
    fail "a server that cannot be reached did not fail the run"
fi

"$relay" --stop
[ ! -e "$dir/pid" ] || fail "--stop left the relay recorded"
echo "dev-relay: all checks passed"
