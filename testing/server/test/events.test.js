'use strict';
// The event WebSocket: authentication by device secret, the "ready" frame, pushed frames of
// every kind, closes, silent pings and scripted upgrade answers.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const tls = require('node:tls');
const WebSocket = require('ws');
const { inProcess } = require('../test-support/helpers');

let s;
let ca;
test.before(async () => {
    s = await inProcess();
    ca = fs.readFileSync(s.caPath);
});
test.after(() => s.stop());
test.beforeEach(async () => {
    await s.request('POST', '/__control/reset');
    await s.request('POST', '/__control/accounts', { json: { id: 'acc-1', deviceSecret: 'secret-1' } });
    await s.request('POST', '/__control/accounts', { json: { id: 'acc-2', deviceSecret: 'secret-2' } });
});

// Opens the event socket and collects what arrives; resolves once it is open or refused.
function connect(secret, path = '/api/v1/events') {
    return new Promise((resolve) => {
        const ws = new WebSocket(`${s.origin.replace('https', 'wss')}${path}`, {
            ca, headers: secret ? { authorization: `Bearer ${secret}` } : {},
        });
        const frames = [];
        const waiters = [];
        const conn = { ws, frames, closed: null,
            next: (n) => new Promise((res) => {
                const check = () => frames.length >= n || conn.closed;
                if (check())
                    return res(frames);
                waiters.push(() => check() && res(frames));
            }),
        };
        const wake = () => waiters.forEach((w) => w());
        ws.on('message', (data, binary) => {
            frames.push(binary ? { binary: Buffer.from(data) } : data.toString());
            wake();
        });
        ws.on('close', (code) => {
            conn.closed = { code };
            wake();
        });
        ws.on('open', () => resolve(conn));
        ws.on('unexpected-response', (req, res) => resolve({ refused: res.statusCode }));
        ws.on('error', (err) => resolve({ error: err.message }));
    });
}

test('a client with a known device secret gets "ready" and then the frames pushed for its account', async () => {
    const one = await connect('secret-1');
    const other = await connect('secret-2');
    assert.deepEqual(JSON.parse((await one.next(1))[0]), { version: 1, type: 'ready' });
    const push = (body) => s.request('POST', '/__control/events', { json: body });
    assert.equal((await push({ accountId: 'acc-1', frame: { version: 1, type: 'chat.message', id: 'm1' } })).body.sent, 1);
    await push({ accountId: 'acc-1', text: '{"version":1,' });
    await push({ accountId: 'acc-1', binaryBase64: Buffer.from('bin').toString('base64') });
    await push({ accountId: 'acc-1', text: 'x'.repeat(100001) });
    s.server.events.send('acc-1', { version: 2, type: 'future' });
    const frames = await one.next(6);
    assert.deepEqual(JSON.parse(frames[1]), { version: 1, type: 'chat.message', id: 'm1' });
    assert.equal(frames[2], '{"version":1,', 'text goes as is');
    assert.deepEqual(frames[3], { binary: Buffer.from('bin') });
    assert.equal(frames[4].length, 100001);
    assert.deepEqual(JSON.parse(frames[5]), { version: 2, type: 'future' });
    assert.equal((await other.next(1)).length, 1, 'the other account got only its "ready"');

    const clients = (await s.request('GET', '/__control/events/clients?accountId=acc-1')).body.clients;
    assert.equal(clients.length, 1);
    const upgrade = (await s.request('GET', '/__control/log')).body.entries.find((e) => e.accountId === 'acc-1');
    assert.deepEqual([upgrade.websocket, upgrade.status, upgrade.headers.authorization], [true, 101, 'Bearer secret-1']);
    one.ws.close();
    other.ws.close();
});

test('an upgrade without a known device secret, or elsewhere, is refused', async () => {
    for (const secret of [null, 'unknown']) {
        const answer = await connect(secret);
        assert.deepEqual(answer, { refused: 401 }, String(secret));
    }
    assert.deepEqual(await connect('secret-1', '/api/v1/other'), { refused: 404 });
    assert.equal((await s.request('POST', '/__control/events', { json: { frame: {} } })).body.sent, 0);
});

test('clients can be waited for, closed with a code or dropped, and reset closes them all', async () => {
    const waiting = s.request('GET', '/__control/events/clients?accountId=acc-1&count=2&timeoutMs=5000');
    const a = await connect('secret-1');
    const b = await connect('secret-1');
    assert.equal((await waiting).body.ok, true);
    await s.request('POST', '/__control/events/close', { json: { accountId: 'acc-1', code: 4001, reason: 'bye' } });
    await a.next(99);
    await b.next(99);
    assert.deepEqual([a.closed, b.closed], [{ code: 4001 }, { code: 4001 }]);

    const c = await connect('secret-1');
    await s.request('POST', '/__control/events/close', { json: { accountId: 'acc-1', terminate: true } });
    await c.next(99);
    assert.equal(c.closed.code, 1006, 'no close frame');

    const d = await connect('secret-2');
    await s.request('POST', '/__control/reset');
    await d.next(99);
    assert.ok(d.closed);
});

test('settings can hold back "ready" and leave pings unanswered', async () => {
    await s.request('POST', '/__control/events/settings', { json: { ready: false, autoPong: false } });
    const quiet = await connect('secret-1');
    let ponged = false;
    quiet.ws.on('pong', () => {
        ponged = true;
    });
    quiet.ws.ping();
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual([quiet.frames, ponged], [[], false]);
    quiet.ws.close();

    await s.request('POST', '/__control/reset');
    await s.request('POST', '/__control/accounts', { json: { id: 'acc-1', deviceSecret: 'secret-1' } });
    const normal = await connect('secret-1');
    const pong = new Promise((r) => normal.ws.once('pong', () => r(true)));
    normal.ws.ping();
    assert.equal(await pong, true);
    assert.equal((await normal.next(1)).length, 1);
    normal.ws.close();
});

// A raw upgrade request, as a client that checks the handshake itself sends it.
function rawUpgrade(secret) {
    return new Promise((resolve) => {
        const key = crypto.randomBytes(16).toString('base64');
        const port = Number(new URL(s.origin).port);
        const socket = tls.connect({ host: '127.0.0.1', port, ca }, () => {
            socket.write(['GET /api/v1/events HTTP/1.1', `Host: 127.0.0.1:${port}`,
                `authorization: Bearer ${secret}`, 'connection: Upgrade', 'upgrade: websocket',
                `Sec-WebSocket-Key: ${key}`, 'Sec-WebSocket-Version: 13', '', ''].join('\r\n'));
        });
        let head = '';
        socket.on('data', (d) => {
            head += d.toString('latin1');
            if (head.includes('\r\n\r\n')) {
                socket.destroy();
                resolve({ key, head });
            }
        });
        socket.on('close', () => resolve({ key, head }));
        socket.on('error', () => {});
    });
}

test('scripted upgrade answers: refusal, redirect, wrong accept value, drop', async () => {
    const expectedAccept = (key) => crypto.createHash('sha1')
        .update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    const good = await rawUpgrade('secret-1');
    assert.match(good.head, /^HTTP\/1\.1 101 /);
    assert.ok(good.head.includes(`Sec-WebSocket-Accept: ${expectedAccept(good.key)}`));

    const cases = [
        { why: 'refusal', order: { status: 503, body: { ok: false, code: 'down' } }, head: /^HTTP\/1\.1 503 / },
        { why: 'redirect', order: { redirect: '/elsewhere' }, head: /^HTTP\/1\.1 302 [^]*location: \/elsewhere/i },
        { why: 'wrong accept', order: { rawResponse: 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n' },
            head: /Sec-WebSocket-Accept: AAAA/ },
        { why: 'drop', order: { drop: true }, head: /^$/ },
    ];
    for (const c of cases) {
        await s.request('POST', '/__control/script', { json: { method: 'GET', path: '/api/v1/events', ...c.order } });
        const { head } = await rawUpgrade('secret-1');
        assert.match(head, c.head, c.why);
    }
    assert.equal((await s.request('GET', '/__control/events/clients')).body.clients.length, 0);
});

test('revoking a device closes its open event connections and no other', async () => {
    const { signUp } = require('../test-support/account_fixtures');
    const store = require('../lib/account_store');
    const alice = await signUp(s, 'alice');
    const mine = await connect(alice.secret);
    const other = await connect('secret-1');
    const [device] = store.activeDevices(s.server, alice.id);
    const revoked = await alice.call('DELETE', `/api/v1/devices/${device.id}`);
    assert.equal(revoked.body.ok, true);
    await mine.next(99);
    assert.deepEqual(mine.closed, { code: 1008 });
    assert.equal(other.closed, null);
    assert.deepEqual(await connect(alice.secret), { refused: 401 });
    other.ws.close();
});
