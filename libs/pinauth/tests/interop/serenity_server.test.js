// Our OPAQUE client against the server functions of @serenity-kit/opaque, which no one here
// wrote. That package takes no context, so the login runs with the empty context.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const opaque = require('@serenity-kit/opaque');
const { startPeer, hex, fromB64url, toB64url } = require('./peer.js');

const PIN = hex(Buffer.from('482915'));
const OWN_ARGON2ID = { 'argon2id-custom': { iterations: 3, memory: 65536, parallelism: 1 } };

let peer;
test.before(async () => {
    await opaque.ready;
    peer = startPeer();
});
test.after(() => peer.stop());

async function registerWithOurClient(serverSetup, userIdentifier, ksf, password = PIN) {
    const start = await peer.call({ cmd: 'register_start', password });
    const { registrationResponse } = opaque.server.createRegistrationResponse({
        serverSetup, userIdentifier, registrationRequest: toB64url(start.request),
    });
    const finish = await peer.call({
        cmd: 'register_finish', password, blind: start.blind,
        response: hex(fromB64url(registrationResponse)), ksf,
    });
    assert.equal(finish.ok, true, finish.error);
    assert.equal(finish.record.length, 2 * 192);
    return { record: finish.record, exportKey: finish.export_key };
}

async function loginWithOurClient(serverSetup, userIdentifier, record, ksf, password = PIN) {
    const start = await peer.call({ cmd: 'login_start', password });
    const { serverLoginState, loginResponse } = opaque.server.startLogin({
        serverSetup, userIdentifier, registrationRecord: toB64url(record), startLoginRequest: toB64url(start.ke1),
    });
    const ke2 = hex(fromB64url(loginResponse));
    assert.equal(ke2.length, 2 * 320);
    const finish = await peer.call({
        cmd: 'login_finish', password, state: start.state, ke2, context: '', ksf,
    });
    return { finish, serverLoginState };
}

for (const ksf of ['identity', 'argon2id']) {
    test(`registers and logs in against the reference server (${ksf}) with equal session keys`, async () => {
        const serverSetup = opaque.server.createSetup();
        const user = 'device-1';
        const registration = await registerWithOurClient(serverSetup, user, ksf);
        const { finish, serverLoginState } = await loginWithOurClient(serverSetup, user, registration.record, ksf);
        assert.equal(finish.ok, true, finish.error);
        const { sessionKey } = opaque.server.finishLogin({ serverLoginState, finishLoginRequest: toB64url(finish.ke3) });
        assert.equal(hex(fromB64url(sessionKey)), finish.session_key);
        assert.equal(finish.export_key, registration.exportKey);
    });
}

test('a wrong PIN does not open the reference server response', async () => {
    const serverSetup = opaque.server.createSetup();
    const registration = await registerWithOurClient(serverSetup, 'device-2', 'argon2id');
    const { finish } = await loginWithOurClient(serverSetup, 'device-2', registration.record, 'argon2id',
        hex(Buffer.from('482916')));
    assert.deepEqual(finish, { ok: false, error: 'envelope recovery failed' });
});

test('a record made by the reference client with our Argon2id parameters opens with our client', async () => {
    // Proves the key-stretching step is plain Argon2id (zero salt, 64-byte output), not our own variant.
    const serverSetup = opaque.server.createSetup();
    const password = '482915';
    const start = opaque.client.startRegistration({ password });
    const { registrationResponse } = opaque.server.createRegistrationResponse({
        serverSetup, userIdentifier: 'device-3', registrationRequest: start.registrationRequest,
    });
    const theirs = opaque.client.finishRegistration({
        password, registrationResponse, clientRegistrationState: start.clientRegistrationState, keyStretching: OWN_ARGON2ID,
    });
    const { finish, serverLoginState } = await loginWithOurClient(serverSetup, 'device-3',
        hex(fromB64url(theirs.registrationRecord)), 'argon2id');
    assert.equal(finish.ok, true, finish.error);
    assert.equal(finish.export_key, hex(fromB64url(theirs.exportKey)));
    const { sessionKey } = opaque.server.finishLogin({ serverLoginState, finishLoginRequest: toB64url(finish.ke3) });
    assert.equal(hex(fromB64url(sessionKey)), finish.session_key);
});
