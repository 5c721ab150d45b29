'use strict';
// Scripted answers, the request log and reset, against an in-process server.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const { inProcess } = require('../test-support/helpers');

let s;
test.before(async () => {
    s = await inProcess();
});
test.after(() => s.stop());
test.beforeEach(async () => {
    assert.equal((await s.request('POST', '/__control/reset')).status, 200);
});

const script = async (order) => {
    const answer = await s.request('POST', '/__control/script', { json: order });
    assert.equal(answer.status, 200, answer.text);
};

test('a script answers exactly its number of fitting requests, then the route answers', async () => {
    await script({ method: 'GET', path: '/api/v1/health', times: 2, status: 503,
        body: { ok: false, code: 'down' }, headers: { 'retry-after': '1' } });
    const seen = [];
    for (let i = 0; i < 3; ++i) {
        const a = await s.request('GET', '/api/v1/health');
        seen.push([a.status, a.body.code || a.body.status]);
    }
    assert.deepEqual(seen, [[503, 'down'], [503, 'down'], [200, 'ok']]);
    const log = (await s.request('GET', '/__control/log')).body.entries;
    assert.deepEqual(log.map((e) => [e.seq, e.status, e.scripted === true]),
        [[1, 503, true], [2, 503, true], [3, 200, false]]);
    assert.deepEqual((await s.request('GET', '/__control/script')).body.scripts, []);
});

test('a script fits only its method and path pattern, and scripts are used in order', async () => {
    await script([
        { method: 'POST', path: '/__control/echo/{id}', status: 409, body: { code: 'first' } },
        { path: '/__control/echo/*', status: 410, body: { code: 'second' } },
    ]);
    const get = await s.request('GET', '/__control/echo/a');
    assert.deepEqual([get.status, get.body.code], [410, 'second'], 'the POST script does not fit a GET');
    const deeper = await s.request('POST', '/__control/echo/a/b');
    assert.equal(deeper.status, 200, '{id} is one segment; the wildcard script is used up');
    const post = await s.request('POST', '/__control/echo/a%2Fb', { json: {} });
    assert.deepEqual([post.status, post.body.code], [409, 'first'], 'an encoded "/" stays in its segment');
});

test('malformed, truncated, dropped, redirected and raw answers reach the client as such', async () => {
    const cases = [
        { why: 'malformed body', order: { status: 200, raw: '{"ok": tru' },
            expect: (a) => assert.deepEqual([a.status, a.text, a.body], [200, '{"ok": tru', undefined]) },
        { why: 'truncated body', order: { status: 200, body: { ok: true, pad: 'x'.repeat(100) }, truncateAt: 10 },
            expect: (a) => assert.deepEqual([a.error, a.text], ['aborted', '{"ok":true']) },
        { why: 'dropped connection', order: { drop: true },
            expect: (a) => assert.equal(a.error, 'ECONNRESET') },
        { why: 'redirect', order: { redirect: 'https://127.0.0.1:1/elsewhere', status: 307 },
            expect: (a) => assert.deepEqual([a.status, a.headers.location], [307, 'https://127.0.0.1:1/elsewhere']) },
        { why: 'raw response', order: { rawResponse: 'HTTP/1.1 299 Odd\r\nContent-Length: 2\r\nX-Odd: 1\r\n\r\nhi' },
            expect: (a) => assert.deepEqual([a.status, a.headers['x-odd'], a.text], [299, '1', 'hi']) },
        { why: 'binary body', order: { status: 201, rawBase64: Buffer.from([0xff, 0x00]).toString('base64'),
            headers: { 'content-type': 'application/octet-stream' } },
        expect: (a) => assert.deepEqual([a.status, a.headers['content-type']], [201, 'application/octet-stream']) },
    ];
    for (const c of cases) {
        await script({ method: 'GET', path: '/api/v1/health', ...c.order });
        const answer = await s.request('GET', '/api/v1/health');
        try {
            c.expect(answer);
        } catch (err) {
            err.message = `${c.why}: ${err.message}`;
            throw err;
        }
    }
    const log = (await s.request('GET', '/__control/log')).body.entries;
    assert.equal(log.length, cases.length);
    assert.ok(log.every((e) => e.scripted));
    assert.equal(log[1].truncated, true);
    assert.equal(log[2].dropped, true);
});

test('a streamed answer arrives in chunks and stops when the client leaves', async () => {
    await script({ method: 'GET', path: '/api/v1/health', stream: { bytes: 200000, chunkBytes: 65536 } });
    const whole = await s.request('GET', '/api/v1/health');
    assert.deepEqual([whole.status, whole.headers['transfer-encoding'], whole.text.length],
        [200, 'chunked', 200000]);

    // A claimed length far beyond what comes, and a trickle the client walks away from.
    await script({ method: 'GET', path: '/api/v1/health',
        stream: { bytes: 1000000, chunkBytes: 10, intervalMs: 20, contentLength: 1e12 } });
    const ca = fs.readFileSync(s.caPath);
    const seen = await new Promise((resolve) => {
        const req = https.get(new URL('/api/v1/health', s.origin), { ca }, (res) => {
            res.once('data', () => {
                resolve(res.headers['content-length']);
                req.destroy();
            });
        });
        req.on('error', () => {});
    });
    assert.equal(seen, '1000000000000');
    let entry;
    for (let i = 0; i < 50; ++i) { // the server notices the client left within a chunk's wait
        await new Promise((resolve) => setTimeout(resolve, 20));
        entry = (await s.request('GET', '/__control/log')).body.entries[1];
        const before = entry.streamed;
        await new Promise((resolve) => setTimeout(resolve, 60));
        if ((await s.request('GET', '/__control/log')).body.entries[1].streamed === before)
            break;
    }
    assert.ok(entry.streamed < 1000, `stopped after ${entry.streamed} bytes`);
});

test('a lost answer lets the route run and drops only its answer', async () => {
    await script({ method: 'GET', path: '/api/v1/health', dropAnswer: true });
    const lost = await s.request('GET', '/api/v1/health');
    assert.equal(lost.error, 'ECONNRESET');
    const next = await s.request('GET', '/api/v1/health');
    assert.deepEqual([next.status, next.body.status], [200, 'ok'], 'used up after one request');
    const log = (await s.request('GET', '/__control/log')).body.entries;
    assert.equal(log[0].dropped, true);
    assert.equal(log[0].scripted, true);
});

test('a delay alone holds the request and then lets the route answer', async () => {
    await script({ path: '/api/v1/health', delayMs: 250 });
    const started = Date.now();
    const answer = await s.request('GET', '/api/v1/health');
    assert.ok(Date.now() - started >= 240, 'waited');
    assert.deepEqual([answer.status, answer.body.status], [200, 'ok']);
});

test('bad scripts are refused and leave nothing behind', async () => {
    const bad = [
        { why: 'no path', order: { status: 500 } },
        { why: 'two answers', order: { path: '/x', body: {}, drop: true } },
        { why: 'zero times', order: { path: '/x', times: 0, status: 500 } },
        { why: 'status out of range', order: { path: '/x', status: 99 } },
        { why: 'path not absolute', order: { path: 'x', status: 500 } },
    ];
    for (const c of bad) {
        const answer = await s.request('POST', '/__control/script', { json: c.order });
        assert.deepEqual([answer.status, answer.body.code], [400, 'badControl'], c.why);
    }
    const broken = await s.request('POST', '/__control/script', { raw: '{', headers: { 'content-type': 'application/json' } });
    assert.deepEqual([broken.status, broken.body.code], [400, 'invalidJson']);
    assert.deepEqual((await s.request('GET', '/__control/script')).body.scripts, []);
});

test('the log keeps the request as sent and reset forgets it with the scripts', async () => {
    await s.request('POST', '/__control/echo/x%20y?a=1&b=%C3%A9&a=2', {
        headers: { 'X-Pin-Grant': 'g' }, json: { nickname: 'ёж' } });
    await s.request('PUT', '/__control/echo', { raw: 'plain text', headers: { 'content-type': 'text/plain' } });
    await s.request('PUT', '/__control/echo', { raw: Buffer.from([0xff, 0xfe]), headers: { 'content-type': 'image/jpeg' } });
    await s.request('GET', '/__control/log'); // control reads are not logged
    const [json, text, binary] = (await s.request('GET', '/__control/log')).body.entries;
    assert.equal(json.method, 'POST');
    assert.equal(json.path, '/__control/echo/x y');
    assert.equal(json.rawPath, '/__control/echo/x%20y');
    assert.deepEqual(json.query, { a: '1', b: 'é' });
    assert.equal(json.headers['x-pin-grant'], 'g');
    assert.deepEqual(json.body, { nickname: 'ёж' });
    assert.deepEqual([text.body, text.text], [null, 'plain text']);
    assert.deepEqual([binary.text, binary.bodyBase64], [null, '//4=']);

    const filtered = (await s.request('GET', `/__control/log?method=put&path=${encodeURIComponent('/__control/echo')}`)).body.entries;
    assert.equal(filtered.length, 2);

    await script({ path: '/api/v1/health', status: 500 });
    await s.request('POST', '/__control/reset');
    assert.deepEqual((await s.request('GET', '/__control/log')).body.entries, []);
    assert.equal((await s.request('GET', '/api/v1/health')).status, 200, 'script forgotten');
});

test('log/wait answers as soon as the awaited request arrives, and at the limit otherwise', async () => {
    const waiting = s.request('GET', `/__control/log/wait?path=${encodeURIComponent('/api/v1/health')}&count=2&timeoutMs=5000`);
    const started = Date.now();
    setTimeout(() => s.request('GET', '/api/v1/health'), 50);
    setTimeout(() => s.request('GET', '/api/v1/health'), 100);
    const answer = await waiting;
    assert.equal(answer.body.ok, true);
    assert.equal(answer.body.entries.length, 2);
    assert.ok(Date.now() - started < 2000);

    const short = await s.request('GET', '/__control/log/wait?path=/nothing&timeoutMs=100');
    assert.deepEqual([short.status, short.body.ok, short.body.entries], [200, false, []]);
});

test('the full state writes out what maps and sets hold', async () => {
    await s.request('GET', '/api/v1/health');
    s.server.state.probe = { byId: new Map([['a', { n: 1 }]]), seen: new Set(['x']) };
    const full = await s.request('GET', '/__control/state/full');
    assert.equal(full.status, 200);
    assert.deepEqual(full.body.state.probe, { byId: { a: { n: 1 } }, seen: ['x'] });
    assert.deepEqual((await s.request('GET', '/__control/state')).body.state.probe, { byId: {}, seen: {} });
});
