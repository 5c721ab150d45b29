// The shared library's vesk_pin_call (through the peer tool, PINAUTH_PEER, loading PINAUTH_LIBRARY)
// against this server's OPAQUE half, with the contract's Argon2id and a login context.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const opaque = require('../lib/opaque_server.js');

const { startPeer } = require(path.join(
    process.env.PINAUTH_INTEROP_DIR ?? path.join(__dirname, '../../../libs/pinauth/tests/interop'), 'peer.js'));

const hex = (b) => Buffer.from(b).toString('hex');
const bin = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const CONTEXT = 'vesk/pin/1|cred|1|0123456789abcdef0123456789abcdef|unlock';

// The peer tool comes from the C++ build; the whole-folder run of this server's tests has none.
const skip = process.env.PINAUTH_PEER ? false : 'needs the PIN library peer tool (PINAUTH_PEER)';

let peer;
test.before(() => { if (!skip) peer = startPeer(); });
test.after(() => peer?.stop());

async function pinCall(request) {
    const { count, answer } = await peer.call({ cmd: 'pin_call', request: JSON.stringify(request) });
    assert.ok(count > 0 && count <= 16384, `count ${count}`);
    return JSON.parse(answer);
}

async function register(setup, credentialIdentifier, pin) {
    const start = await pinCall({ op: 'register_start', pin });
    assert.equal(start.ok, true, start.error);
    const response = opaque.createRegistrationResponse({ setup, credentialIdentifier, request: bin(start.value.message) });
    const finish = await pinCall({ op: 'register_finish', pin, state: start.value.state, message: hex(response) });
    assert.equal(finish.ok, true, finish.error);
    return { record: opaque.checkRegistrationRecord(bin(finish.value.message)), exportKey: finish.value.export };
}

// One login: KE1 from the library, KE2 from the server, the library's finish (optionally with
// the KE2 or context altered), then the server's check of KE3.
async function login(setup, credentialIdentifier, record, pin, { alter = (b) => b, context = CONTEXT } = {}) {
    const start = await pinCall({ op: 'client_start', pin });
    assert.equal(start.ok, true, start.error);
    const server = opaque.startLogin({
        setup, credentialIdentifier, record, ke1: bin(start.value.message), context: Buffer.from(CONTEXT),
    });
    const finish = await pinCall({
        op: 'client_finish', pin, state: start.value.state, message: hex(alter(server.ke2)), context,
    });
    if (!finish.ok) return { ok: false, error: finish.error };
    const sessionKey = opaque.finishLogin(server.state, bin(finish.value.message));
    return { ok: true, exportKey: finish.value.export, sessionKey };
}

test('registers and logs in through vesk_pin_call; the export key is stable across logins', { skip }, async () => {
    const setup = opaque.createServerSetup();
    const id = Buffer.from('vesk/pin/1/a/b/normal');
    const { record, exportKey } = await register(setup, id, '204816');
    const first = await login(setup, id, record, '204816');
    const second = await login(setup, id, record, '204816');
    assert.equal(first.ok, true, first.error);
    assert.equal(second.ok, true, second.error);
    assert.equal(first.exportKey.length, 128);
    assert.equal(first.exportKey, exportKey);
    assert.equal(second.exportKey, exportKey);
});

test('a wrong PIN, a tampered KE2 and a mismatched context all fail with ok: false', { skip }, async () => {
    const setup = opaque.createServerSetup();
    const id = Buffer.from('vesk/pin/1/a/b/normal');
    const { record } = await register(setup, id, '204816');
    const flip = (at) => (b) => { const c = new Uint8Array(b); c[at] ^= 0x80; return c; };
    const cases = [
        ['wrong PIN', '204817', {}],
        ['KE2 server MAC altered', '204816', { alter: flip(300) }],
        ['KE2 masked envelope altered', '204816', { alter: flip(120) }],
        ['KE2 server keyshare altered', '204816', { alter: flip(230) }],
        ['context of another attempt', '204816', { context: CONTEXT.replace('|1|', '|2|') }],
    ];
    for (const [why, pin, options] of cases) {
        const outcome = await login(setup, id, record, pin, options);
        assert.equal(outcome.ok, false, why);
        assert.match(outcome.error, /\S/, why);
    }
});

test('a response for an unknown credential does not open with any PIN', { skip }, async () => {
    const setup = opaque.createServerSetup();
    const outcome = await login(setup, Buffer.from('nobody'), opaque.createFakeRecord(), '000000');
    assert.equal(outcome.ok, false);
});
