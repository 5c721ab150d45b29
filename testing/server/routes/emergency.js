// Emergency operations under /api/v2/emergency: device-key certificates and the account's
// emergency identity, the sealed alert settings (revisions), the shared encrypted account store
// (versions), recipients' pre-key pools and readiness, the preparation of a PIN attempt's alert
// (one reserved pre-key per recipient), and the emergency inbox. State: lib/emergency_store.js.
// PIN-gated routes need a live "X-Pin-Grant" of the calling device, or a device in unprotected
// mode sending none; without it they refuse with the flag authorityRequired.
'use strict';

const crypto = require('node:crypto');
const store = require('../lib/account_store.js');
const pins = require('../lib/pin_state.js');
const emergency = require('../lib/emergency_store.js');

const KEY_FLAGS = ['invalidKey', 'authorityRequired', 'keyConflict', 'keyUnavailable', 'contactUnavailable', 'attemptUnavailable', 'revisionConflict', 'limitReached'];
const SETTINGS_FLAGS = ['invalidInput', 'authorityRequired', 'revisionConflict', 'contactUnavailable', 'keyUnavailable'];
const STORE_FLAGS = ['invalidStore', 'authorityRequired', 'keyChanged', 'storeUnavailable', 'versionConflict'];
const INBOX_FLAGS = emergency.kInboxFlagsOrder;

const MAX_CERTIFICATE_BYTES = 2048;
const MAX_RECIPIENTS = 500;
const MAX_SETTINGS_BYTES = 25165824;
const MAX_MANIFEST_BYTES = 131072;
const MAX_STORE_BYTES = 20971520;
const MAX_GENERATION = 2147483647;
const MAX_PUBLISH_KEYS = 128;
const MAX_POOL_KEYS = 256;
const MAX_KEY_ID = 2147483646;
const MAX_BUNDLE_TEXT = 4096;
const MAX_REGISTRATION_ID = 16380;
const INBOX_PAGE = 50;

const isInteger = (v, min, max = Number.MAX_SAFE_INTEGER) => Number.isSafeInteger(v) && v >= min && v <= max;
const b64 = (v, min, max) => store.strictBase64(v, min, max) !== null;
const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Canonical copies of the records, keys in wire order; null when a member is malformed.
function certificateOf(c) {
    if (!store.isObject(c) || !store.isUuid(c.deviceId) || !isInteger(c.serial, 1) || c.rootVersion !== 1
        || !b64(c.publicKey, 32, 32) || !b64(c.certificate, 1, MAX_CERTIFICATE_BYTES) || !b64(c.rootSignature, 64, 64))
        return null;
    const { deviceId, serial, rootVersion, publicKey, certificate, rootSignature } = c;
    return { deviceId, serial, rootVersion, publicKey, certificate, rootSignature };
}

function identityOf(i) {
    if (!store.isObject(i) || !store.isUuid(i.accountId) || i.rootVersion !== 1 || !b64(i.rootPublicKey, 32, 32)
        || !isInteger(i.recipientKeyVersion, 1) || !b64(i.declaration, 1, MAX_CERTIFICATE_BYTES) || !b64(i.signature, 64, 64))
        return null;
    const identityKey = store.strictBase64(i.recipientIdentity, 33, 33);
    if (!identityKey || identityKey[0] !== 5)
        return null;
    const { accountId, rootVersion, rootPublicKey, recipientKeyVersion, recipientIdentity, declaration, signature } = i;
    return { accountId, rootVersion, rootPublicKey, recipientKeyVersion, recipientIdentity, declaration, signature };
}

function bundleOf(b) {
    const text = (v, min, max = Math.floor(MAX_BUNDLE_TEXT / 4) * 3) => typeof v === 'string' && v.length <= MAX_BUNDLE_TEXT && b64(v, min, max);
    if (!store.isObject(b) || !isInteger(b.registrationId, 1, MAX_REGISTRATION_ID) || !text(b.identityKey, 33, 33)
        || !text(b.preKey, 33, 33) || !text(b.signedPreKey, 33, 33) || !text(b.signedPreKeySignature, 64, 64)
        || !text(b.kyberPreKey, 100) || !text(b.kyberPreKeySignature, 64, 64))
        return null;
    const { registrationId, identityKey, preKey, signedPreKey, signedPreKeySignature, kyberPreKey, kyberPreKeySignature } = b;
    return { registrationId, identityKey, preKey, signedPreKey, signedPreKeySignature, kyberPreKey, kyberPreKeySignature };
}

function settingsOf(s) {
    if (!store.isObject(s) || !isInteger(s.revision, 1) || !b64(s.ciphertext, 40, MAX_SETTINGS_BYTES)
        || !b64(s.manifest, 1, MAX_MANIFEST_BYTES) || !b64(s.signature, 64, 64) || !store.isUuid(s.signerDeviceId)
        || !isInteger(s.signerSerial, 1))
        return null;
    const recipients = s.recipients ?? [];
    if (!Array.isArray(recipients) || recipients.length > MAX_RECIPIENTS)
        return null;
    const targets = [];
    for (const t of recipients) {
        if (!store.isObject(t) || !store.isUuid(t.recipientId) || !store.isUuid(t.consentId) || !isInteger(t.keyVersion, 1)
            || targets.some((x) => x.recipientId === t.recipientId))
            return null;
        targets.push({ recipientId: t.recipientId, consentId: t.consentId, keyVersion: t.keyVersion });
    }
    const { revision, ciphertext, manifest, signature, signerDeviceId, signerSerial } = s;
    return { revision, ciphertext, manifest, signature, signerDeviceId, signerSerial, recipients: targets };
}

module.exports = function register(server) {
    store.install(server);

    // Caller and its device-PIN record; `gated` routes refuse without PIN authority.
    function route(method, path, { refuse, gated = true }, handler) {
        server.route(method, path, async (req) => {
            const { account, device } = store.who(server, req);
            const pinDevice = pins.deviceRecord(server, account.id, device.id);
            if (gated && !pins.pinAuthority(server, req, pinDevice))
                return refuse('authorityRequired');
            return handler(req, { account, device, mine: emergency.account(server, account.id) }, refuse);
        });
    }
    const refusal = (payloads, names, extra = {}) => (flag) => ({
        status: 200, body: { ...payloads, errors: store.flags(names, [flag]), ...extra, ok: false },
    });
    const keys = refusal({}, KEY_FLAGS);
    const certificateRefusal = refusal({ certificate: null }, KEY_FLAGS);
    const identityRefusal = refusal({ identity: null }, KEY_FLAGS);
    const settingsRefusal = refusal({ settings: null }, SETTINGS_FLAGS, { notConfigured: false });
    const storeRefusal = refusal({ store: null }, STORE_FLAGS);
    const readinessRefusal = (flag) => ({ status: 200, body: { keyVersion: 0, availableKeys: 0, errors: store.flags(KEY_FLAGS, [flag]), ok: false } });
    const preparationRefusal = refusal({ settings: null, settingsCertificate: null, keys: null }, KEY_FLAGS);
    const pageRefusal = refusal({ page: null }, INBOX_FLAGS);
    const actionRefusal = refusal({}, INBOX_FLAGS);
    const ok = (body) => ({ status: 200, body: { ...body, ok: true } });

    // Device keys and identities.

    route('PUT', '/api/v2/emergency/device-key', { refuse: keys }, (req, { device, mine }, refuse) => {
        const cert = certificateOf(store.jsonBody(req)?.certificate);
        if (!cert || cert.deviceId !== device.id) return refuse('invalidKey');
        const key = `${cert.deviceId}/${cert.serial}`;
        const held = mine.certificates.get(key);
        if (held && !sameJson(held, cert)) return refuse('keyConflict');
        mine.certificates.set(key, cert);
        return ok({});
    });

    route('GET', '/api/v2/emergency/device-keys/{deviceId}/certificates/{serial}', { refuse: certificateRefusal }, (req, { account }, refuse) => {
        const serial = /^[1-9][0-9]{0,14}$/.test(req.params.serial) ? Number(req.params.serial) : null;
        if (!store.isUuid(req.params.deviceId) || serial === null) return refuse('invalidKey');
        const cert = emergency.certificate(server, account.id, req.params.deviceId, serial);
        return cert ? ok({ certificate: cert }) : refuse('keyUnavailable');
    });

    route('PUT', '/api/v2/emergency/identity', { refuse: identityRefusal }, (req, { account, mine }, refuse) => {
        const body = store.jsonBody(req);
        const identity = identityOf(body?.identity);
        if (!identity || identity.accountId !== account.id || !isInteger(body.expectedRootVersion, 0)
            || !isInteger(body.expectedRecipientKeyVersion, 0))
            return refuse('invalidKey');
        const held = mine.identity;
        if (held && sameJson(held, identity)) return ok({ identity });
        if (body.expectedRootVersion !== (held?.rootVersion ?? 0)
            || body.expectedRecipientKeyVersion !== (held?.recipientKeyVersion ?? 0))
            return refuse('revisionConflict');
        // The root is fixed at version 1; only the recipient key rotates, upwards.
        if (held && (held.rootPublicKey !== identity.rootPublicKey || identity.recipientKeyVersion <= held.recipientKeyVersion))
            return refuse('keyConflict');
        mine.identity = identity;
        if (mine.pool.keyVersion !== identity.recipientKeyVersion)
            mine.pool = { keyVersion: identity.recipientKeyVersion, keys: new Map(), taken: new Set() };
        return ok({ identity });
    });

    route('GET', '/api/v2/emergency/identity/{accountId}', { refuse: identityRefusal }, (req, ctx, refuse) => {
        if (!store.isUuid(req.params.accountId)) return refuse('invalidKey');
        const identity = emergency.area(server).accounts.get(req.params.accountId)?.identity;
        return identity ? ok({ identity }) : refuse('keyUnavailable');
    });

    // Alert settings and the shared account store.

    route('GET', '/api/v2/emergency/settings', { refuse: settingsRefusal }, (req, { mine }) =>
        ok({ settings: mine.settings, notConfigured: mine.settings === null }));

    route('PUT', '/api/v2/emergency/settings', { refuse: settingsRefusal }, (req, { account, device, mine }, refuse) => {
        const body = store.jsonBody(req);
        const settings = settingsOf(body?.settings);
        if (!settings || !isInteger(body.expectedRevision, 0) || settings.revision !== body.expectedRevision + 1
            || settings.signerDeviceId !== device.id || !emergency.certificate(server, account.id, device.id, settings.signerSerial)
            || settings.recipients.some((t) => t.recipientId === account.id))
            return refuse('invalidInput');
        if (body.expectedRevision !== (mine.settings?.revision ?? 0)) return refuse('revisionConflict');
        for (const target of settings.recipients) {
            if (store.consentId(server, account.id, target.recipientId) !== target.consentId) return refuse('contactUnavailable');
            const identity = emergency.area(server).accounts.get(target.recipientId)?.identity;
            if (!identity || identity.recipientKeyVersion !== target.keyVersion) return refuse('keyUnavailable');
        }
        mine.settings = settings;
        return ok({ settings, notConfigured: false });
    });

    route('GET', '/api/v2/emergency/store', { refuse: storeRefusal }, (req, { mine }, refuse) =>
        (mine.store ? ok({ store: mine.store }) : refuse('storeUnavailable')));

    route('PUT', '/api/v2/emergency/store', { refuse: storeRefusal }, (req, { account, mine }, refuse) => {
        const body = store.jsonBody(req);
        if (!body || !isInteger(body.keyGeneration, 1, MAX_GENERATION) || !isInteger(body.expectedVersion, 0)
            || body.version !== body.expectedVersion + 1 || !b64(body.ciphertext, 40, MAX_STORE_BYTES))
            return refuse('invalidStore');
        const generation = store.area(server).keyGenerations[account.id];
        if (generation !== undefined && generation !== body.keyGeneration) return refuse('keyChanged');
        if (body.expectedVersion !== (mine.store?.version ?? 0)) return refuse('versionConflict');
        mine.store = { keyGeneration: body.keyGeneration, version: body.version, ciphertext: body.ciphertext };
        return ok({ store: mine.store });
    });

    // Pre-key pools, readiness and the preparation of an attempt's alert (hand-built requests).

    route('PUT', '/api/v2/emergency/prekeys', { refuse: keys }, (req, { mine }, refuse) => {
        const body = store.jsonBody(req);
        const list = body?.keys;
        if (!body || !isInteger(body.keyVersion, 1) || !isInteger(body.storeVersion, 0) || !Array.isArray(list) || list.length > MAX_PUBLISH_KEYS)
            return refuse('invalidKey');
        const offered = new Map();
        for (const k of list) {
            const bundle = store.isObject(k) && isInteger(k.keyId, 1, MAX_KEY_ID) ? bundleOf(k.bundle) : null;
            if (!bundle || offered.has(k.keyId)) return refuse('invalidKey');
            offered.set(k.keyId, bundle);
        }
        if (!mine.identity || mine.identity.recipientKeyVersion !== body.keyVersion) return refuse('keyUnavailable');
        if (body.storeVersion !== (mine.store?.version ?? 0)) return refuse('revisionConflict');
        for (const [keyId, bundle] of offered) {
            if (mine.pool.taken.has(keyId) || (mine.pool.keys.has(keyId) && !sameJson(mine.pool.keys.get(keyId), bundle)))
                return refuse('keyConflict');
        }
        const fresh = [...offered.keys()].filter((id) => !mine.pool.keys.has(id));
        if (mine.pool.keys.size + fresh.length > MAX_POOL_KEYS) return refuse('limitReached');
        for (const id of fresh) mine.pool.keys.set(id, offered.get(id));
        return ok({});
    });

    route('GET', '/api/v2/emergency/recipients/{recipientId}/readiness', { refuse: readinessRefusal }, (req, { account }, refuse) => {
        const id = req.params.recipientId;
        if (!store.isUuid(id)) return refuse('invalidKey');
        if (id !== account.id && !store.canMessage(server, account.id, id)) return refuse('contactUnavailable');
        // Keys left by an account with no device reach no one: it is not ready.
        if (store.devices(server, id).length === 0) return ok({ keyVersion: 0, availableKeys: 0 });
        const pool = emergency.area(server).accounts.get(id)?.pool;
        return ok({ keyVersion: pool?.keyVersion ?? 0, availableKeys: Math.min(pool?.keys.size ?? 0, MAX_POOL_KEYS) });
    });

    // Not PIN-gated: it runs inside a PIN attempt, before any grant exists. The attempt must be
    // a live one of the calling device; asking again returns the same reservation.
    route('POST', '/api/v2/emergency/attempts/{attemptId}/prepare', { refuse: preparationRefusal, gated: false }, (req, { account, device, mine }, refuse) => {
        const attempt = pins.devicePin(server).attempts.get(req.params.attemptId);
        if (!attempt || attempt.device.accountId !== account.id || attempt.device.deviceId !== device.id || attempt.expiresAt <= Date.now())
            return refuse('attemptUnavailable');
        const settings = mine.settings;
        const settingsCertificate = settings && emergency.certificate(server, account.id, settings.signerDeviceId, settings.signerSerial);
        if (!settings || !settingsCertificate) return refuse('keyUnavailable');
        const reservations = emergency.area(server).reservations;
        if (!reservations.has(attempt.attemptId)) {
            const reserved = [];
            for (const target of settings.recipients) {
                const pool = emergency.area(server).accounts.get(target.recipientId)?.pool;
                if (!pool || pool.keyVersion !== target.keyVersion || pool.keys.size === 0) continue;
                const [keyId, bundle] = pool.keys.entries().next().value;
                pool.keys.delete(keyId);
                pool.taken.add(keyId);
                reserved.push({ recipientId: target.recipientId, keyVersion: target.keyVersion, keyId, bundle });
            }
            reservations.set(attempt.attemptId, reserved);
        }
        return ok({ settings, settingsCertificate, keys: reservations.get(attempt.attemptId) });
    });

    // Test control: { accountId } puts another identity key into every bundle of that account's
    // pool, as if the recipient had moved to new keys after its contacts pinned the old ones.
    server.control('POST', '/emergency/moved-keys', async (req) => {
        const accountId = req.body?.accountId;
        const pool = store.isUuid(accountId) ? emergency.area(server).accounts.get(accountId)?.pool : null;
        if (!pool)
            throw server.error(400, 'badControl', { message: 'give the accountId of an account with a pool' });
        const moved = Buffer.concat([Buffer.from([5]), crypto.randomBytes(32)]).toString('base64');
        for (const [keyId, bundle] of pool.keys)
            pool.keys.set(keyId, { ...bundle, identityKey: moved });
        return { status: 200, body: { ok: true, keys: pool.keys.size } };
    });

    // The inbox.

    route('GET', '/api/v2/emergency/inbox', { refuse: pageRefusal }, (req, { mine }, refuse) => {
        const text = req.query.after;
        if (typeof text !== 'string' || !/^(0|[1-9][0-9]{0,14})$/.test(text)) return refuse('invalidCursor');
        const after = Number(text);
        const newer = mine.inbox.alerts.filter((a) => a.sequence > after);
        const alerts = newer.slice(0, INBOX_PAGE);
        const nextCursor = alerts.length > 0 ? alerts[alerts.length - 1].sequence : Math.max(after, 0);
        return ok({ page: { alerts, nextCursor, hasMore: newer.length > alerts.length } });
    });

    // Saving and deleting list the entry again under a new sequence, so the account's other
    // devices learn of it.
    function live(mine, alertId) {
        const alert = mine.inbox.alerts.find((a) => a.alertId === alertId);
        return alert && !alert.deleted ? alert : null;
    }

    route('DELETE', '/api/v2/emergency/inbox/{alertId}', { refuse: actionRefusal }, (req, { account, mine }, refuse) => {
        const alert = live(mine, req.params.alertId);
        if (!alert) return refuse('notFound');
        const tombstone = { ...alert, deleted: true, ciphertext: null, manifest: null, signature: null,
            signerPublicKey: null, signerCertificate: null, signerRootSignature: null };
        emergency.append(server, account.id, tombstone);
        return ok({});
    });

    route('POST', '/api/v2/emergency/inbox/{alertId}/saved', { refuse: actionRefusal }, (req, { account, mine }, refuse) => {
        const alert = live(mine, req.params.alertId);
        if (!alert) return refuse('notFound');
        if (!alert.saved) emergency.append(server, account.id, { ...alert, saved: true });
        return ok({});
    });
};
