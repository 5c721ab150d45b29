'use strict';
// The route module contract: templates and parameters, JSON bodies, refusals, accounts and the
// shared state with its reset hooks.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { inProcess } = require('../test-support/helpers');
const { StandInServer } = require('../lib/stand_in');

let s;
let resets = 0;
const echoRoute = async (req) => ({ status: 200, body: { params: req.params, path: req.path, rawPath: req.rawPath, body: req.body ?? null } });

test.before(async () => {
    s = await inProcess([(server) => {
        server.route('POST', '/api/v1/users/{userId}/avatars/{avatarId}', echoRoute);
        server.route('GET', '/api/v1/users/{userId}', echoRoute);
        server.route('PUT', '/api/v1/raw-upload/{uploadId}', async (req) => ({
            status: 201, headers: { 'content-type': 'image/jpeg' }, raw: req.rawBody,
        }), { rawBody: true });
        server.route('GET', '/api/v1/me', async (req) => {
            const account = server.requireAccount(req);
            return { status: 200, body: { id: account.id } };
        });
        server.route('POST', '/api/v1/refuse', async () => {
            throw server.error(403, 'pinLocked', { errors: { pinLocked: true } });
        });
        server.route('GET', '/api/v1/broken', async () => {
            throw new Error('handler bug');
        });
        server.route('POST', '/api/v1/counter', async () => {
            server.state.count = (server.state.count || 0) + 1;
            return { status: 200, body: { count: server.state.count } };
        });
        server.onReset(() => {
            ++resets;
        });
    }]);
});
test.after(() => s.stop());
test.beforeEach(() => s.request('POST', '/__control/reset'));

test('path parameters match one segment each and arrive decoded', async () => {
    const cases = [
        { why: 'plain ids', method: 'POST', url: '/api/v1/users/u1/avatars/a2', status: 200, params: { userId: 'u1', avatarId: 'a2' } },
        { why: 'encoded slash and space', method: 'GET', url: '/api/v1/users/a%2Fb%20c', status: 200, params: { userId: 'a/b c' } },
        { why: 'encoded "?" and "#"', method: 'GET', url: '/api/v1/users/%3F%23', status: 200, params: { userId: '?#' } },
        { why: 'two segments for one parameter', method: 'GET', url: '/api/v1/users/a/b', status: 404 },
        { why: 'empty parameter', method: 'GET', url: '/api/v1/users/', status: 404 },
        { why: 'trailing slash', method: 'POST', url: '/api/v1/users/u1/avatars/a2/', status: 404 },
        { why: 'wrong method', method: 'DELETE', url: '/api/v1/users/u1', status: 404 },
        { why: 'malformed escape', method: 'GET', url: '/api/v1/users/%E0%A4', status: 400, code: 'invalidPath' },
    ];
    for (const c of cases) {
        const a = await s.request(c.method, c.url, c.method === 'POST' ? { json: {} } : {});
        assert.equal(a.status, c.status, c.why);
        if (c.params)
            assert.deepEqual(a.body.params, c.params, c.why);
        if (c.status === 404)
            assert.deepEqual(a.body, { ok: false, code: 'notFound' }, c.why);
        if (c.code)
            assert.equal(a.body.code, c.code, c.why);
    }
    const withQuery = await s.request('GET', '/api/v1/users/u%31?cursor=abc');
    assert.deepEqual([withQuery.body.rawPath, withQuery.body.path, withQuery.body.params.userId],
        ['/api/v1/users/u%31', '/api/v1/users/u1', 'u1']);
});

test('JSON bodies are parsed, and a broken one is refused before the handler', async () => {
    const ok = await s.request('POST', '/api/v1/users/u/avatars/a', { json: { a: [1, 'ж'] } });
    assert.deepEqual(ok.body.body, { a: [1, 'ж'] });
    const cases = [
        { why: 'declared JSON', headers: { 'content-type': 'application/json; charset=utf-8' } },
        { why: 'no content type', headers: {} },
    ];
    for (const c of cases) {
        const bad = await s.request('POST', '/api/v1/users/u/avatars/a', { raw: '{"a":', headers: c.headers });
        assert.deepEqual([bad.status, bad.body], [400, { ok: false, code: 'invalidJson' }], c.why);
    }
    const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0x00]);
    const raw = await s.request('PUT', '/api/v1/raw-upload/p', { raw: jpeg, headers: { 'content-type': 'application/json' } });
    assert.equal(raw.status, 201, 'a rawBody route takes bytes even when they are not JSON');
    assert.equal(raw.headers['content-type'], 'image/jpeg');
});

test('refusals, handler faults and authentication give their answers', async () => {
    const refused = await s.request('POST', '/api/v1/refuse', { json: {} });
    assert.deepEqual([refused.status, refused.body], [403, { ok: false, code: 'pinLocked', errors: { pinLocked: true } }]);
    const broken = await s.request('GET', '/api/v1/broken');
    assert.deepEqual([broken.status, broken.body], [500, { ok: false, code: 'internal' }]);

    await s.request('POST', '/__control/accounts', { json: { id: 'acc-1', deviceSecret: 's1', devices: [{ id: 'd2', deviceSecret: 's2' }] } });
    const cases = [
        { why: 'main device', auth: 'Bearer s1', status: 200 },
        { why: 'linked device', auth: 'Bearer s2', status: 200 },
        { why: 'unknown secret', auth: 'Bearer s3', status: 401 },
        { why: 'wrong scheme', auth: 'Basic s1', status: 401 },
        { why: 'empty secret', auth: 'Bearer ', status: 401 },
        { why: 'no header', auth: undefined, status: 401 },
    ];
    for (const c of cases) {
        const a = await s.request('GET', '/api/v1/me', { headers: c.auth ? { authorization: c.auth } : {} });
        assert.equal(a.status, c.status, c.why);
        assert.deepEqual(a.body, c.status === 200 ? { id: 'acc-1' } : { ok: false, code: 'unauthorized' }, c.why);
    }
});

test('reset empties the shared state in place, forgets accounts and runs the hooks', async () => {
    const state = s.server.state;
    await s.request('POST', '/api/v1/counter', { json: {} });
    assert.equal((await s.request('POST', '/api/v1/counter', { json: {} })).body.count, 2);
    await s.request('POST', '/__control/accounts', { json: { id: 'acc-1', deviceSecret: 's1' } });
    const before = resets;
    await s.request('POST', '/__control/reset');
    assert.equal(resets, before + 1);
    assert.equal(s.server.state, state, 'modules may keep a reference to server.state');
    assert.equal((await s.request('POST', '/api/v1/counter', { json: {} })).body.count, 1);
    assert.equal((await s.request('GET', '/api/v1/me', { headers: { authorization: 'Bearer s1' } })).status, 401);
});

test('a route registered twice is refused at start', () => {
    const server = new StandInServer();
    server.route('GET', '/api/v1/x/{id}', echoRoute);
    assert.throws(() => server.route('get', '/api/v1/x/{id}', echoRoute), /registered twice/);
});

test('every shipped route module loads under the contract', () => {
    const dir = path.join(__dirname, '..', 'routes');
    const server = new StandInServer();
    for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.js')))
        require(path.join(dir, file))(server);
    assert.ok(server.routes.some((r) => r.method === 'GET' && r.template === '/api/v1/health'));
    assert.ok(server.routes.every((r) => !r.template.startsWith('/__control')), 'no module claims the control prefix');
});
