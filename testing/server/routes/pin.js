// The legacy account PIN under /api/v1/pin: the server keeps a 16-byte salt and a 32-byte proof
// per account. Change and removal need "X-Pin-Proof" of the current PIN; a wrong proof is 403
// "pinInvalid", the proof of an earlier PIN 403 "pinChanged", and after five wrong proofs entry
// is locked for a minute (403 "pinLocked", and `lockedUntil` in the status).
'use strict';

const store = require('../lib/account_store.js');
const pins = require('../lib/pin_state.js');

module.exports = function register(server) {
    store.install(server);

    const refusal = (errors) => ({ status: 200, body: { errors, ok: false } });
    // The body's salt and proof when both are canonical Base64 of 16 and 32 bytes.
    function saltAndProof(req) {
        const body = store.jsonBody(req);
        if (!body || !store.strictBase64(body.salt, 16, 16) || !store.strictBase64(body.proof, 32, 32))
            return null;
        return { salt: body.salt, proof: body.proof };
    }
    function requireProof(req, accountId) {
        const code = pins.checkLegacyProof(server, req, accountId);
        if (code)
            throw server.error(403, code);
    }

    server.route('GET', '/api/v1/pin', async (req) => {
        const { account } = store.who(server, req);
        const pin = pins.legacyPin(server, account.id);
        const locked = pin && pin.lockedUntil > Date.now();
        return {
            status: 200,
            body: {
                status: {
                    configured: Boolean(pin), salt: pin ? pin.salt : null,
                    lockedUntil: locked ? new Date(pin.lockedUntil).toISOString() : null,
                },
                ok: true,
            },
        };
    });

    server.route('POST', '/api/v1/pin', async (req) => {
        const { account } = store.who(server, req);
        const flags = (set) => store.flags(['invalidInput', 'alreadyConfigured'], set);
        const given = saltAndProof(req);
        if (!given)
            return refusal(flags(['invalidInput']));
        if (pins.legacyPin(server, account.id))
            return refusal(flags(['alreadyConfigured']));
        pins.legacyPins(server).set(account.id, { ...given, failures: 0, lockedUntil: 0, retired: [] });
        return { status: 200, body: { ok: true } };
    });

    server.route('PUT', '/api/v1/pin', async (req) => {
        const { account } = store.who(server, req);
        const flags = (set) => store.flags(['invalidInput', 'notConfigured'], set);
        const pin = pins.legacyPin(server, account.id);
        if (!pin)
            return refusal(flags(['notConfigured']));
        requireProof(req, account.id);
        const given = saltAndProof(req);
        if (!given)
            return refusal(flags(['invalidInput']));
        pin.retired.push(pin.proof);
        Object.assign(pin, given);
        return { status: 200, body: { ok: true } };
    });

    server.route('DELETE', '/api/v1/pin', async (req) => {
        const { account } = store.who(server, req);
        if (!pins.legacyPin(server, account.id))
            return { status: 200, body: { ok: false } };
        requireProof(req, account.id);
        pins.legacyPins(server).delete(account.id);
        return { status: 200, body: { ok: true } };
    });
};
