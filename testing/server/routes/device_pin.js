// Device-PIN operations under /api/v2/pin: status, the three attempt steps, PIN sessions, and the
// configuration road (prepare, register, stage, activate, remove, unprotected recovery). The OPAQUE
// arithmetic is lib/opaque_server.js, the per-device records and grants lib/pin_state.js; this
// file keeps the rules. Refusals carry the whole errors record and the answer's payload as null.
'use strict';

const crypto = require('node:crypto');
const opaque = require('../lib/opaque_server.js');
const store = require('../lib/account_store.js');
const pins = require('../lib/pin_state.js');
const emergency = require('../lib/emergency_store.js');

const ATTEMPT_SECONDS = 120;
// How long a finished attempt answers a retry the same way (the client's own retry window).
const FINISH_RETRY_SECONDS = 300;
const TICKET_SECONDS = 300;
const GRANT_SECONDS = 300;
const MAX_FAILURES = 5;
const LOCK_SECONDS = 60;
const TARGETS = ['normal', 'normal-and-panic', 'unprotected'];
const PURPOSES = { setup: TARGETS, change: ['normal', 'normal-and-panic'], migrate: ['normal', 'unprotected'], remove: ['unprotected'] };

const iso = (ms) => new Date(ms).toISOString();
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const hexOf = (uuid) => uuid.replace(/-/g, '');

// Standard Base64 of exactly `size` bytes that encodes back to the same text, or null.
function strictBytes(text, size) {
    if (typeof text !== 'string') return null;
    const bytes = Buffer.from(text, 'base64');
    if (bytes.length !== size || bytes.toString('base64') !== text) return null;
    return new Uint8Array(bytes);
}

// Credential ids carry account and device ids as 32 hex digits; ids that are not UUIDs are
// mapped to one (stable) so any account a test adds still works.
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
function derivedId(text) {
    const h = crypto.createHash('sha256').update(String(text)).digest('hex');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-8${h.slice(17, 20)}-${h.slice(20, 32)}`;
}
const uuidLike = (id) => (UUID.test(id) ? id : derivedId(id));

const ATTEMPT_FLAGS = ['invalidInput', 'revisionConflict', 'attemptUnavailable', 'pinInvalid', 'pinLocked', 'protectionRequired'];
const CONFIGURATION_FLAGS = ['invalidInput', 'authorityRequired', 'revisionConflict', 'registrationUnavailable', 'codesEqual', 'migrationRequired', 'emergencySetupRequired'];
// A refusal of an answer whose payload member is `payload`, with the flag set among `names`.
const refusalOf = (payload, names) => (flag) => ({
    status: 200, body: { [payload]: null, errors: store.flags(names, [flag]), ok: false },
});
// Each route's body: an object with exactly these members of these types, or null.
function fields(body, spec) {
    if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
    for (const [key, type] of Object.entries(spec)) {
        const optional = type.endsWith('?');
        const value = body[key];
        if (value === undefined || value === null) {
            if (!optional) return null;
            continue;
        }
        const want = optional ? type.slice(0, -1) : type;
        if (want === 'integer' ? !Number.isSafeInteger(value) : typeof value !== want) return null;
    }
    return body;
}

module.exports = function register(server) {
    store.install(server);
    const state = () => pins.devicePin(server);
    // The caller's device record; an unknown secret is 401 "unauthorized", a revoked device's
    // 401 "deviceRevoked". Device ids are those of the account area (GET /api/v1/devices).
    function caller(req) {
        const { account, device } = store.who(server, req);
        return pins.deviceRecord(server, account.id, device.id);
    }

    const locked = (device) => device.lockedUntil > Date.now();
    const liveGrant = (req, device) => Boolean(pins.liveGrant(server, req, device));

    // `payload`: the answer's payload member, written as null in refusals.
    function route(method, path, payload, flags, handler) {
        const refusal = payload ? refusalOf(payload, flags) : null;
        server.route(method, path, async (req) => handler(req, caller(req), refusal));
    }

    route('GET', '/api/v2/pin', null, null, (req, device) => ({
        status: 200,
        body: {
            status: {
                protocolVersion: 1, revision: device.revision, configured: device.configured,
                migrationRequired: pins.migrationRequired(server, device), lockedUntil: locked(device) ? iso(device.lockedUntil) : null,
            },
            ok: true,
        },
    }));

    route('POST', '/api/v2/pin/attempts', 'attempt', ATTEMPT_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { expectedRevision: 'integer' });
        if (!body) return refusal('invalidInput');
        if (!device.configured) return refusal('protectionRequired');
        if (body.expectedRevision !== device.revision) return refusal('revisionConflict');
        if (locked(device)) return refusal('pinLocked');
        const attempt = {
            attemptId: crypto.randomUUID(), device, revision: device.revision,
            credentialId: device.credentialId, expiresAt: Date.now() + ATTEMPT_SECONDS * 1000, logins: null,
        };
        // What the device is told; shorter than the real expiry only under the test switch below.
        const announced = state().announcedAttemptSeconds;
        attempt.announcedExpiresAt = announced === undefined || announced === null
            ? attempt.expiresAt : Date.now() + announced * 1000;
        state().attempts.set(attempt.attemptId, attempt);
        return {
            status: 200,
            body: {
                attempt: { attemptId: attempt.attemptId, credentialId: attempt.credentialId, revision: attempt.revision, expiresAt: iso(attempt.announcedExpiresAt) },
                ok: true,
            },
        };
    });

    // The attempt named in the body, if it belongs to this device, is current and unexpired.
    function currentAttempt(body, device, refusal) {
        const attempt = state().attempts.get(body.attemptId);
        if (!attempt || attempt.device !== device || attempt.expiresAt <= Date.now()) return { refused: refusal('attemptUnavailable') };
        if (attempt.revision !== device.revision) return { refused: refusal('revisionConflict') };
        return { attempt };
    }

    route('POST', '/api/v2/pin/attempts/begin', 'challenge', ATTEMPT_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { attemptId: 'string', message: 'string' });
        const ke1 = body && strictBytes(body.message, opaque.SIZES.ke1);
        if (!ke1) return refusal('invalidInput');
        const { attempt, refused } = currentAttempt(body, device, refusal);
        if (refused) return refused;
        if (attempt.logins) return refusal('attemptUnavailable'); // one begin per attempt
        if (locked(device)) return refusal('pinLocked');
        const context = `vesk/pin/1|${attempt.credentialId}|${attempt.revision}|${hexOf(attempt.attemptId)}|unlock`;
        // Always two responses, in random order: a device without a panic PIN gets a fake second
        // one, so neither the count nor the position tells which PINs exist.
        const slots = [['normal', device.slots.normal], ['panic', device.slots.panic ?? null]];
        if (crypto.randomInt(2) === 1) slots.reverse();
        try {
            attempt.logins = slots.map(([slot, record]) => ({
                slot,
                ...opaque.startLogin({
                    setup: state().setup,
                    credentialIdentifier: Buffer.from(`${attempt.credentialId}/${slot}`),
                    record: record ?? device.fakeRecord ?? (device.fakeRecord = opaque.createFakeRecord()),
                    ke1, context: Buffer.from(context),
                }),
            }));
        } catch (error) {
            if (error instanceof opaque.OpaqueError) return refusal('invalidInput');
            throw error;
        }
        return {
            status: 200,
            body: {
                challenge: { attemptId: attempt.attemptId, context, messages: attempt.logins.map((l) => b64(l.ke2)), expiresAt: iso(attempt.announcedExpiresAt) },
                ok: true,
            },
        };
    });

    function issueGrant(device) {
        const grant = { text: b64(crypto.randomBytes(32)), device, expiresAt: Date.now() + GRANT_SECONDS * 1000 };
        state().grants.set(grant.text, grant);
        return { status: 200, body: { access: { grant: grant.text, expiresAt: iso(grant.expiresAt) }, ok: true } };
    }

    route('POST', '/api/v2/pin/attempts/finish', 'access', ATTEMPT_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { attemptId: 'string', message: 'string', material: 'object' });
        const ke3 = body && strictBytes(body.message, opaque.SIZES.ke3);
        const packets = body && emergency.materialPackets(body.material);
        if (!ke3 || !packets) return refusal('invalidInput');
        // A retry of a finished attempt (its answer was lost) gets the same answer again: a wrong
        // PIN is counted once and material is delivered once. Another message is refused.
        const done = state().attempts.get(body.attemptId);
        if (done?.finished && done.device === device) {
            if (done.finished.until <= Date.now()) {
                state().attempts.delete(done.attemptId);
                return refusal('attemptUnavailable');
            }
            if (done.finished.message !== body.message || done.finished.material !== JSON.stringify(body.material)) return refusal('attemptUnavailable');
            return repeatAnswer(done.finished, refusal);
        }
        const { attempt, refused } = currentAttempt(body, device, refusal);
        if (refused) return refused;
        if (!attempt.logins) return refusal('attemptUnavailable');
        const finished = { message: body.message, material: JSON.stringify(body.material), until: Date.now() + FINISH_RETRY_SECONDS * 1000 };
        attempt.finished = finished;
        const answer = finishAttempt(attempt, device, body, ke3, refusal);
        finished.answer = answer;
        return answer;
    });

    // The stored answer of a finished attempt; a grant that has since been closed or run out is
    // not handed out again.
    function repeatAnswer(finished, refusal) {
        const access = finished.answer.body.access;
        if (!access) return finished.answer;
        const grant = state().grants.get(access.grant);
        if (!grant || grant.expiresAt <= Date.now()) return refusal('attemptUnavailable');
        return { status: 200, body: { access: { grant: grant.text, expiresAt: iso(grant.expiresAt) }, ok: true } };
    }

    function finishAttempt(attempt, device, body, ke3, refusal) {
        // 64 zero bytes are the device's word that neither response opened: a wrong PIN, counted
        // as one without a login to check. Any other message that opens nothing counts the same.
        const declaredWrong = ke3.every((byte) => byte === 0);
        let opened = null;
        for (const login of attempt.logins) {
            try {
                if (!declaredWrong) {
                    opaque.finishLogin(login.state, ke3);
                    if (device.slots[login.slot]) opened = login.slot;
                }
            } catch (error) {
                if (!(error instanceof opaque.OpaqueError)) throw error;
            }
            opaque.forgetLogin(login.state);
        }
        if (!opened) {
            device.failures += 1;
            if (device.failures >= MAX_FAILURES) {
                device.failures = 0;
                device.lockedUntil = Date.now() + LOCK_SECONDS * 1000;
                return refusal('pinLocked');
            }
            return refusal('pinInvalid');
        }
        device.failures = 0;
        if (opened === 'panic') {
            state().panics.push({ deviceId: device.deviceId, material: body.material });
            emergency.deliverPanic(server, {
                accountId: device.accountId, deviceId: device.deviceId, attemptId: attempt.attemptId,
                material: body.material,
            });
        }
        return issueGrant(device);
    }

    route('POST', '/api/v2/pin/sessions/renew', 'access', ATTEMPT_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { grant: 'string' });
        if (!body || !strictBytes(body.grant, 32)) return refusal('invalidInput');
        const grant = state().grants.get(body.grant);
        if (!grant || grant.device !== device || grant.expiresAt <= Date.now()) return refusal('attemptUnavailable');
        grant.expiresAt = Date.now() + GRANT_SECONDS * 1000;
        return { status: 200, body: { access: { grant: grant.text, expiresAt: iso(grant.expiresAt) }, ok: true } };
    });

    route('POST', '/api/v2/pin/sessions/close', null, null, (req, device) => {
        const body = fields(req.body, { grant: 'string' });
        if (!body) return { status: 400, body: { code: 'invalidInput' } };
        const grant = state().grants.get(body.grant);
        if (grant && grant.device === device) state().grants.delete(body.grant);
        return { status: 200, body: { ok: true } };
    });

    route('POST', '/api/v2/pin/configuration', 'ticket', CONFIGURATION_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { expectedRevision: 'integer', target: 'string', purpose: 'string' });
        if (!body || body.expectedRevision < 0 || !PURPOSES[body.purpose]?.includes(body.target)) return refusal('invalidInput');
        if (req.headers['x-pin-grant'] !== undefined && req.headers['x-pin-proof'] !== undefined) return refusal('invalidInput');
        if (body.expectedRevision !== device.revision) return refusal('revisionConflict');
        const migrating = pins.migrationRequired(server, device);
        // A legacy device without a legacy PIN has nothing to prove: it sets up anew.
        const legacyPin = migrating && pins.legacyPin(server, device.accountId) !== null;
        if (migrating && body.purpose !== (legacyPin ? 'migrate' : 'setup')) return refusal('migrationRequired');
        if (!migrating && body.purpose === 'migrate') return refusal('registrationUnavailable');
        if (device.configured && body.purpose === 'setup') return refusal('registrationUnavailable');
        if (device.configured && !liveGrant(req, device)) return refusal('authorityRequired');
        if (legacyPin && pins.checkLegacyProof(server, req, device.accountId)) return refusal('authorityRequired');
        const ticket = {
            registrationId: crypto.randomUUID(), capability: b64(crypto.randomBytes(32)), device,
            target: body.target, revision: device.revision + 1, expiresAt: Date.now() + TICKET_SECONDS * 1000,
            credentialId: `vesk/pin/1/${hexOf(uuidLike(device.accountId))}/${hexOf(uuidLike(device.deviceId))}/${crypto.randomBytes(16).toString('hex')}`,
            removalKey: body.target === 'unprotected' ? b64(crypto.randomBytes(32)) : undefined,
            responses: null, staged: null,
        };
        state().tickets.set(ticket.registrationId, ticket);
        const { registrationId, capability, credentialId, revision, removalKey } = ticket;
        return {
            status: 200,
            body: { ticket: { registrationId, capability, credentialId, revision, expiresAt: iso(ticket.expiresAt), ...(removalKey ? { removalKey } : {}) }, ok: true },
        };
    });

    // The ticket named by registrationId and capability for this device, or a refusal.
    function currentTicket(body, device, refusal, { allowExpired = false } = {}) {
        const ticket = state().tickets.get(body.registrationId);
        if (!ticket || ticket.device !== device || ticket.capability !== body.capability) return { refused: refusal('registrationUnavailable') };
        if (!allowExpired && ticket.expiresAt <= Date.now()) return { refused: refusal('registrationUnavailable') };
        if (ticket.revision !== device.revision + 1) return { refused: refusal('revisionConflict') };
        return { ticket };
    }

    const opaqueStep = (refusal, run) => {
        try {
            return run();
        } catch (error) {
            if (error instanceof opaque.OpaqueError) return refusal('invalidInput');
            throw error;
        }
    };

    route('POST', '/api/v2/pin/configuration/register', 'registration', CONFIGURATION_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { registrationId: 'string', capability: 'string', normalRequest: 'string', panicRequest: 'string?' });
        if (!body) return refusal('invalidInput');
        const { ticket, refused } = currentTicket(body, device, refusal);
        if (refused) return refused;
        const panic = ticket.target === 'normal-and-panic';
        const normalRequest = strictBytes(body.normalRequest, opaque.SIZES.registrationRequest);
        const panicRequest = panic ? strictBytes(body.panicRequest, opaque.SIZES.registrationRequest) : null;
        if (ticket.target === 'unprotected' || !normalRequest || (panic !== Boolean(panicRequest)) || (!panic && body.panicRequest != null)) return refusal('invalidInput');
        return opaqueStep(refusal, () => {
            const respond = (slot, request) => opaque.createRegistrationResponse({
                setup: state().setup, credentialIdentifier: Buffer.from(`${ticket.credentialId}/${slot}`), request,
            });
            const normalResponse = b64(respond('normal', normalRequest));
            const panicResponse = panic ? b64(respond('panic', panicRequest)) : null;
            ticket.responses = true;
            return { status: 200, body: { registration: { normalResponse, panicResponse }, ok: true } };
        });
    });

    route('POST', '/api/v2/pin/configuration/stage', 'staged', CONFIGURATION_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { registrationId: 'string', capability: 'string', normalUpload: 'string', normalLoginRequest: 'string', panicUpload: 'string?' });
        if (!body) return refusal('invalidInput');
        const { ticket, refused } = currentTicket(body, device, refusal);
        if (refused) return refused;
        if (!ticket.responses) return refusal('registrationUnavailable');
        const panic = ticket.target === 'normal-and-panic';
        const normal = strictBytes(body.normalUpload, opaque.SIZES.registrationRecord);
        const panicRecord = panic ? strictBytes(body.panicUpload, opaque.SIZES.registrationRecord) : null;
        const ke1 = strictBytes(body.normalLoginRequest, opaque.SIZES.ke1);
        if (!normal || !ke1 || panic !== Boolean(panicRecord) || (!panic && body.panicUpload != null)) return refusal('invalidInput');
        const context = `vesk/pin/1|${ticket.credentialId}|${ticket.revision}|${hexOf(ticket.registrationId)}|activate`;
        return opaqueStep(refusal, () => {
            opaque.checkRegistrationRecord(normal);
            if (panicRecord) opaque.checkRegistrationRecord(panicRecord);
            const login = opaque.startLogin({
                setup: state().setup, credentialIdentifier: Buffer.from(`${ticket.credentialId}/normal`),
                record: normal, ke1, context: Buffer.from(context),
            });
            opaque.forgetLogin(ticket.staged?.state);
            ticket.staged = { slots: { normal, panic: panicRecord }, state: login.state };
            return { status: 200, body: { staged: { context, normalResponse: b64(login.ke2), expiresAt: iso(ticket.expiresAt) }, ok: true } };
        });
    });

    route('POST', '/api/v2/pin/configuration/activate', 'revision', CONFIGURATION_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { registrationId: 'string', capability: 'string', confirmation: 'string' });
        const ke3 = body && strictBytes(body.confirmation, opaque.SIZES.ke3);
        if (!ke3) return refusal('invalidInput');
        const { ticket, refused } = currentTicket(body, device, refusal, { allowExpired: true });
        if (refused) return refused;
        if (!ticket.staged) return refusal('registrationUnavailable');
        try {
            opaque.finishLogin(ticket.staged.state, ke3);
        } catch (error) {
            if (error instanceof opaque.OpaqueError) return refusal('registrationUnavailable');
            throw error;
        }
        opaque.forgetLogin(ticket.staged.state);
        state().tickets.delete(ticket.registrationId);
        Object.assign(device, {
            revision: ticket.revision, configured: true, credentialId: ticket.credentialId,
            slots: ticket.staged.slots, failures: 0, lockedUntil: 0,
        });
        return { status: 200, body: { revision: device.revision, ok: true } };
    });

    route('DELETE', '/api/v2/pin', 'revision', CONFIGURATION_FLAGS, (req, device, refusal) => {
        const body = fields(req.body, { expectedRevision: 'integer', registrationId: 'string', capability: 'string' });
        if (!body) return refusal('invalidInput');
        const { ticket, refused } = currentTicket(body, device, refusal, { allowExpired: true });
        if (refused) return refused;
        if (ticket.target !== 'unprotected' || body.expectedRevision !== ticket.revision - 1) return refusal('invalidInput');
        state().tickets.delete(ticket.registrationId);
        device.removalKeys.set(ticket.revision, { credentialId: ticket.credentialId, removalKey: ticket.removalKey });
        Object.assign(device, { revision: ticket.revision, configured: false, credentialId: ticket.credentialId, slots: null });
        return { status: 200, body: { revision: device.revision, ok: true } };
    });

    route('GET', '/api/v2/pin/configuration/unprotected-recovery', 'recovery', CONFIGURATION_FLAGS, (req, device, refusal) => {
        const revision = /^(0|[1-9][0-9]{0,14})$/.test(req.query?.revision ?? '') ? Number(req.query.revision) : NaN;
        const kept = Number.isSafeInteger(revision) && device.removalKeys.get(revision);
        if (!kept) return refusal('invalidInput');
        return { status: 200, body: { recovery: { credentialId: kept.credentialId, revision, removalKey: kept.removalKey }, ok: true } };
    });

    // Test control: { accountId, deviceId, configured, revision } sets what the server holds of
    // that device's protection, as if it had been configured or removed elsewhere.
    server.control('POST', '/pin/device-state', async (req) => {
        const { accountId, deviceId, configured, revision } = req.body ?? {};
        if (typeof accountId !== 'string' || typeof deviceId !== 'string' || typeof configured !== 'boolean'
            || !(Number.isSafeInteger(revision) && revision >= 0))
            throw server.error(400, 'badControl', { message: 'give accountId, deviceId, configured and revision' });
        Object.assign(pins.deviceRecord(server, accountId, deviceId), { configured, revision });
        return { status: 200, body: { ok: true } };
    });

    // Test control: { seconds } announces new attempts as expiring that many seconds after they
    // were made, while they stay usable for the usual time (a device whose view of the expiry
    // runs out first); { seconds: null } goes back to the real expiry.
    server.control('POST', '/pin/attempts/announced-expiry', async (req) => {
        const seconds = req.body?.seconds;
        if (seconds !== null && !(Number.isSafeInteger(seconds) && seconds >= 0 && seconds <= ATTEMPT_SECONDS))
            throw server.error(400, 'badControl', { message: `give seconds from 0 to ${ATTEMPT_SECONDS}, or null` });
        state().announcedAttemptSeconds = seconds;
        return { status: 200, body: { ok: true } };
    });
};
