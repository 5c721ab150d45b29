// The server half of OPAQUE-3DH (RFC 9807) with ristretto255-SHA512, HKDF/HMAC-SHA512: the
// registration response, the credential response (real or fake record), the 3DH response and
// the check of the client's KE3. The key-stretching function runs only on the client, so nothing
// here depends on it. Bytes in and out are Uint8Array (Buffer works too).
'use strict';

const crypto = require('node:crypto');
const ed25519 = require('@noble/curves/ed25519.js');
const { sha512 } = require('@noble/hashes/sha2.js');
const { hmac } = require('@noble/hashes/hmac.js');
const hkdf = require('@noble/hashes/hkdf.js');

// @noble/curves 2.x names the group ristretto255.Point; 1.x exported RistrettoPoint.
const Point = ed25519.ristretto255?.Point ?? ed25519.RistrettoPoint;
const ORDER = 7237005577332262213973186563042994240857116359379907606001950938285454250989n;
const toBytes = (point) => (point.toBytes ? point.toBytes() : point.toRawBytes());

const Nh = 64;
const Npk = 32;
const Nn = 32;
const ENVELOPE = Nn + Nh;
const SIZES = Object.freeze({
    registrationRequest: 32, registrationResponse: 64, registrationRecord: 192,
    ke1: 96, ke2: 320, ke3: 64,
});

class OpaqueError extends Error {
    constructor(code) {
        super(code);
        this.code = code; // 'invalidInput' | 'invalidPoint' | 'clientAuthentication'
    }
}

const te = new TextEncoder();
const bytes = (text) => te.encode(text);
const OPRF_CONTEXT = new Uint8Array([...bytes('OPRFV1-'), 0, ...bytes('-ristretto255-SHA512')]);

function concat(...parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
        out.set(p, at);
        at += p.length;
    }
    return out;
}

function be16(n) {
    if (n > 0xffff) throw new OpaqueError('invalidInput');
    return new Uint8Array([n >> 8, n & 0xff]);
}

function requireSize(value, size) {
    if (!(value instanceof Uint8Array) || value.length !== size) throw new OpaqueError('invalidInput');
    return value;
}

function wipe(...buffers) {
    for (const b of buffers) if (b instanceof Uint8Array) b.fill(0);
}

function constantTimeEqual(a, b) {
    return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// RFC 9380 expand_message_xmd with SHA-512.
function expandMessageXmd(msg, dst, length) {
    const ell = Math.ceil(length / Nh);
    const dstPrime = concat(dst, new Uint8Array([dst.length]));
    const b0 = sha512(concat(new Uint8Array(128), msg, be16(length), new Uint8Array([0]), dstPrime));
    const blocks = [];
    let previous = sha512(concat(b0, new Uint8Array([1]), dstPrime));
    blocks.push(previous);
    for (let i = 2; i <= ell; i++) {
        const mixed = b0.map((x, k) => x ^ previous[k]);
        previous = sha512(concat(mixed, new Uint8Array([i]), dstPrime));
        blocks.push(previous);
    }
    return concat(...blocks).slice(0, length);
}

function leToBigInt(b) {
    let n = 0n;
    for (let i = b.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(b[i]);
    return n;
}

function bigIntToLe(n, length) {
    const out = new Uint8Array(length);
    for (let i = 0; i < length; i++, n >>= 8n) out[i] = Number(n & 0xffn);
    return out;
}

function hashToScalar(msg, dst) {
    return leToBigInt(expandMessageXmd(msg, dst, 64)) % ORDER;
}

// RFC 9497 DeriveKeyPair(seed, info) for ristretto255-SHA512.
function deriveKeyPair(seed, info) {
    const dst = concat(bytes('DeriveKeyPair'), OPRF_CONTEXT);
    const input = concat(seed, be16(info.length), info);
    for (let counter = 0; counter <= 255; counter++) {
        const sk = hashToScalar(concat(input, new Uint8Array([counter])), dst);
        if (sk !== 0n) return { sk, pk: toBytes(Point.BASE.multiply(sk)) };
    }
    throw new OpaqueError('invalidInput');
}

// A canonical encoding of a point other than the identity.
function decodeElement(encoded) {
    requireSize(encoded, Npk);
    let point;
    try {
        point = Point.fromBytes ? Point.fromBytes(encoded) : Point.fromHex(encoded);
    } catch {
        throw new OpaqueError('invalidPoint');
    }
    if (point.equals(Point.ZERO)) throw new OpaqueError('invalidPoint');
    return point;
}

const dh = (sk, encoded) => toBytes(decodeElement(encoded).multiply(sk));
const expand = (prk, info, length) => hkdf.expand(sha512, prk, info, length);

function expandLabel(secret, label, context) {
    const full = bytes('OPAQUE-' + label);
    return expand(secret, concat(be16(Nh), new Uint8Array([full.length]), full,
        new Uint8Array([context.length]), context), Nh);
}

function oprfKey(oprfSeed, credentialIdentifier) {
    const seed = expand(oprfSeed, concat(credentialIdentifier, bytes('OprfKey')), 32);
    return deriveKeyPair(seed, bytes('OPAQUE-DeriveKeyPair')).sk;
}

const defaultRandom = (n) => new Uint8Array(crypto.randomBytes(n));

// The server's long-term material: a 64-byte OPRF seed and a 3DH key pair.
function createServerSetup(random = defaultRandom) {
    const oprfSeed = random(Nh);
    const { sk, pk } = deriveKeyPair(random(32), bytes('OPAQUE-DeriveDiffieHellmanKeyPair'));
    return { oprfSeed, serverPrivateKey: bigIntToLe(sk, 32), serverPublicKey: pk };
}

// CreateRegistrationResponse: evaluated element || server public key.
function createRegistrationResponse({ setup, credentialIdentifier, request }) {
    const blinded = decodeElement(requireSize(request, SIZES.registrationRequest));
    const evaluated = toBytes(blinded.multiply(oprfKey(setup.oprfSeed, credentialIdentifier)));
    return concat(evaluated, setup.serverPublicKey);
}

// A record is accepted when its size is right and its client key is a valid element.
function checkRegistrationRecord(record) {
    requireSize(record, SIZES.registrationRecord);
    decodeElement(record.subarray(0, Npk));
    return record;
}

// The stand-in for an unknown credential: random key and masking key, all-zero envelope. The
// client cannot tell its response from a real one without the right PIN.
function createFakeRecord(random = defaultRandom) {
    const { pk } = deriveKeyPair(random(32), bytes('OPAQUE-DeriveDiffieHellmanKeyPair'));
    return concat(pk, random(Nh), new Uint8Array(ENVELOPE));
}

// GenerateKE2. Returns the 320-byte KE2 and the state ServerFinish needs; the state holds the
// session key and the expected client MAC, so its holder must wipe it (forgetLogin) when done.
function startLogin({ setup, credentialIdentifier, record, ke1, context = new Uint8Array(0),
    serverIdentity, clientIdentity, random = defaultRandom }) {
    checkRegistrationRecord(record);
    requireSize(ke1, SIZES.ke1);
    const clientPublicKey = record.subarray(0, Npk);
    const maskingKey = record.subarray(Npk, Npk + Nh);
    const envelope = record.subarray(Npk + Nh);

    // CreateCredentialResponse
    const blinded = decodeElement(ke1.subarray(0, 32));
    const evaluated = toBytes(blinded.multiply(oprfKey(setup.oprfSeed, credentialIdentifier)));
    const maskingNonce = random(Nn);
    const pad = expand(maskingKey, concat(maskingNonce, bytes('CredentialResponsePad')), Npk + ENVELOPE);
    const masked = concat(setup.serverPublicKey, envelope).map((x, i) => x ^ pad[i]);
    const credentialResponse = concat(evaluated, maskingNonce, masked);

    // AuthServerRespond
    const serverNonce = random(Nn);
    const keyshare = deriveKeyPair(random(32), bytes('OPAQUE-DeriveDiffieHellmanKeyPair'));
    const clientKeyshare = ke1.subarray(64, 96);
    const serverId = serverIdentity ?? setup.serverPublicKey;
    const clientId = clientIdentity ?? clientPublicKey;
    const preamble = concat(bytes('OPAQUEv1-'), be16(context.length), context,
        be16(clientId.length), clientId, ke1, be16(serverId.length), serverId,
        credentialResponse, serverNonce, keyshare.pk);
    const serverSk = leToBigInt(setup.serverPrivateKey);
    const ikm = concat(dh(keyshare.sk, clientKeyshare), dh(serverSk, clientKeyshare),
        dh(keyshare.sk, clientPublicKey));
    const prk = hkdf.extract(sha512, ikm, new Uint8Array(0));
    const preambleHash = sha512(preamble);
    const handshakeSecret = expandLabel(prk, 'HandshakeSecret', preambleHash);
    const sessionKey = expandLabel(prk, 'SessionKey', preambleHash);
    const km2 = expandLabel(handshakeSecret, 'ServerMAC', new Uint8Array(0));
    const km3 = expandLabel(handshakeSecret, 'ClientMAC', new Uint8Array(0));
    const serverMac = hmac(sha512, km2, preambleHash);
    const expectedClientMac = hmac(sha512, km3, sha512(concat(preamble, serverMac)));
    wipe(ikm, prk, handshakeSecret, km2, km3, pad);
    return {
        ke2: concat(credentialResponse, serverNonce, keyshare.pk, serverMac),
        state: { expectedClientMac, sessionKey },
    };
}

// ServerFinish: the session key when KE3 verifies, else an OpaqueError('clientAuthentication').
function finishLogin(state, ke3) {
    requireSize(ke3, SIZES.ke3);
    if (!constantTimeEqual(Buffer.from(ke3), Buffer.from(state.expectedClientMac))) {
        throw new OpaqueError('clientAuthentication');
    }
    return state.sessionKey;
}

function forgetLogin(state) {
    if (state) wipe(state.expectedClientMac, state.sessionKey);
}

module.exports = {
    SIZES,
    OpaqueError,
    createServerSetup,
    createRegistrationResponse,
    checkRegistrationRecord,
    createFakeRecord,
    startLogin,
    finishLogin,
    forgetLogin,
};
