// The server half of OPAQUE against the RFC 9807 ristretto255-SHA512 vectors (real 1 and 2, fake
// 1), replaying their fixed randomness, and its refusals.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const opaque = require('../lib/opaque_server.js');

const VECTOR_FILE = process.env.PINAUTH_VECTORS
    ?? path.join(__dirname, '../../../tests/libs/pinauth/data/rfc9807_ristretto255.txt');

function readVectors() {
    const vectors = {};
    let current;
    for (const line of fs.readFileSync(VECTOR_FILE, 'utf8').split('\n')) {
        if (!line || line.startsWith('#')) continue;
        if (line.startsWith('[')) {
            current = vectors[line.slice(1, -1)] = {};
            continue;
        }
        const [key, hex] = line.split(': ');
        current[key] = new Uint8Array(Buffer.from(hex, 'hex'));
    }
    return vectors;
}

const vectors = readVectors();
const hex = (b) => Buffer.from(b).toString('hex');

function scripted(...values) {
    const queue = [...values];
    return (n) => {
        const next = queue.shift();
        assert.equal(next?.length, n, 'unexpected random draw');
        return next;
    };
}

const setupOf = (v) => ({
    oprfSeed: v.oprf_seed, serverPrivateKey: v.server_private_key, serverPublicKey: v.server_public_key,
});

for (const name of ['real-1', 'real-2']) {
    test(`matches RFC 9807 ${name} byte for byte`, () => {
        const v = vectors[name];
        const setup = setupOf(v);
        const response = opaque.createRegistrationResponse({
            setup, credentialIdentifier: v.credential_identifier, request: v.registration_request,
        });
        assert.equal(hex(response), hex(v.registration_response));

        const { ke2, state } = opaque.startLogin({
            setup, credentialIdentifier: v.credential_identifier, record: v.registration_upload, ke1: v.KE1,
            context: v.Context, serverIdentity: v.server_identity, clientIdentity: v.client_identity,
            random: scripted(v.masking_nonce, v.server_nonce, v.server_keyshare_seed),
        });
        assert.equal(hex(ke2), hex(v.KE2));
        assert.equal(hex(opaque.finishLogin(state, v.KE3)), hex(v.session_key));
    });
}

test('answers an unknown credential like RFC 9807 fake vector 1', () => {
    const v = vectors['fake-1'];
    const record = new Uint8Array([...v.client_public_key, ...v.masking_key, ...new Uint8Array(96)]);
    const { ke2 } = opaque.startLogin({
        setup: setupOf(v), credentialIdentifier: v.credential_identifier, record, ke1: v.KE1,
        context: v.Context, serverIdentity: v.server_identity, clientIdentity: v.client_identity,
        random: scripted(v.masking_nonce, v.server_nonce, v.server_keyshare_seed),
    });
    assert.equal(hex(ke2), hex(v.KE2));
});

test('refuses a KE3 that does not match, and malformed or invalid inputs', () => {
    const v = vectors['real-1'];
    const setup = setupOf(v);
    const login = (overrides) => () => opaque.startLogin({
        setup, credentialIdentifier: v.credential_identifier, record: v.registration_upload, ke1: v.KE1,
        context: v.Context, ...overrides,
    });
    const { state } = login({})();
    const tampered = new Uint8Array(v.KE3);
    tampered[0] ^= 1;
    const withBlind = (fill) => new Uint8Array([...new Uint8Array(32).fill(fill), ...v.KE1.subarray(32)]);
    const withClientKey = new Uint8Array(v.registration_upload);
    withClientKey.fill(0, 0, 32);
    const cases = [
        ['KE3 altered', () => opaque.finishLogin(state, tampered), 'clientAuthentication'],
        ['KE3 short', () => opaque.finishLogin(state, v.KE3.subarray(1)), 'invalidInput'],
        ['blinded element is the identity', login({ ke1: withBlind(0) }), 'invalidPoint'],
        ['blinded element not canonical', login({ ke1: withBlind(0xff) }), 'invalidPoint'],
        ['KE1 short', login({ ke1: v.KE1.subarray(1) }), 'invalidInput'],
        ['record with the identity as client key', login({ record: withClientKey }), 'invalidPoint'],
        ['registration request not canonical', () => opaque.createRegistrationResponse({
            setup, credentialIdentifier: v.credential_identifier, request: new Uint8Array(32).fill(0xff),
        }), 'invalidPoint'],
    ];
    for (const [why, run, code] of cases) {
        assert.throws(run, (e) => e instanceof opaque.OpaqueError && e.code === code, why);
    }
});

test('gives each credential identifier its own OPRF key and a fresh setup its own keys', () => {
    const v = vectors['real-1'];
    const setup = opaque.createServerSetup();
    const a = opaque.createRegistrationResponse({ setup, credentialIdentifier: Buffer.from('a'), request: v.registration_request });
    const b = opaque.createRegistrationResponse({ setup, credentialIdentifier: Buffer.from('b'), request: v.registration_request });
    assert.notEqual(hex(a.subarray(0, 32)), hex(b.subarray(0, 32)));
    assert.equal(hex(a.subarray(32)), hex(setup.serverPublicKey));
    assert.notEqual(hex(opaque.createServerSetup().serverPublicKey), hex(setup.serverPublicKey));
});
