// The device-PIN road of the stand-in server driven by the built shared library's vesk_pin_call
// (through the peer tool): configure a PIN (prepare, register, stage, activate), then unlock
// (prepare, begin, finish) with the right PIN, a wrong PIN, a tampered KE2 and another context.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { inProcess } = require('../test-support/helpers');

const { startPeer } = require(path.join(
    process.env.PINAUTH_INTEROP_DIR ?? path.join(__dirname, '../../../libs/pinauth/tests/interop'), 'peer.js'));

const hexOf = (b64) => Buffer.from(b64, 'base64').toString('hex');
const b64Of = (hex) => Buffer.from(hex, 'hex').toString('base64');
const EMPTY_MATERIAL = { manifest: '', signature: '', packets: [] };
const ATTEMPT_FLAGS = ['invalidInput', 'revisionConflict', 'attemptUnavailable', 'pinInvalid', 'pinLocked', 'protectionRequired'];
const CONFIGURATION_FLAGS = ['invalidInput', 'authorityRequired', 'revisionConflict', 'registrationUnavailable', 'codesEqual', 'migrationRequired', 'emergencySetupRequired'];
// A refusal as the server writes it: the payload null and the whole errors record.
const refused = (payload, names, flag) => ({ [payload]: null, errors: Object.fromEntries(names.map((n) => [n, n === flag])), ok: false });
const trueFlags = (errors) => Object.keys(errors ?? {}).filter((k) => errors[k] === true).join();

// The peer tool comes from the C++ build; the whole-folder run of this server's tests has none.
const skip = process.env.PINAUTH_PEER ? false : 'needs the PIN library peer tool (PINAUTH_PEER)';

// The running stand-in (HTTPS on 127.0.0.1, every route module loaded) with one account per
// test device, each known by its own bearer secret.
async function startStandIn() {
    const running = await inProcess();
    return {
        server: running.server,
        async newDevice() {
            const secret = crypto.randomBytes(16).toString('hex');
            running.server.accounts.add({ id: crypto.randomUUID(), deviceId: crypto.randomUUID(), deviceSecret: secret });
            const authorization = { Authorization: `Bearer ${secret}` };
            return {
                get: (url) => running.request('GET', url, { headers: authorization }),
                post: (url, json, headers = {}) => running.request('POST', url, { headers: { ...authorization, ...headers }, json }),
            };
        },
        stop: () => running.stop(),
    };
}

let peer;
let api;
test.before(async () => {
    if (skip) return;
    peer = startPeer();
    api = await startStandIn();
});
test.after(() => {
    peer?.stop();
    api?.stop();
});

async function pinCall(request) {
    const { count, answer } = await peer.call({ cmd: 'pin_call', request: JSON.stringify(request) });
    assert.ok(count > 0 && count <= 16384, `count ${count}`);
    return JSON.parse(answer);
}

async function ok(promise) {
    const { status, body } = await promise;
    assert.equal(status, 200, JSON.stringify(body));
    assert.equal(body.ok, true, JSON.stringify(body));
    return body;
}

// The configuration road for target "normal", or "normal-and-panic" with a panic PIN; returns
// the export keys of the registrations.
async function configure(device, pin, panicPin = null) {
    const status = (await ok(device.get('/api/v2/pin'))).status;
    const target = panicPin ? 'normal-and-panic' : 'normal';
    const { ticket } = await ok(device.post('/api/v2/pin/configuration',
        { expectedRevision: status.revision, target, purpose: 'setup' }));
    const ids = { registrationId: ticket.registrationId, capability: ticket.capability };
    const start = await pinCall({ op: 'register_start', pin });
    const panicStart = panicPin && await pinCall({ op: 'register_start', pin: panicPin });
    const { registration } = await ok(device.post('/api/v2/pin/configuration/register', {
        ...ids, normalRequest: b64Of(start.value.message), ...(panicPin ? { panicRequest: b64Of(panicStart.value.message) } : {}),
    }));
    assert.equal(registration.panicResponse === null, !panicPin);
    const finish = await pinCall({ op: 'register_finish', pin, state: start.value.state, message: hexOf(registration.normalResponse) });
    const panicFinish = panicPin && await pinCall({
        op: 'register_finish', pin: panicPin, state: panicStart.value.state, message: hexOf(registration.panicResponse),
    });
    const login = await pinCall({ op: 'client_start', pin });
    const { staged } = await ok(device.post('/api/v2/pin/configuration/stage', {
        ...ids, normalUpload: b64Of(finish.value.message), normalLoginRequest: b64Of(login.value.message),
        ...(panicPin ? { panicUpload: b64Of(panicFinish.value.message) } : {}),
    }));
    assert.match(staged.context, /^vesk\/pin\/1\|vesk\/pin\/1\/[0-9a-f]{32}\/[0-9a-f]{32}\/[0-9a-f]{32}\|1\|[0-9a-f]{32}\|activate$/);
    const confirm = await pinCall({ op: 'client_finish', pin, state: login.value.state, message: hexOf(staged.normalResponse), context: staged.context });
    assert.equal(confirm.ok, true, confirm.error);
    assert.equal(confirm.value.export, finish.value.export);
    const activated = await ok(device.post('/api/v2/pin/configuration/activate', { ...ids, confirmation: b64Of(confirm.value.message) }));
    assert.equal(activated.revision, ticket.revision);
    return { normalExport: finish.value.export, panicExport: panicFinish?.value.export ?? null };
}

// One unlock: both credential responses are tried in order; at most one opens.
async function unlock(device, pin, { alter = (hex) => hex, context = (c) => c } = {}) {
    const { revision } = (await ok(device.get('/api/v2/pin'))).status;
    const { attempt } = await ok(device.post('/api/v2/pin/attempts', { expectedRevision: revision }));
    const start = await pinCall({ op: 'client_start', pin });
    const { challenge } = await ok(device.post('/api/v2/pin/attempts/begin', { attemptId: attempt.attemptId, message: b64Of(start.value.message) }));
    assert.equal(challenge.messages.length, 2);
    assert.equal(challenge.context, `vesk/pin/1|${attempt.credentialId}|${revision}|${attempt.attemptId.replace(/-/g, '')}|unlock`);
    let opened = null;
    for (const message of challenge.messages) {
        const finish = await pinCall({
            op: 'client_finish', pin, state: start.value.state, message: alter(hexOf(message)), context: context(challenge.context),
        });
        if (finish.ok) {
            assert.equal(opened, null, 'two responses opened');
            opened = finish.value;
        }
    }
    const final = opened ? b64Of(opened.message) : Buffer.alloc(64).toString('base64');
    const { status, body } = await device.post('/api/v2/pin/attempts/finish', { attemptId: attempt.attemptId, message: final, material: EMPTY_MATERIAL });
    assert.equal(status, 200);
    return { body, exportKey: opened?.export ?? null };
}

test('a configured PIN unlocks, with the export key of its registration every time', { skip }, async () => {
    const device = await api.newDevice();
    const { normalExport: exportKey } = await configure(device, '731904');
    for (let i = 0; i < 2; i++) {
        const { body, exportKey: unlocked } = await unlock(device, '731904');
        assert.equal(body.ok, true, JSON.stringify(body));
        assert.equal(Buffer.from(body.access.grant, 'base64').length, 32);
        assert.equal(unlocked, exportKey);
    }
});

test('a wrong PIN, a tampered KE2 or another context opens nothing and the server says pinInvalid', { skip }, async () => {
    const device = await api.newDevice();
    await configure(device, '731904');
    const flipLast = (hex) => hex.slice(0, -2) + (hex.slice(-2) === '00' ? '01' : '00');
    const cases = [
        ['wrong PIN', '731905', {}],
        ['KE2 tampered', '731904', { alter: flipLast }],
        ['context of another attempt', '731904', { context: (c) => c.replace('|unlock', '|activate') }],
    ];
    for (const [why, pin, options] of cases) {
        const { body, exportKey } = await unlock(device, pin, options);
        assert.equal(exportKey, null, why);
        assert.deepEqual(body, refused('access', ATTEMPT_FLAGS, 'pinInvalid'), why);
    }
    // The failures above did not lock out the right PIN.
    assert.equal((await unlock(device, '731904')).body.ok, true);
});

test('a change of PIN needs the grant of an unlock and moves the revision on', { skip }, async () => {
    const device = await api.newDevice();
    await configure(device, '731904');
    const denied = await device.post('/api/v2/pin/configuration', { expectedRevision: 1, target: 'normal', purpose: 'change' });
    assert.deepEqual(denied.body, refused('ticket', CONFIGURATION_FLAGS, 'authorityRequired'));
    const { body } = await unlock(device, '731904');
    const granted = await ok(device.post('/api/v2/pin/configuration',
        { expectedRevision: 1, target: 'normal', purpose: 'change' }, { 'X-Pin-Grant': body.access.grant }));
    assert.equal(granted.ticket.revision, 2);
});

test('a panic PIN unlocks with its own export key and hands the alert material to the server', { skip }, async () => {
    const device = await api.newDevice();
    const { normalExport, panicExport } = await configure(device, '731904', '555123');
    const { body, exportKey } = await unlock(device, '555123');
    assert.equal(body.ok, true, JSON.stringify(body));
    assert.equal(exportKey, panicExport);
    assert.notEqual(panicExport, normalExport);
    assert.equal((await unlock(device, '731904')).exportKey, normalExport);
    assert.deepEqual(api.server.state.devicePin.panics.map((p) => p.material), [EMPTY_MATERIAL]);
});

test('five attempts that open nothing lock PIN entry', { skip }, async () => {
    const device = await api.newDevice();
    await configure(device, '731904');
    const start = await pinCall({ op: 'client_start', pin: '000000' });
    const outcomes = [];
    for (let i = 0; i < 5; i++) {
        const { attempt } = await ok(device.post('/api/v2/pin/attempts', { expectedRevision: 1 }));
        await ok(device.post('/api/v2/pin/attempts/begin', { attemptId: attempt.attemptId, message: b64Of(start.value.message) }));
        const { body } = await device.post('/api/v2/pin/attempts/finish',
            { attemptId: attempt.attemptId, message: Buffer.alloc(64).toString('base64'), material: EMPTY_MATERIAL });
        outcomes.push(trueFlags(body.errors));
    }
    assert.deepEqual(outcomes, ['pinInvalid', 'pinInvalid', 'pinInvalid', 'pinInvalid', 'pinLocked']);
    const { body } = await device.post('/api/v2/pin/attempts', { expectedRevision: 1 });
    assert.deepEqual(body, refused('attempt', ATTEMPT_FLAGS, 'pinLocked'));
    assert.ok(Date.parse((await ok(device.get('/api/v2/pin'))).status.lockedUntil) > Date.now());
});

test('a retried finish gets the same answer: a wrong PIN counts once, panic material arrives once', { skip }, async () => {
    const device = await api.newDevice();
    await configure(device, '731904', '555123');
    const material = { manifest: '', signature: '', packets: [] };
    // One attempt per PIN, each finish sent twice as a client does after a lost answer.
    async function twice(pin) {
        const { attempt } = await ok(device.post('/api/v2/pin/attempts', { expectedRevision: 1 }));
        const start = await pinCall({ op: 'client_start', pin });
        const { challenge } = await ok(device.post('/api/v2/pin/attempts/begin', { attemptId: attempt.attemptId, message: b64Of(start.value.message) }));
        let final = crypto.randomBytes(64).toString('base64');
        for (const message of challenge.messages) {
            const finish = await pinCall({ op: 'client_finish', pin, state: start.value.state, message: hexOf(message), context: challenge.context });
            if (finish.ok) final = b64Of(finish.value.message);
        }
        const body = { attemptId: attempt.attemptId, message: final, material };
        const first = (await device.post('/api/v2/pin/attempts/finish', body)).body;
        const second = (await device.post('/api/v2/pin/attempts/finish', body)).body;
        const other = (await device.post('/api/v2/pin/attempts/finish', { ...body, message: crypto.randomBytes(64).toString('base64') })).body;
        return { first, second, other };
    }
    const wrong = await twice('000000');
    assert.deepEqual(wrong.second, wrong.first);
    assert.deepEqual(wrong.other, refused('access', ATTEMPT_FLAGS, 'attemptUnavailable'));
    // Counted once: three more wrong PINs make four, one short of the lock.
    for (let i = 0; i < 3; i++)
        assert.equal(trueFlags((await unlock(device, '000000')).body.errors), 'pinInvalid');
    assert.equal((await unlock(device, '731904')).body.ok, true);
    const panicsBefore = api.server.state.devicePin.panics.length;
    const panic = await twice('555123');
    assert.equal(panic.first.ok, true);
    assert.equal(panic.second.access.grant, panic.first.access.grant);
    assert.equal(api.server.state.devicePin.panics.length, panicsBefore + 1);
});
