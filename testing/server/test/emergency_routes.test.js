'use strict';
// The emergency routes: PIN authority, device keys and identities, settings revisions, the
// shared store's versions and key generation, pre-key pools with their limits, readiness, the
// preparation of a PIN attempt, the material limits of a finish, and the inbox's pages.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { signUp, recordEvents } = require('../test-support/account_fixtures');
const store = require('../lib/account_store');
const pins = require('../lib/pin_state');
const emergency = require('../lib/emergency_store');

const b64 = (n, first) => {
    const bytes = crypto.randomBytes(n);
    if (first !== undefined) bytes[0] = first;
    return bytes.toString('base64');
};
const KEY_FLAGS = ['invalidKey', 'authorityRequired', 'keyConflict', 'keyUnavailable', 'contactUnavailable', 'attemptUnavailable', 'revisionConflict', 'limitReached'];
const flagsOf = (names, flag) => Object.fromEntries(names.map((n) => [n, n === flag]));
const trueFlags = (errors) => Object.keys(errors ?? {}).filter((k) => errors[k] === true).join();

let s;
test.before(async () => {
    s = await inProcess();
});
test.after(() => s.stop());

// A user whose device is in unprotected mode, so its PIN-gated calls need no grant.
async function unprotectedUser(nickname) {
    const u = await signUp(s, nickname);
    const { ticket } = (await u.call('POST', '/api/v2/pin/configuration', { expectedRevision: 0, target: 'unprotected', purpose: 'setup' })).body;
    const removal = { expectedRevision: 0, registrationId: ticket.registrationId, capability: ticket.capability };
    const removed = await u.call('DELETE', '/api/v2/pin', removal, { 'content-length': Buffer.byteLength(JSON.stringify(removal)) });
    assert.equal(removed.body.ok, true);
    u.deviceId = store.devices(s.server, u.id)[0].id;
    return u;
}

function certificate(u, serial = 1) {
    return { deviceId: u.deviceId, serial, rootVersion: 1, publicKey: b64(32), certificate: b64(200), rootSignature: b64(64) };
}

function identity(u, recipientKeyVersion = 1, rootPublicKey = b64(32)) {
    return { accountId: u.id, rootVersion: 1, rootPublicKey, recipientKeyVersion, recipientIdentity: b64(33, 5), declaration: b64(300), signature: b64(64) };
}

function bundle(overrides = {}) {
    return {
        registrationId: 7, identityKey: b64(33, 5), preKey: b64(33, 5), signedPreKey: b64(33, 5),
        signedPreKeySignature: b64(64), kyberPreKey: b64(1569), kyberPreKeySignature: b64(64), ...overrides,
    };
}

async function befriend(a, b) {
    const requestId = crypto.randomUUID();
    await a.call('PUT', `/api/v1/contact-requests/${requestId}`, { userId: b.id });
    const accepted = await b.call('POST', `/api/v1/contact-requests/${requestId}/accept`);
    return accepted.body.request.consentId;
}

test('PIN-gated routes need a live grant or an unprotected device, and never both authorities', async () => {
    const fresh = await signUp(s, 'fresh');
    assert.deepEqual((await fresh.call('GET', '/api/v2/emergency/settings')).body,
        { settings: null, errors: flagsOf(['invalidInput', 'authorityRequired', 'revisionConflict', 'contactUnavailable', 'keyUnavailable'], 'authorityRequired'), notConfigured: false, ok: false });
    assert.equal(trueFlags((await fresh.call('GET', '/api/v2/emergency/inbox?after=0')).body.errors), 'authorityRequired');
    const open = await unprotectedUser('open');
    assert.equal((await open.call('GET', '/api/v2/emergency/store')).body.errors.storeUnavailable, true);
    assert.equal(trueFlags((await open.call('GET', '/api/v2/emergency/store', undefined, { 'x-pin-grant': b64(32) })).body.errors), 'authorityRequired',
        'an unknown grant is no authority, even for an unprotected device');
});

test('device keys and identities: stored as sent, conflicts and rotations by version', async () => {
    const alice = await unprotectedUser('alice');
    const cert = certificate(alice, 12);
    assert.deepEqual((await alice.call('PUT', '/api/v2/emergency/device-key', { certificate: cert })).body, { ok: true });
    assert.deepEqual((await alice.call('PUT', '/api/v2/emergency/device-key', { certificate: cert })).body, { ok: true }, 'the same again');
    assert.deepEqual((await alice.call('PUT', '/api/v2/emergency/device-key', { certificate: { ...cert, publicKey: b64(32) } })).body,
        { errors: flagsOf(KEY_FLAGS, 'keyConflict'), ok: false });
    for (const bad of [{ ...cert, deviceId: crypto.randomUUID() }, { ...cert, rootVersion: 2 }, { ...cert, certificate: b64(2049) },
        { ...cert, rootSignature: b64(63) }, { ...cert, serial: 0 }, { ...cert, publicKey: b64(32).replace('=', '') }])
        assert.equal(trueFlags((await alice.call('PUT', '/api/v2/emergency/device-key', { certificate: bad })).body.errors), 'invalidKey');
    assert.equal((await alice.call('PUT', '/api/v2/emergency/device-key', { certificate: { ...cert, serial: 13, certificate: b64(2048) } })).body.ok, true);
    assert.deepEqual((await alice.call('GET', `/api/v2/emergency/device-keys/${alice.deviceId}/certificates/12`)).body, { certificate: cert, ok: true });
    for (const serial of ['14', '012', '0'])
        assert.equal((await alice.call('GET', `/api/v2/emergency/device-keys/${alice.deviceId}/certificates/${serial}`)).body.certificate, null, serial);

    const first = identity(alice);
    const publish = (expectedRootVersion, expectedRecipientKeyVersion, id) =>
        alice.call('PUT', '/api/v2/emergency/identity', { expectedRootVersion, expectedRecipientKeyVersion, identity: id });
    assert.deepEqual((await publish(0, 0, first)).body, { identity: first, ok: true });
    assert.deepEqual((await publish(0, 0, identity(alice))).body, { identity: null, errors: flagsOf(KEY_FLAGS, 'revisionConflict'), ok: false });
    assert.equal(trueFlags((await publish(1, 1, identity(alice, 2))).body.errors), 'keyConflict', 'another root');
    const rotated = identity(alice, 2, first.rootPublicKey);
    assert.deepEqual((await publish(1, 1, rotated)).body, { identity: rotated, ok: true });
    assert.equal(trueFlags((await publish(1, 2, { ...identity(alice, 3, first.rootPublicKey), recipientIdentity: b64(33, 4) })).body.errors), 'invalidKey');
    const bob = await unprotectedUser('bob');
    assert.deepEqual((await bob.call('GET', `/api/v2/emergency/identity/${alice.id}`)).body, { identity: rotated, ok: true });
    assert.deepEqual((await bob.call('GET', `/api/v2/emergency/identity/${bob.id}`)).body, { identity: null, errors: flagsOf(KEY_FLAGS, 'keyUnavailable'), ok: false });
});

test('settings and the shared store move on by revision and version only', async () => {
    const carol = await unprotectedUser('carol');
    const dan = await unprotectedUser('dan');
    const consentId = await befriend(carol, dan);
    await carol.call('PUT', '/api/v2/emergency/device-key', { certificate: certificate(carol) });
    await dan.call('PUT', '/api/v2/emergency/identity', { expectedRootVersion: 0, expectedRecipientKeyVersion: 0, identity: identity(dan) });
    const settings = (revision, recipients) => ({
        revision, ciphertext: b64(40), manifest: b64(100), signature: b64(64), signerDeviceId: carol.deviceId, signerSerial: 1, recipients,
    });
    const put = (expectedRevision, envelope) => carol.call('PUT', '/api/v2/emergency/settings', { expectedRevision, settings: envelope });
    assert.deepEqual((await carol.call('GET', '/api/v2/emergency/settings')).body, { settings: null, notConfigured: true, ok: true });
    const target = { recipientId: dan.id, consentId, keyVersion: 1 };
    const cases = [
        [0, settings(2, [target]), 'invalidInput'],
        [0, { ...settings(1, [target]), ciphertext: b64(39) }, 'invalidInput'],
        [0, { ...settings(1, [target]), signerSerial: 2 }, 'invalidInput'],
        [0, settings(1, [target, target]), 'invalidInput'],
        [0, settings(1, [{ ...target, recipientId: carol.id }]), 'invalidInput'],
        [0, settings(1, [{ ...target, consentId: crypto.randomUUID() }]), 'contactUnavailable'],
        [0, settings(1, [{ ...target, keyVersion: 2 }]), 'keyUnavailable'],
    ];
    for (const [expected, envelope, flag] of cases)
        assert.equal(trueFlags((await put(expected, envelope)).body.errors), flag, flag);
    const saved = settings(1, [target]);
    assert.deepEqual((await put(0, saved)).body, { settings: saved, notConfigured: false, ok: true });
    assert.equal(trueFlags((await put(0, settings(1, []))).body.errors), 'revisionConflict');
    assert.deepEqual((await carol.call('GET', '/api/v2/emergency/settings')).body, { settings: saved, notConfigured: false, ok: true });
    const many = Array.from({ length: 501 }, () => ({ recipientId: crypto.randomUUID(), consentId: crypto.randomUUID(), keyVersion: 1 }));
    assert.equal(trueFlags((await put(1, settings(2, many))).body.errors), 'invalidInput', '501 recipients');

    const copy = { keyGeneration: 1, expectedVersion: 0, version: 1, ciphertext: b64(40) };
    assert.equal(trueFlags((await carol.call('PUT', '/api/v2/emergency/store', { ...copy, version: 2 })).body.errors), 'invalidStore');
    assert.equal(trueFlags((await carol.call('PUT', '/api/v2/emergency/store', { ...copy, keyGeneration: 2147483648 })).body.errors), 'invalidStore');
    assert.deepEqual((await carol.call('PUT', '/api/v2/emergency/store', copy)).body,
        { store: { keyGeneration: 1, version: 1, ciphertext: copy.ciphertext }, ok: true });
    assert.equal(trueFlags((await carol.call('PUT', '/api/v2/emergency/store', copy)).body.errors), 'versionConflict');
    store.setKeyGeneration(s.server, carol.id, 2);
    assert.equal(trueFlags((await carol.call('PUT', '/api/v2/emergency/store', { ...copy, expectedVersion: 1, version: 2 })).body.errors), 'keyChanged');
    assert.equal((await carol.call('GET', '/api/v2/emergency/store')).body.store.version, 1);
});

test('pre-key pools: limits per request and per pool, readiness, and one reserved key per recipient and attempt', async () => {
    const erin = await unprotectedUser('erin');
    const fay = await unprotectedUser('fay');
    const consentId = await befriend(erin, fay);
    await fay.call('PUT', '/api/v2/emergency/identity', { expectedRootVersion: 0, expectedRecipientKeyVersion: 0, identity: identity(fay) });
    const publish = (keys, more = {}) => fay.call('PUT', '/api/v2/emergency/prekeys', { keyVersion: 1, storeVersion: 0, keys, ...more });
    const keys = (from, n, b = bundle) => Array.from({ length: n }, (_, i) => ({ keyId: from + i, bundle: b() }));
    assert.equal(trueFlags((await publish(keys(1, 129))).body.errors), 'invalidKey', '129 keys in one request');
    assert.equal(trueFlags((await publish(keys(1, 1), { keyVersion: 2 })).body.errors), 'keyUnavailable');
    assert.equal(trueFlags((await publish(keys(1, 1), { storeVersion: 3 })).body.errors), 'revisionConflict');
    const edges = [
        [{ kyberPreKey: b64(99) }, 'invalidKey'], [{ kyberPreKey: b64(100) }, ''], [{ kyberPreKey: b64(3072) }, ''],
        [{ kyberPreKey: b64(3073) }, 'invalidKey'], [{ registrationId: 16381 }, 'invalidKey'], [{ signedPreKey: b64(32) }, 'invalidKey'],
    ];
    let nextId = 1000;
    for (const [change, flag] of edges)
        assert.equal(trueFlags((await publish(keys(nextId++, 1, () => bundle(change)))).body.errors), flag, JSON.stringify(Object.keys(change)));
    assert.equal(trueFlags((await publish([{ keyId: 2147483647, bundle: bundle() }])).body.errors), 'invalidKey');
    assert.equal((await publish(keys(1, 128))).body.ok, true);
    assert.equal((await publish(keys(129, 126))).body.ok, true);
    assert.equal(trueFlags((await publish(keys(255, 1))).body.errors), 'limitReached', 'the 257th key');
    assert.deepEqual((await erin.call('GET', `/api/v2/emergency/recipients/${fay.id}/readiness`)).body, { keyVersion: 1, availableKeys: 256, ok: true });
    const stranger = crypto.randomUUID();
    assert.equal(trueFlags((await erin.call('GET', `/api/v2/emergency/recipients/${stranger}/readiness`)).body.errors), 'contactUnavailable');
    // An account reads its own stock: its receiver pool keeps it filled.
    assert.deepEqual((await fay.call('GET', `/api/v2/emergency/recipients/${fay.id}/readiness`)).body, { keyVersion: 1, availableKeys: 256, ok: true });

    // A PIN attempt of Erin's device: its preparation reserves one of Fay's keys, once.
    await erin.call('PUT', '/api/v2/emergency/device-key', { certificate: certificate(erin) });
    const target = { recipientId: fay.id, consentId, keyVersion: 1 };
    await erin.call('PUT', '/api/v2/emergency/settings', { expectedRevision: 0, settings: {
        revision: 1, ciphertext: b64(40), manifest: b64(100), signature: b64(64), signerDeviceId: erin.deviceId, signerSerial: 1, recipients: [target] } });
    const device = pins.deviceRecord(s.server, erin.id, erin.deviceId);
    const attemptId = crypto.randomUUID();
    pins.devicePin(s.server).attempts.set(attemptId, { attemptId, device, expiresAt: Date.now() + 60000 });
    const prepared = (await erin.call('POST', `/api/v2/emergency/attempts/${attemptId}/prepare`)).body;
    assert.equal(prepared.ok, true);
    assert.deepEqual(prepared.settingsCertificate.deviceId, erin.deviceId);
    assert.equal(prepared.keys.length, 1);
    assert.deepEqual([prepared.keys[0].recipientId, prepared.keys[0].keyVersion], [fay.id, 1]);
    assert.deepEqual((await erin.call('POST', `/api/v2/emergency/attempts/${attemptId}/prepare`)).body, prepared, 'asked again');
    assert.equal((await erin.call('GET', `/api/v2/emergency/recipients/${fay.id}/readiness`)).body.availableKeys, 255);
    assert.deepEqual((await fay.call('POST', `/api/v2/emergency/attempts/${attemptId}/prepare`)).body,
        { settings: null, settingsCertificate: null, keys: null, errors: flagsOf(KEY_FLAGS, 'attemptUnavailable'), ok: false }, 'another device');
    assert.equal(trueFlags((await publish([{ keyId: prepared.keys[0].keyId, bundle: bundle() }])).body.errors), 'keyConflict', 'a reserved key id again');

    // Fay logs out of her only device: her keys are still there, but nothing would receive an alert.
    assert.equal((await fay.call('DELETE', `/api/v1/devices/${fay.deviceId}`)).body.ok, true);
    assert.deepEqual((await erin.call('GET', `/api/v2/emergency/recipients/${fay.id}/readiness`)).body, { keyVersion: 0, availableKeys: 0, ok: true });
});

test('a material is refused past the recipients\' limits', () => {
    const packet = (bytes) => ({ recipientId: crypto.randomUUID(), keyVersion: 1, signalType: 3, ciphertext: b64(bytes) });
    const material = (packets, manifestBytes = 200) => ({ manifest: b64(manifestBytes), signature: b64(64), packets });
    const cases = [
        [{ manifest: '', signature: '', packets: [] }, true],
        [material([packet(65536)]), true], [material([packet(65537)]), false],
        [material([packet(10)], 131072), true], [material([packet(10)], 131073), false],
        [material(Array.from({ length: 500 }, () => packet(1))), true], [material(Array.from({ length: 501 }, () => packet(1))), false],
        [material([{ ...packet(10), signalType: 2 }]), false], [material([{ ...packet(10), keyVersion: 0 }]), false],
        [{ ...material([packet(10)]), signature: b64(63) }, false], [{ manifest: '', signature: '', packets: [packet(10)] }, false],
    ];
    for (const [m, accepted] of cases)
        assert.equal(emergency.materialPackets(m) !== null, accepted, JSON.stringify([m.manifest.length, m.packets.length]));
});

test('a panic material lands in the recipients\' inboxes, which page, save and delete', async () => {
    const gus = await unprotectedUser('gus');
    const hal = await unprotectedUser('hal');
    const frames = recordEvents(s.server);
    const cert = certificate(gus);
    await gus.call('PUT', '/api/v2/emergency/device-key', { certificate: cert });
    const manifest = Buffer.from(JSON.stringify(['vesk/emergency/1', gus.id, gus.deviceId, 'a'.repeat(32), 4, []])).toString('base64');
    for (let i = 0; i < 51; i++) {
        emergency.deliverPanic(s.server, { accountId: gus.id, deviceId: gus.deviceId, material: {
            manifest, signature: b64(64), packets: [{ recipientId: hal.id, keyVersion: 1, signalType: 3, ciphertext: b64(100) }] } });
    }
    assert.equal(frames.filter((f) => f.accountId === hal.id && f.frame.type === 'emergency.alert').length, 51);
    const first = (await hal.call('GET', '/api/v2/emergency/inbox?after=0')).body.page;
    assert.deepEqual([first.alerts.length, first.nextCursor, first.hasMore], [50, 50, true]);
    const alert = first.alerts[0];
    assert.deepEqual([alert.senderId, alert.senderDeviceId, alert.settingsRevision, alert.signerSerial, alert.signerPublicKey, alert.saved, alert.deleted],
        [gus.id, gus.deviceId, 4, 1, cert.publicKey, false, false]);
    const rest = (await hal.call('GET', '/api/v2/emergency/inbox?after=50')).body.page;
    assert.deepEqual([rest.alerts.length, rest.nextCursor, rest.hasMore], [1, 51, false]);
    assert.deepEqual((await hal.call('GET', '/api/v2/emergency/inbox?after=51')).body.page, { alerts: [], nextCursor: 51, hasMore: false });
    for (const bad of ['-1', '1.5', '', '01'])
        assert.equal(trueFlags((await hal.call('GET', `/api/v2/emergency/inbox?after=${bad}`)).body.errors), 'invalidCursor', bad);

    assert.deepEqual((await hal.call('POST', `/api/v2/emergency/inbox/${alert.alertId}/saved`)).body, { ok: true });
    assert.deepEqual((await hal.call('DELETE', `/api/v2/emergency/inbox/${alert.alertId}`)).body, { ok: true });
    const changes = (await hal.call('GET', '/api/v2/emergency/inbox?after=51')).body.page.alerts;
    assert.deepEqual(changes.map((a) => [a.sequence, a.saved, a.deleted, a.ciphertext, a.manifest]),
        [[53, true, true, null, null]], 'the saved entry was listed again, then replaced by its tombstone');
    assert.deepEqual((await hal.call('DELETE', `/api/v2/emergency/inbox/${alert.alertId}`)).body, { errors: flagsOf(emergency.kInboxFlagsOrder, 'notFound'), ok: false });
    assert.equal(trueFlags((await gus.call('POST', `/api/v2/emergency/inbox/${first.alerts[1].alertId}/saved`)).body.errors), 'notFound', 'another account\'s alert');
});

test('a pool whose keys moved hands out bundles under another identity key, nothing else changed', async () => {
    const hana = await unprotectedUser('hana');
    const ivan = await unprotectedUser('ivan');
    const consentId = await befriend(hana, ivan);
    await ivan.call('PUT', '/api/v2/emergency/identity', { expectedRootVersion: 0, expectedRecipientKeyVersion: 0, identity: identity(ivan) });
    const published = bundle();
    assert.equal((await ivan.call('PUT', '/api/v2/emergency/prekeys', { keyVersion: 1, storeVersion: 0, keys: [{ keyId: 5, bundle: published }] })).body.ok, true);
    const move = (accountId) => s.request('POST', '/__control/emergency/moved-keys', { json: { accountId } });
    assert.deepEqual((await move(ivan.id)).body, { ok: true, keys: 1 });
    assert.equal((await move(crypto.randomUUID())).status, 400, 'an account without a pool');

    await hana.call('PUT', '/api/v2/emergency/device-key', { certificate: certificate(hana) });
    await hana.call('PUT', '/api/v2/emergency/settings', { expectedRevision: 0, settings: {
        revision: 1, ciphertext: b64(40), manifest: b64(100), signature: b64(64), signerDeviceId: hana.deviceId, signerSerial: 1,
        recipients: [{ recipientId: ivan.id, consentId, keyVersion: 1 }] } });
    const attemptId = crypto.randomUUID();
    const device = pins.deviceRecord(s.server, hana.id, hana.deviceId);
    pins.devicePin(s.server).attempts.set(attemptId, { attemptId, device, expiresAt: Date.now() + 60000 });
    const [reserved] = (await hana.call('POST', `/api/v2/emergency/attempts/${attemptId}/prepare`)).body.keys;
    assert.equal(reserved.keyId, 5);
    assert.notEqual(reserved.bundle.identityKey, published.identityKey);
    assert.equal(Buffer.from(reserved.bundle.identityKey, 'base64').length, 33);
    assert.deepEqual({ ...reserved.bundle, identityKey: published.identityKey }, published);
});
