'use strict';
// In-memory state of the account side of the stand-in: profiles, devices and their credentials,
// request keys, avatars, photos, contacts, consents, contact requests, blocks, device links and
// push registrations. Route modules of other areas may require this file to ask who may message
// whom, to mark a device as PIN-locked, or to listen for devices being connected and revoked.
const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');

const kStateKey = 'accountArea';
const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const kNickname = /^[A-Za-z][A-Za-z0-9]*(?:[._-][A-Za-z0-9]+)*$/;
const kNicknamePrefix = /^[A-Za-z][A-Za-z0-9]*(?:[._-][A-Za-z0-9]+)*[._-]?$/;
const kPlatforms = new Set(['macos', 'linux', 'windows', 'android', 'ios']);

// What must outlive a state reset: hooks and listeners set at start.
const installed = new WeakMap();

function isUuid(value) {
    return typeof value === 'string' && kUuid.test(value) && !/^[0-]+$/.test(value);
}

// Canonical standard Base64 with padding, decoding to min..max bytes; the bytes, or null.
function strictBase64(value, min, max) {
    if (typeof value !== 'string' || value.length > 4 * Math.floor((max + 2) / 3))
        return null;
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(value) || value.length % 4 !== 0)
        return null;
    const bytes = Buffer.from(value, 'base64');
    if (bytes.length < min || bytes.length > max || bytes.toString('base64') !== value)
        return null;
    return bytes;
}

function hasControl(text) {
    for (const ch of text) {
        const cp = ch.codePointAt(0);
        if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f))
            return true;
    }
    return false;
}

// Lengths count UTF-16 code units, as the clients do.
function validNickname(value) {
    return typeof value === 'string' && value.length >= 2 && value.length <= 31 && kNickname.test(value);
}

function validNicknamePrefix(value) {
    return typeof value === 'string' && value.length >= 2 && value.length <= 31 && kNicknamePrefix.test(value);
}

// A stored display name: trimmed, 1..64 code units, no control characters.
function validDisplayName(value) {
    return typeof value === 'string' && value.trim() === value && value.length >= 1
        && value.length <= 64 && !hasControl(value);
}

function validDeviceName(value) {
    return validDisplayName(value);
}

function validPlatform(value) {
    return typeof value === 'string' && kPlatforms.has(value);
}

function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The request's JSON object with null members dropped (null reads as absent, as the clients'
// own reader has it), or null when the body is no JSON object.
function jsonBody(req) {
    if (!isObject(req.body))
        return null;
    return Object.fromEntries(Object.entries(req.body).filter(([, v]) => v !== null));
}

function now() {
    return new Date();
}

function iso(date) {
    return date.toISOString();
}

function newId() {
    return crypto.randomUUID();
}

// The hash a device is known by: SHA-256 of the secret's 32 raw bytes, the form a linked
// device sends as secretHash. A secret that is not such Base64 (tests may add any text
// through the control route) is hashed as its UTF-8 text.
function secretHash(secret) {
    const raw = strictBase64(secret, 32, 32) || Buffer.from(String(secret), 'utf8');
    return crypto.createHash('sha256').update(raw).digest('base64');
}

function freshState() {
    return {
        profiles: {}, // accountId -> { id, nickname, displayName, createdAt, avatarId }
        registrations: {}, // accountId -> the registration body as accepted (for repeats)
        devices: {}, // deviceId -> { id, accountId, name, platform, appVersion, createdAt, lastSeenAt, pinLockedUntil, secretHash, revokedAt }
        deviceByHash: {}, // secretHash -> deviceId
        requestKeys: {}, // accountId -> { current: key | null, used: { keyId: key }, revoked: [keyId] }
        avatars: {}, // avatarId -> { userId, image }
        photos: {}, // photoId -> { ownerId, ciphertext, size, keyGeneration }
        keyGenerations: {}, // accountId -> the current history key generation, when an area set it
        contacts: {}, // accountId -> { userId: { addedAt } }, in insertion order
        consents: {}, // "a|b" (sorted ids) -> consentId while both may message
        requests: {}, // requestId -> stored contact request
        requestOrder: [], // request ids in the order they were made
        blocks: {}, // accountId -> { userId: blockedAt }, in insertion order
        links: {}, // linkId -> stored link
        push: {}, // deviceId -> the last push registration
    };
}

function area(server) {
    if (!server.state[kStateKey])
        server.state[kStateKey] = freshState();
    return server.state[kStateKey];
}

function extras(server) {
    let x = installed.get(server);
    if (!x) {
        x = { emitter: new EventEmitter(), pinGuard: null };
        installed.set(server, x);
    }
    return x;
}

function bearer(req) {
    const auth = req.headers.authorization;
    if (typeof auth !== 'string' || !auth.startsWith('Bearer '))
        return null;
    const secret = auth.slice('Bearer '.length);
    return secret === '' ? null : secret;
}

function addDevice(server, accountId, fields, hash, id = newId()) {
    const state = area(server);
    const at = iso(now());
    const device = {
        id, accountId, name: fields.name, platform: fields.platform, appVersion: null,
        createdAt: at, lastSeenAt: at, pinLockedUntil: null, secretHash: hash, revokedAt: null,
        linked: Boolean(fields.linked), secretShared: false,
    };
    state.devices[device.id] = device;
    state.deviceByHash[hash] = device.id;
    return device;
}

// An account that a test added through the control route gets a profile and a device record
// the first time one of its secrets is seen. A device id the test gave is kept; otherwise the
// new one is written back, so that other areas that read the account find the same id.
function adopt(server, account, secret) {
    const state = area(server);
    if (!state.profiles[account.id]) {
        state.profiles[account.id] = {
            id: account.id,
            nickname: typeof account.nickname === 'string' ? account.nickname : `u${account.id.replace(/-/g, '').slice(0, 12)}`,
            displayName: typeof account.displayName === 'string' ? account.displayName : null,
            createdAt: typeof account.createdAt === 'string' ? account.createdAt : iso(now()),
            avatarId: null,
        };
    }
    const entry = Array.isArray(account.devices) ? account.devices.find((d) => d && d.deviceSecret === secret) : null;
    const given = entry ? entry.id ?? entry.deviceId : account.deviceId;
    const id = typeof given === 'string' && given !== '' && !state.devices[given] ? given : newId();
    if (entry)
        entry.id = id;
    else
        account.deviceId = id;
    return addDevice(server, account.id, {
        name: typeof account.deviceName === 'string' ? account.deviceName : 'localhost',
        platform: typeof account.platform === 'string' ? account.platform : 'linux',
    }, secretHash(secret), id);
}

// A linked device is known by its secret's hash only; once it shows its secret, the account
// record lists it as other areas expect: { id, deviceSecret } in `devices`.
function shareLinkedSecret(account, device, secret) {
    if (!device.linked || device.secretShared)
        return;
    if (!Array.isArray(account.devices))
        account.devices = [];
    account.devices.push({ id: device.id, deviceSecret: secret });
    device.secretShared = true;
}

// { account, device } for the request's bearer secret, { revoked: true } for the secret of a
// revoked device, or null.
function credential(server, req, baseAuthenticate) {
    const secret = bearer(req);
    if (!secret)
        return null;
    const state = area(server);
    const deviceId = state.deviceByHash[secretHash(secret)];
    if (deviceId) {
        const device = state.devices[deviceId];
        if (device.revokedAt)
            return { revoked: true };
        const account = server.accounts.get(device.accountId);
        if (!account)
            return null;
        shareLinkedSecret(account, device, secret);
        return { account, device };
    }
    const account = baseAuthenticate(req);
    if (!account)
        return null;
    return { account, device: adopt(server, account, secret) };
}

// Makes every route of the server, not only this area's, accept linked devices' secrets and
// refuse revoked ones with 401 "deviceRevoked". Idempotent: every route module calls it.
function install(server) {
    const x = extras(server);
    if (x.installed)
        return;
    x.installed = true;
    const baseAuthenticate = server.authenticate.bind(server);
    x.credential = (req) => credential(server, req, baseAuthenticate);
    server.authenticate = (req) => {
        const found = x.credential(req);
        return found && !found.revoked ? found.account : null;
    };
    server.requireAccount = (req) => who(server, req).account;
}

// The calling account and device; a missing or unknown secret is 401 "unauthorized", a revoked
// device's secret 401 "deviceRevoked". Marks the device as seen.
function who(server, req) {
    const found = extras(server).credential(req);
    if (found && found.revoked)
        throw server.error(401, 'deviceRevoked');
    if (!found)
        throw server.error(401, 'unauthorized');
    const { account, device } = found;
    device.lastSeenAt = iso(now());
    const version = req.headers['x-app-version'];
    if (typeof version === 'string' && version !== '')
        device.appVersion = version;
    return { account, device, profile: area(server).profiles[account.id] };
}

// Routes without declared security still refuse a revoked device's secret when one is sent.
function refuseRevoked(server, req) {
    const found = extras(server).credential(req);
    if (found && found.revoked)
        throw server.error(401, 'deviceRevoked');
    return found;
}

function profileView(profile) {
    return {
        id: profile.id, nickname: profile.nickname, displayName: profile.displayName,
        createdAt: profile.createdAt, avatarId: profile.avatarId,
    };
}

function activeDevices(server, accountId) {
    return Object.values(area(server).devices)
        .filter((d) => d.accountId === accountId && !d.revokedAt)
        .sort((a, b) => a.createdAt.localeCompare(b.createdAt));
}

function deviceView(device, currentId) {
    const view = {
        id: device.id, name: device.name, platform: device.platform, appVersion: device.appVersion,
        createdAt: device.createdAt, lastSeenAt: device.lastSeenAt, current: device.id === currentId,
    };
    if (device.pinLockedUntil)
        view.pinLockedUntil = device.pinLockedUntil;
    return view;
}

function keyRecord(server, accountId) {
    const state = area(server);
    if (!state.requestKeys[accountId])
        state.requestKeys[accountId] = { current: null, used: {}, revoked: [] };
    return state.requestKeys[accountId];
}

function keyView(key) {
    return key ? { keyId: key.keyId, publicKey: key.publicKey, protocolVersion: key.protocolVersion } : null;
}

function pairKey(a, b) {
    return a < b ? `${a}|${b}` : `${b}|${a}`;
}

function consentId(server, a, b) {
    return area(server).consents[pairKey(a, b)] || null;
}

function isBlocked(server, by, user) {
    const blocks = area(server).blocks[by];
    return Boolean(blocks && blocks[user]);
}

function event(server, accountId, type, fields = {}) {
    server.events.send(accountId, { version: 1, type, ...fields });
}

// Errors records are written whole, every flag in member order, as the client's writer does.
function flags(names, set) {
    const out = {};
    for (const name of names)
        out[name] = set.includes(name);
    return out;
}

// Offset cursors, opaque to the client; each list kind refuses the others' cursors.
function encodeCursor(kind, offset) {
    return Buffer.from(JSON.stringify({ k: kind, o: offset }), 'utf8').toString('base64url');
}

function decodeCursor(kind, cursor) {
    if (cursor === undefined)
        return 0;
    try {
        const parsed = JSON.parse(Buffer.from(cursor, 'base64url').toString('utf8'));
        if (parsed && parsed.k === kind && Number.isInteger(parsed.o) && parsed.o > 0
            && encodeCursor(kind, parsed.o) === cursor)
            return parsed.o;
    } catch {
        // falls through to the refusal
    }
    return null;
}

function page(items, offset, size, kind) {
    const slice = items.slice(offset, offset + size);
    const hasMore = offset + size < items.length;
    return { slice, hasMore, nextCursor: hasMore ? encodeCursor(kind, offset + size) : undefined };
}

module.exports = {
    area, install, who, refuseRevoked, bearer, secretHash, addDevice,
    isUuid, strictBase64, hasControl, validNickname, validNicknamePrefix, validDisplayName,
    validDeviceName, validPlatform, isObject, jsonBody, now, iso, newId, flags, event,
    profileView, activeDevices, deviceView, keyRecord, keyView, pairKey, consentId, isBlocked,
    encodeCursor, decodeCursor, page,

    // For other areas and tests.
    kMaxDevices: 5,
    canMessage(server, a, b) {
        return consentId(server, a, b) !== null;
    },
    consentId,
    profile(server, accountId) {
        return area(server).profiles[accountId] || null;
    },
    devices(server, accountId) {
        return activeDevices(server, accountId);
    },
    setDevicePinLock(server, deviceId, until) {
        const device = area(server).devices[deviceId];
        if (device)
            device.pinLockedUntil = until ? iso(new Date(until)) : null;
        return Boolean(device);
    },
    // The history area tells the photo routes which key generation is current; unset means any.
    setKeyGeneration(server, accountId, generation) {
        area(server).keyGenerations[accountId] = generation;
    },
    // fn(req, accountId, purpose) -> true when the request may go on; purposes "linkApproval"
    // (refused with the flag protectionRequired) and "photo" (refused with 403 "pinRequired").
    setPinGuard(server, fn) {
        extras(server).pinGuard = fn;
    },
    pinAllows(server, req, accountId, purpose) {
        const guard = extras(server).pinGuard;
        return !guard || Boolean(guard(req, accountId, purpose));
    },
    // "deviceConnected" (accountId, deviceView) and "deviceRevoked" (accountId, deviceView).
    emitter(server) {
        return extras(server).emitter;
    },
};
