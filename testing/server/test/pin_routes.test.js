'use strict';
// The legacy PIN routes, and how the device-PIN routes see a legacy PIN (migration) and answer
// refusals (the payload null beside the whole errors record).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { signUp } = require('../test-support/account_fixtures');

const b64 = (n) => crypto.randomBytes(n).toString('base64');

let s;
test.before(async () => {
    s = await inProcess();
});
test.after(() => s.stop());

test('a legacy PIN is set up once, changed and removed with the proof of the current PIN', async () => {
    const alice = await signUp(s, 'alice');
    assert.deepEqual((await alice.call('GET', '/api/v1/pin')).body,
        { status: { configured: false, salt: null, lockedUntil: null }, ok: true });
    const first = { salt: b64(16), proof: b64(32) };
    for (const bad of [{ ...first, salt: b64(15) }, { ...first, proof: b64(32).replace('=', '') }, { salt: first.salt }])
        assert.deepEqual((await alice.call('POST', '/api/v1/pin', bad)).body, { errors: { invalidInput: true, alreadyConfigured: false }, ok: false });
    assert.deepEqual((await alice.call('POST', '/api/v1/pin', first)).body, { ok: true });
    assert.deepEqual((await alice.call('POST', '/api/v1/pin', first)).body, { errors: { invalidInput: false, alreadyConfigured: true }, ok: false });
    assert.equal((await alice.call('GET', '/api/v1/pin')).body.status.salt, first.salt);

    const second = { salt: b64(16), proof: b64(32) };
    const wrong = await alice.call('PUT', '/api/v1/pin', second, { 'x-pin-proof': b64(32) });
    assert.deepEqual([wrong.status, wrong.body.code], [403, 'pinInvalid']);
    assert.deepEqual((await alice.call('PUT', '/api/v1/pin', second, { 'x-pin-proof': first.proof })).body, { ok: true });
    const stale = await alice.call('DELETE', '/api/v1/pin', undefined, { 'x-pin-proof': first.proof });
    assert.deepEqual([stale.status, stale.body.code], [403, 'pinChanged']);
    assert.deepEqual((await alice.call('DELETE', '/api/v1/pin', undefined, { 'x-pin-proof': second.proof })).body, { ok: true });
    assert.deepEqual((await alice.call('DELETE', '/api/v1/pin', undefined, { 'x-pin-proof': second.proof })).body, { ok: false });
    assert.deepEqual((await alice.call('PUT', '/api/v1/pin', second, { 'x-pin-proof': second.proof })).body,
        { errors: { invalidInput: false, notConfigured: true }, ok: false });
});

test('five wrong proofs lock entry for a while, also for the right proof', async () => {
    const bob = await signUp(s, 'bob');
    const pin = { salt: b64(16), proof: b64(32) };
    await bob.call('POST', '/api/v1/pin', pin);
    const codes = [];
    for (let i = 0; i < 5; i++)
        codes.push((await bob.call('DELETE', '/api/v1/pin', undefined, { 'x-pin-proof': b64(32) })).body.code);
    assert.deepEqual(codes, ['pinInvalid', 'pinInvalid', 'pinInvalid', 'pinInvalid', 'pinLocked']);
    assert.equal((await bob.call('DELETE', '/api/v1/pin', undefined, { 'x-pin-proof': pin.proof })).body.code, 'pinLocked');
    assert.ok(Date.parse((await bob.call('GET', '/api/v1/pin')).body.status.lockedUntil) > Date.now());
});

test('a device of an account with a legacy PIN must migrate, proving that PIN', async () => {
    const carol = await signUp(s, 'carol');
    const pin = { salt: b64(16), proof: b64(32) };
    await carol.call('POST', '/api/v1/pin', pin);
    assert.equal((await carol.call('GET', '/api/v2/pin')).body.status.migrationRequired, true);
    const flags = (flag) => Object.fromEntries(['invalidInput', 'authorityRequired', 'revisionConflict', 'registrationUnavailable',
        'codesEqual', 'migrationRequired', 'emergencySetupRequired'].map((n) => [n, n === flag]));
    assert.deepEqual((await carol.call('POST', '/api/v2/pin/configuration', { expectedRevision: 0, target: 'normal', purpose: 'setup' })).body,
        { ticket: null, errors: flags('migrationRequired'), ok: false });
    const migrate = { expectedRevision: 0, target: 'unprotected', purpose: 'migrate' };
    assert.deepEqual((await carol.call('POST', '/api/v2/pin/configuration', migrate, { 'x-pin-proof': b64(32) })).body,
        { ticket: null, errors: flags('authorityRequired'), ok: false });
    assert.deepEqual((await carol.call('POST', '/api/v2/pin/configuration', migrate, { 'x-pin-proof': pin.proof, 'x-pin-grant': b64(32) })).body,
        { ticket: null, errors: flags('invalidInput'), ok: false }, 'never both authorities');
    const { ticket } = (await carol.call('POST', '/api/v2/pin/configuration', migrate, { 'x-pin-proof': pin.proof })).body;
    assert.equal(Buffer.from(ticket.removalKey, 'base64').length, 32);
    // Node's client sends a DELETE body only with its length given.
    const removal = { expectedRevision: 0, registrationId: ticket.registrationId, capability: ticket.capability };
    const removed = await carol.call('DELETE', '/api/v2/pin', removal, { 'content-length': Buffer.byteLength(JSON.stringify(removal)) });
    assert.deepEqual(removed.body, { revision: 1, ok: true });
    const { status } = (await carol.call('GET', '/api/v2/pin')).body;
    assert.deepEqual([status.revision, status.configured, status.migrationRequired], [1, false, false]);
    const recovered = (await carol.call('GET', '/api/v2/pin/configuration/unprotected-recovery?revision=1')).body;
    assert.deepEqual(recovered.recovery, { credentialId: ticket.credentialId, revision: 1, removalKey: ticket.removalKey });
    for (const bad of ['01', '1e0', '', '-1', '2'])
        assert.equal((await carol.call('GET', `/api/v2/pin/configuration/unprotected-recovery?revision=${bad}`)).body.recovery, null, bad);
});

test('a finish with a malformed material is refused before the attempt is looked at', async () => {
    const dave = await signUp(s, 'dave');
    const body = (material) => ({ attemptId: crypto.randomUUID(), message: b64(64), material });
    const attemptFlags = (flag) => Object.fromEntries(['invalidInput', 'revisionConflict', 'attemptUnavailable', 'pinInvalid',
        'pinLocked', 'protectionRequired'].map((n) => [n, n === flag]));
    assert.deepEqual((await dave.call('POST', '/api/v2/pin/attempts/finish', body({ manifest: '', signature: '' }))).body,
        { access: null, errors: attemptFlags('attemptUnavailable'), ok: false }, 'the empty material without packets');
    assert.deepEqual((await dave.call('POST', '/api/v2/pin/attempts/finish', body({ manifest: 'AA==', signature: '' }))).body,
        { access: null, errors: attemptFlags('invalidInput'), ok: false });
});

test('the history key checks a legacy proof when one is sent', async () => {
    const erin = await signUp(s, 'erin');
    await erin.call('POST', '/api/v1/history/key');
    const pin = { salt: b64(16), proof: b64(32) };
    // Without a legacy PIN, or without the header, the proof is not looked at.
    assert.equal((await erin.call('GET', '/api/v1/history/key', undefined, { 'x-pin-proof': b64(32) })).body.ok, true);
    await erin.call('POST', '/api/v1/pin', pin);
    assert.equal((await erin.call('GET', '/api/v1/history/key')).body.ok, true);
    const wrong = (await erin.call('GET', '/api/v1/history/key', undefined, { 'x-pin-proof': b64(32) })).body;
    assert.deepEqual([wrong.ok, wrong.key, wrong.errors.pinInvalid], [false, null, true]);
    assert.equal((await erin.call('GET', '/api/v1/history/key', undefined, { 'x-pin-proof': pin.proof })).body.ok, true);
});

// A device that found neither response opening sends 64 zero bytes; the server counts that as a
// wrong PIN, and a message that is not the login's counts the same. Five lock PIN entry.
test('a finish of 64 zero bytes counts as a wrong PIN and the fifth wrong one locks', async () => {
    const opaque = require('../lib/opaque_server.js');
    const pins = require('../lib/pin_state.js');
    const ed25519 = require('@noble/curves/ed25519.js');
    const Point = ed25519.ristretto255?.Point ?? ed25519.RistrettoPoint;
    const frank = await signUp(s, 'frank');
    await frank.call('GET', '/api/v2/pin'); // makes the device's record
    const device = [...pins.devicePin(s.server).devices.values()].find((d) => d.accountId === frank.id);
    Object.assign(device, { revision: 1, configured: true, credentialId: crypto.randomUUID(), slots: { normal: opaque.createFakeRecord() } });
    const point = () => Buffer.from(Point.BASE.multiply(BigInt(1 + crypto.randomInt(1 << 30))).toRawBytes());
    const ke1 = Buffer.concat([point(), crypto.randomBytes(32), point()]).toString('base64');
    const flags = (errors) => Object.keys(errors ?? {}).filter((k) => errors[k] === true).join();
    const outcomes = [];
    for (const message of [Buffer.alloc(64), Buffer.alloc(64), crypto.randomBytes(64), Buffer.alloc(64), Buffer.alloc(64)]) {
        const { attempt } = (await frank.call('POST', '/api/v2/pin/attempts', { expectedRevision: 1 })).body;
        assert.equal((await frank.call('POST', '/api/v2/pin/attempts/begin', { attemptId: attempt.attemptId, message: ke1 })).body.ok, true);
        const { body } = await frank.call('POST', '/api/v2/pin/attempts/finish',
            { attemptId: attempt.attemptId, message: message.toString('base64'), material: { manifest: '', signature: '', packets: [] } });
        outcomes.push(flags(body.errors));
    }
    assert.deepEqual(outcomes, ['pinInvalid', 'pinInvalid', 'pinInvalid', 'pinInvalid', 'pinLocked']);
    assert.ok(Date.parse((await frank.call('GET', '/api/v2/pin')).body.status.lockedUntil) > Date.now());
});

test('an attempt announced as ending early stays usable until its real expiry', async () => {
    const opaque = require('../lib/opaque_server.js');
    const pins = require('../lib/pin_state.js');
    const ed25519 = require('@noble/curves/ed25519.js');
    const Point = ed25519.ristretto255?.Point ?? ed25519.RistrettoPoint;
    const gina = await signUp(s, 'gina');
    await gina.call('GET', '/api/v2/pin'); // makes the device's record
    const device = [...pins.devicePin(s.server).devices.values()].find((d) => d.accountId === gina.id);
    Object.assign(device, { revision: 1, configured: true, credentialId: crypto.randomUUID(), slots: { normal: opaque.createFakeRecord() } });
    const point = () => Buffer.from(Point.BASE.multiply(BigInt(1 + crypto.randomInt(1 << 30))).toRawBytes());
    const ke1 = Buffer.concat([point(), crypto.randomBytes(32), point()]).toString('base64');
    const announce = (seconds) => s.request('POST', '/__control/pin/attempts/announced-expiry', { json: { seconds } });
    const secondsLeft = (iso) => (Date.parse(iso) - Date.now()) / 1000;

    assert.equal((await announce(1)).status, 200);
    const { attempt } = (await gina.call('POST', '/api/v2/pin/attempts', { expectedRevision: 1 })).body;
    assert.ok(secondsLeft(attempt.expiresAt) <= 1);
    await new Promise((resolve) => setTimeout(resolve, 1100));
    const begun = (await gina.call('POST', '/api/v2/pin/attempts/begin', { attemptId: attempt.attemptId, message: ke1 })).body;
    assert.equal(begun.ok, true, 'past the announced expiry');
    assert.equal(begun.challenge.expiresAt, attempt.expiresAt, 'the challenge announces the same');

    assert.equal((await announce(null)).status, 200);
    const later = (await gina.call('POST', '/api/v2/pin/attempts', { expectedRevision: 1 })).body.attempt;
    assert.ok(secondsLeft(later.expiresAt) > 100, 'the real expiry again');
    for (const bad of [-1, 121, 1.5, 'x'])
        assert.equal((await announce(bad)).status, 400, String(bad));
});
