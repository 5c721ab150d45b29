'use strict';
// Devices routes: the device list, renaming, revocation and what a revoked secret meets, and
// device links in both directions with their refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { bearer, signUp, user, recordEvents } = require('../test-support/account_fixtures');
const store = require('../lib/account_store');

const kLinkFlags = ['invalidLink', 'notFound', 'invalidState', 'expired', 'limitReached', 'secretTaken',
    'protectionRequired'];

let s;
let frames;
test.before(async () => {
    s = await inProcess([(server) => {
        // Another area's route, to see that its authentication follows linking and revocation.
        server.route('GET', '/api/v1/other-area', async (req) => ({ status: 200, body: { id: server.requireAccount(req).id } }));
    }]);
    frames = recordEvents(s.server);
});
test.after(() => s.stop());
test.beforeEach(() => {
    s.server.reset();
    store.setPinGuard(s.server, null);
    frames.length = 0;
});

function key() {
    return crypto.randomBytes(32).toString('base64');
}

function flagsOf(body) {
    return Object.entries(body.errors || {}).filter(([, v]) => v).map(([k]) => k);
}

// A new device's credential: the secret and the digest of its raw bytes.
function identity() {
    const raw = crypto.randomBytes(32);
    return { secret: raw.toString('base64'), hash: crypto.createHash('sha256').update(raw).digest('base64') };
}

async function post(path, json, headers = {}) {
    return s.request('POST', path, { headers, json });
}

// Runs a link from an existing device that shows the code up to the approval; returns its parts.
async function joinedLink(owner) {
    const created = await post('/api/v1/links', { direction: 'existingShowsQr', publicKey: key() }, owner.headers);
    const linkId = created.body.link.id;
    const joined = await post(`/api/v1/links/${linkId}/join`, { publicKey: key(), deviceName: 'Второй Mac', platform: 'macos' });
    return { linkId, created, joined, pollSecret: joined.body.pollSecret };
}

test('the device list marks the caller, records its version and follows renames', async () => {
    const alice = await signUp(s, 'alice', { deviceName: undefined, platform: undefined });
    const list = await alice.call('GET', '/api/v1/devices', undefined, { 'x-app-version': '1.4.2' });
    assert.deepEqual(Object.keys(list.body), ['devices', 'ok']);
    const [device] = list.body.devices;
    assert.deepEqual(Object.keys(device), ['id', 'name', 'platform', 'appVersion', 'createdAt', 'lastSeenAt', 'current']);
    assert.deepEqual([device.name, device.platform, device.appVersion, device.current], ['localhost', 'unknown', '1.4.2', true]);

    const renamed = await alice.call('PUT', '/api/v1/devices/current', { name: 'Рабочий Mac', platform: 'macos' });
    assert.deepEqual(Object.keys(renamed.body), ['device', 'ok']);
    assert.deepEqual([renamed.body.device.id, renamed.body.device.name, renamed.body.device.platform], [device.id, 'Рабочий Mac', 'macos']);
    for (const body of [{ name: '', platform: 'macos' }, { name: 'Mac', platform: 'beos' }, { name: ' Mac', platform: 'macos' }, { name: 'Mac' }])
        assert.deepEqual((await alice.call('PUT', '/api/v1/devices/current', body)).body,
            { errors: { invalidDevice: true, notFound: false }, ok: false }, JSON.stringify(body));

    const until = new Date(Date.now() + 60000).toISOString();
    assert.equal(store.setDevicePinLock(s.server, device.id, until), true);
    assert.equal((await alice.call('GET', '/api/v1/devices')).body.devices[0].pinLockedUntil, until);
});

test('a revoked device meets 401 deviceRevoked everywhere; its account goes on', async () => {
    const alice = await signUp(s, 'alice');
    const { linkId, pollSecret } = await joinedLink(alice);
    await post(`/api/v1/links/${linkId}/approve`, { payload: key() }, alice.headers);
    const second = identity();
    await post(`/api/v1/links/${linkId}/complete`, { secretHash: second.hash, deviceName: 'Второй Mac', platform: 'macos' },
        { 'x-link-secret': pollSecret });
    const other = user(s, { id: alice.id, nickname: 'alice', secret: second.secret });

    const devices = (await other.call('GET', '/api/v1/devices')).body.devices;
    const first = devices.find((d) => !d.current);
    const revoked = await other.call('DELETE', `/api/v1/devices/${first.id}`);
    assert.deepEqual(Object.keys(revoked.body), ['device', 'ok']);
    assert.deepEqual([revoked.body.device.id, revoked.body.device.current], [first.id, false]);

    const revokedAnswer = [401, 'deviceRevoked'];
    for (const [method, path] of [['GET', '/api/v1/profile'], ['GET', '/api/v1/devices'], ['GET', '/api/v1/other-area'],
        ['POST', '/api/v1/links'], ['GET', `/api/v1/links/${linkId}`]]) {
        const a = await alice.call(method, path, method === 'POST' ? { direction: 'existingShowsQr', publicKey: key() } : undefined);
        assert.deepEqual([a.status, a.body.code], revokedAnswer, `${method} ${path}`);
    }
    assert.equal(s.server.authenticate({ headers: alice.headers }), null);
    assert.equal((await other.call('GET', '/api/v1/other-area')).body.id, alice.id, 'the linked device still works');
    assert.deepEqual((await other.call('GET', '/api/v1/devices')).body.devices.map((d) => d.current), [true]);

    const cases = [
        { why: 'already revoked', id: first.id, flags: ['notFound'] },
        { why: 'unknown', id: crypto.randomUUID(), flags: ['notFound'] },
        { why: 'malformed', id: 'first', flags: ['invalidDevice'] },
    ];
    for (const c of cases)
        assert.deepEqual(flagsOf((await other.call('DELETE', `/api/v1/devices/${c.id}`)).body), c.flags, c.why);
    const self = await other.call('DELETE', `/api/v1/devices/${devices.find((d) => d.current).id}`);
    assert.equal(self.body.ok, true, 'a device may revoke itself');
    assert.equal((await other.call('GET', '/api/v1/devices')).body.code, 'deviceRevoked');
});

test('an account added through the control route gets a profile and devices when first seen', async () => {
    const id = crypto.randomUUID();
    const deviceId = crypto.randomUUID();
    await post('/__control/accounts', { id, deviceSecret: 'first-secret', deviceId, nickname: 'added',
        devices: [{ deviceSecret: 'second-secret' }] });
    const profile = await s.request('GET', '/api/v1/profile', { headers: bearer('first-secret') });
    assert.deepEqual([profile.body.profile.id, profile.body.profile.nickname], [id, 'added']);
    await s.request('GET', '/api/v1/profile', { headers: bearer('second-secret') });
    const devices = (await s.request('GET', '/api/v1/devices', { headers: bearer('first-secret') })).body.devices;
    assert.deepEqual(devices.map((d) => [d.id === deviceId, d.current]), [[true, true], [false, false]]);
    assert.equal(s.server.accounts.get(id).devices[0].id, devices[1].id, 'the new id is written back');
});

test('a link shown by an existing device: join, approve, complete, and the new secret works', async () => {
    const alice = await signUp(s, 'alice');
    const existingKey = key();
    const created = await post('/api/v1/links', { direction: 'existingShowsQr', publicKey: existingKey }, alice.headers);
    assert.deepEqual(Object.keys(created.body), ['link', 'ok'], 'no poll secret for the existing device');
    const view = created.body.link;
    assert.deepEqual(Object.keys(view), ['id', 'direction', 'state', 'newPublicKey', 'existingPublicKey', 'newDeviceName',
        'newPlatform', 'payload', 'expiresAt']);
    assert.deepEqual([view.state, view.existingPublicKey, view.newPublicKey, view.payload], ['waiting', existingKey, null, null]);

    const newKey = key();
    const joined = await post(`/api/v1/links/${view.id}/join`, { publicKey: newKey, deviceName: 'Второй Mac', platform: 'macos' });
    assert.deepEqual(Object.keys(joined.body), ['link', 'pollSecret', 'ok']);
    const pollSecret = joined.body.pollSecret;
    assert.deepEqual([joined.body.link.state, joined.body.link.newPublicKey, joined.body.link.newDeviceName], ['joined', newKey, 'Второй Mac']);
    assert.equal((await s.request('GET', `/api/v1/links/${view.id}`, { headers: alice.headers })).body.link.state, 'joined');
    assert.equal((await s.request('GET', `/api/v1/links/${view.id}`, { headers: { 'x-link-secret': pollSecret } })).body.link.state, 'joined');

    const payload = crypto.randomBytes(300).toString('base64');
    const approved = await post(`/api/v1/links/${view.id}/approve`, { payload }, alice.headers);
    assert.deepEqual([approved.body.link.state, approved.body.link.payload], ['approved', payload]);
    assert.equal((await post(`/api/v1/links/${view.id}/approve`, { payload }, alice.headers)).body.ok, true, 'approval repeated');

    const second = identity();
    const completion = { secretHash: second.hash, deviceName: 'Второй Mac', platform: 'macos', pinProtocolVersion: 1 };
    const completed = await post(`/api/v1/links/${view.id}/complete`, completion, { 'x-link-secret': pollSecret });
    assert.equal(completed.body.link.state, 'completed');
    assert.deepEqual(frames.map((f) => [f.accountId, f.frame.type]), [[alice.id, 'device.connected']]);
    const repeated = await post(`/api/v1/links/${view.id}/complete`, completion, { 'x-link-secret': pollSecret });
    assert.deepEqual(repeated.body, completed.body, 'an interrupted finish may be repeated');
    assert.equal((await s.request('GET', `/api/v1/links/${view.id}`, { headers: alice.headers })).body.link.state, 'completed');

    const newDevice = user(s, { id: alice.id, nickname: 'alice', secret: second.secret });
    const profile = await newDevice.call('GET', '/api/v1/profile');
    assert.equal(profile.body.profile.id, alice.id);
    const devices = (await newDevice.call('GET', '/api/v1/devices')).body.devices;
    assert.deepEqual(devices.map((d) => [d.name, d.current]), [['Mac', false], ['Второй Mac', true]]);
    assert.equal((await newDevice.call('GET', '/api/v1/other-area')).body.id, alice.id);
    // Other areas that read the account record find the same device ids.
    const record = s.server.accounts.get(alice.id);
    assert.equal(record.deviceId, devices[0].id);
    assert.deepEqual(record.devices, [{ id: devices[1].id, deviceSecret: second.secret }]);
});

test('a link shown by the new device is claimed by an existing device', async () => {
    const alice = await signUp(s, 'alice');
    const created = await post('/api/v1/links', { direction: 'newShowsQr', publicKey: key(), deviceName: 'Mac', platform: 'macos' });
    assert.deepEqual(Object.keys(created.body), ['link', 'pollSecret', 'ok']);
    const linkId = created.body.link.id;
    const poll = { 'x-link-secret': created.body.pollSecret };
    assert.equal((await s.request('GET', `/api/v1/links/${linkId}`, { headers: poll })).body.link.existingPublicKey, null);
    assert.deepEqual(flagsOf((await post(`/api/v1/links/${linkId}/approve`, { payload: key() }, alice.headers)).body), ['notFound'],
        'not the account\'s link before the claim');

    const existingKey = key();
    const claimed = await post(`/api/v1/links/${linkId}/claim`, { publicKey: existingKey }, alice.headers);
    assert.deepEqual([claimed.body.link.state, claimed.body.link.existingPublicKey], ['joined', existingKey]);
    assert.equal((await s.request('GET', `/api/v1/links/${linkId}`, { headers: poll })).body.link.existingPublicKey, existingKey);
    assert.equal((await post(`/api/v1/links/${linkId}/approve`, { payload: key() }, alice.headers)).body.link.state, 'approved');
    const done = await post(`/api/v1/links/${linkId}/complete`, { secretHash: identity().hash, deviceName: 'Mac', platform: 'macos' }, poll);
    assert.equal(done.body.link.state, 'completed');
});

test('link refusals', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const pending = await joinedLink(alice);
    const poll = { 'x-link-secret': pending.pollSecret };
    const cases = [
        { why: 'create without a direction', path: '/api/v1/links', json: { publicKey: key() }, headers: alice.headers, flag: 'invalidLink' },
        { why: 'create with a short key', path: '/api/v1/links', json: { direction: 'newShowsQr', publicKey: key().slice(4), deviceName: 'Mac', platform: 'macos' }, flag: 'invalidLink' },
        { why: 'new device without a name', path: '/api/v1/links', json: { direction: 'newShowsQr', publicKey: key(), platform: 'macos' }, flag: 'invalidLink' },
        { why: 'join an unknown link', path: `/api/v1/links/${crypto.randomUUID()}/join`, json: { publicKey: key(), deviceName: 'Mac', platform: 'macos' }, flag: 'notFound' },
        { why: 'join twice', path: `/api/v1/links/${pending.linkId}/join`, json: { publicKey: key(), deviceName: 'Mac', platform: 'macos' }, flag: 'invalidState' },
        { why: 'approve another account\'s link', path: `/api/v1/links/${pending.linkId}/approve`, json: { payload: key() }, headers: bob.headers, flag: 'notFound' },
        { why: 'approve without a payload', path: `/api/v1/links/${pending.linkId}/approve`, json: {}, headers: alice.headers, flag: 'invalidLink' },
        { why: 'complete before approval', path: `/api/v1/links/${pending.linkId}/complete`, json: { secretHash: identity().hash, deviceName: 'Mac', platform: 'macos' }, headers: poll, flag: 'invalidState' },
        { why: 'complete with a wrong poll secret', path: `/api/v1/links/${pending.linkId}/complete`, json: { secretHash: identity().hash, deviceName: 'Mac', platform: 'macos' }, headers: { 'x-link-secret': 'x' }, flag: 'notFound' },
        { why: 'complete with PIN protocol 2', path: `/api/v1/links/${pending.linkId}/complete`, json: { secretHash: identity().hash, deviceName: 'Mac', platform: 'macos', pinProtocolVersion: 2 }, headers: poll, flag: 'invalidLink' },
    ];
    for (const c of cases) {
        const a = await post(c.path, c.json, c.headers);
        assert.equal(a.status, 200, c.why);
        assert.deepEqual(Object.keys(a.body), ['errors', 'ok'], c.why);
        assert.deepEqual(Object.keys(a.body.errors), kLinkFlags, c.why);
        assert.deepEqual(flagsOf(a.body), [c.flag], c.why);
    }
    const anonymous = await post('/api/v1/links', { direction: 'existingShowsQr', publicKey: key() });
    assert.deepEqual([anonymous.status, anonymous.body.code], [401, 'unauthorized']);
    for (const headers of [{}, bob.headers, { 'x-link-secret': 'guess' }])
        assert.deepEqual(flagsOf((await s.request('GET', `/api/v1/links/${pending.linkId}`, { headers })).body), ['notFound']);

    store.setPinGuard(s.server, (req, accountId, purpose) => purpose === 'linkApproval' && req.headers['x-pin-grant'] === 'grant');
    assert.deepEqual(flagsOf((await post(`/api/v1/links/${pending.linkId}/approve`, { payload: key() }, alice.headers)).body), ['protectionRequired']);
    assert.equal((await post(`/api/v1/links/${pending.linkId}/approve`, { payload: key() }, { ...alice.headers, 'x-pin-grant': 'grant' })).body.ok, true);

    const taken = identity();
    const completion = (hash) => ({ secretHash: hash, deviceName: 'Mac', platform: 'macos' });
    await post(`/api/v1/links/${pending.linkId}/complete`, completion(taken.hash), poll);
    const another = await joinedLink(alice);
    await post(`/api/v1/links/${another.linkId}/approve`, { payload: key() }, { ...alice.headers, 'x-pin-grant': 'grant' });
    const dup = await post(`/api/v1/links/${another.linkId}/complete`, completion(taken.hash), { 'x-link-secret': another.pollSecret });
    assert.deepEqual(flagsOf(dup.body), ['secretTaken']);
    const cancelDone = await s.request('DELETE', `/api/v1/links/${pending.linkId}`, { headers: alice.headers });
    assert.deepEqual(flagsOf(cancelDone.body), ['invalidState'], 'a completed link cannot be cancelled');
});

test('cancelling, expiry and the five-device limit', async () => {
    const alice = await signUp(s, 'alice');
    const byNew = await joinedLink(alice);
    const cancelled = await s.request('DELETE', `/api/v1/links/${byNew.linkId}`, { headers: { 'x-link-secret': byNew.pollSecret } });
    assert.equal(cancelled.body.link.state, 'cancelled');
    assert.equal((await s.request('DELETE', `/api/v1/links/${byNew.linkId}`, { headers: alice.headers })).body.ok, true, 'cancelling twice');
    assert.deepEqual(flagsOf((await post(`/api/v1/links/${byNew.linkId}/approve`, { payload: key() }, alice.headers)).body), ['invalidState']);

    const lapsing = await joinedLink(alice);
    store.area(s.server).links[lapsing.linkId].expiresAt = new Date(Date.now() - 1).toISOString();
    assert.deepEqual(flagsOf((await s.request('GET', `/api/v1/links/${lapsing.linkId}`, { headers: alice.headers })).body), ['expired']);
    assert.deepEqual(flagsOf((await post(`/api/v1/links/${lapsing.linkId}/approve`, { payload: key() }, alice.headers)).body), ['expired']);

    for (let i = 0; i < 4; ++i) {
        const l = await joinedLink(alice);
        await post(`/api/v1/links/${l.linkId}/approve`, { payload: key() }, alice.headers);
        const done = await post(`/api/v1/links/${l.linkId}/complete`, { secretHash: identity().hash, deviceName: `Mac ${i}`, platform: 'macos' },
            { 'x-link-secret': l.pollSecret });
        assert.equal(done.body.ok, true);
    }
    assert.equal((await alice.call('GET', '/api/v1/devices')).body.devices.length, 5);
    const sixth = await post('/api/v1/links', { direction: 'existingShowsQr', publicKey: key() }, alice.headers);
    assert.deepEqual(flagsOf(sixth.body), ['limitReached']);
    const shown = await post('/api/v1/links', { direction: 'newShowsQr', publicKey: key(), deviceName: 'Mac', platform: 'macos' });
    const claim = await post(`/api/v1/links/${shown.body.link.id}/claim`, { publicKey: key() }, alice.headers);
    assert.deepEqual(flagsOf(claim.body), ['limitReached']);
});
