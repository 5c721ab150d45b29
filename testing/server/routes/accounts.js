'use strict';
// Accounts: registration, user search, the own profile and display name, profile request keys
// and avatars.
const store = require('../lib/account_store');

const kRegistrationFlags = ['invalidAccountId', 'invalidNickname', 'invalidDisplayName',
    'invalidDeviceSecret', 'invalidDeviceName', 'invalidPlatform', 'nicknameTaken', 'attemptConflict',
    'nicknameReserved'];
const kKeyFlags = ['invalidKey', 'keyConflict', 'keyUnavailable'];
const kReservedNickname = 'vesk';
const kSearchPage = 20;
const kMaxAvatarBytes = 262144;

function ok(body) {
    return { status: 200, body };
}

function badRequest(server, field) {
    return server.error(400, 'invalidRequest', { fields: [field] });
}

function registrationFlags(body) {
    const set = [];
    if (!store.isUuid(body.accountId))
        set.push('invalidAccountId');
    if (!store.validNickname(body.nickname))
        set.push('invalidNickname');
    if (body.displayName !== undefined && !store.validDisplayName(body.displayName))
        set.push('invalidDisplayName');
    if (!store.strictBase64(body.deviceSecret, 32, 32))
        set.push('invalidDeviceSecret');
    if (body.deviceName !== undefined && !store.validDeviceName(body.deviceName))
        set.push('invalidDeviceName');
    if (body.platform !== undefined && !store.validPlatform(body.platform))
        set.push('invalidPlatform');
    return set;
}

function refuseRegistration(set) {
    return ok({ account: null, errors: store.flags(kRegistrationFlags, set), ok: false });
}

function registeredView(profile) {
    return { id: profile.id, nickname: profile.nickname, displayName: profile.displayName,
        createdAt: profile.createdAt };
}

function register(server, req) {
    const body = store.jsonBody(req);
    if (!body)
        throw server.error(400, 'invalidRequest', { fields: [] });
    const set = registrationFlags(body);
    if (set.length > 0)
        return refuseRegistration(set);
    const state = store.area(server);
    const displayName = body.displayName === undefined ? null : body.displayName;
    const earlier = state.registrations[body.accountId];
    if (earlier) {
        // A repeated registration with the same data finds the account it made before.
        const same = earlier.nickname === body.nickname && earlier.displayName === displayName
            && earlier.deviceSecret === body.deviceSecret;
        return same ? ok({ account: registeredView(state.profiles[body.accountId]), ok: true })
            : refuseRegistration(['attemptConflict']);
    }
    if (server.accounts.get(body.accountId))
        return refuseRegistration(['attemptConflict']);
    if (body.nickname.toLowerCase() === kReservedNickname)
        return refuseRegistration(['nicknameReserved']);
    const lower = body.nickname.toLowerCase();
    if (Object.values(state.profiles).some((p) => p.nickname.toLowerCase() === lower))
        return refuseRegistration(['nicknameTaken']);
    const hash = store.secretHash(body.deviceSecret);
    if (state.deviceByHash[hash])
        return refuseRegistration(['invalidDeviceSecret']);

    const profile = { id: body.accountId, nickname: body.nickname, displayName,
        createdAt: store.iso(store.now()), avatarId: null };
    state.profiles[profile.id] = profile;
    state.registrations[profile.id] = { nickname: body.nickname, displayName, deviceSecret: body.deviceSecret };
    // A device that gave no name shows as "localhost", which the client renames on first sight.
    const device = store.addDevice(server, profile.id, {
        name: body.deviceName === undefined ? 'localhost' : body.deviceName,
        platform: body.platform === undefined ? 'unknown' : body.platform,
    }, hash);
    server.accounts.add({ id: profile.id, deviceSecret: body.deviceSecret, deviceId: device.id,
        nickname: profile.nickname, displayName });
    return ok({ account: registeredView(profile), ok: true });
}

function relationship(server, me, other) {
    const state = store.area(server);
    const item = {};
    if (store.isBlocked(server, me, other)) {
        item.relationshipStatus = 'blocked';
    } else if (store.consentId(server, me, other)) {
        item.relationshipStatus = 'accepted';
        item.consentId = store.consentId(server, me, other);
    } else {
        const pending = state.requestOrder.map((id) => state.requests[id]).find((r) => r.status === 'pending'
            && ((r.senderId === me && r.recipientId === other) || (r.senderId === other && r.recipientId === me)));
        item.relationshipStatus = pending ? (pending.senderId === me ? 'outgoing' : 'incoming') : 'none';
        if (pending)
            item.requestId = pending.id;
    }
    return item;
}

function search(server, req) {
    const { account } = store.who(server, req);
    const query = req.query.query;
    if (!store.validNicknamePrefix(query))
        return ok({ users: [], hasMore: false, errors: { invalidQuery: true }, ok: false });
    const lower = query.toLowerCase();
    const found = Object.values(store.area(server).profiles)
        .filter((p) => p.id !== account.id && p.nickname.toLowerCase().startsWith(lower))
        .sort((a, b) => a.nickname.toLowerCase().localeCompare(b.nickname.toLowerCase()));
    const users = found.slice(0, kSearchPage).map((p) => ({
        id: p.id, nickname: p.nickname, displayName: p.displayName, avatarId: p.avatarId,
        ...relationship(server, account.id, p.id),
    }));
    return ok({ users, hasMore: found.length > kSearchPage, ok: true });
}

// Contacts hear of a changed name or avatar.
function tellContacts(server, accountId) {
    const state = store.area(server);
    for (const [owner, list] of Object.entries(state.contacts)) {
        if (list[accountId])
            store.event(server, owner, 'contacts.updated');
    }
}

function updateDisplayName(server, req) {
    const { profile } = store.who(server, req);
    const body = store.jsonBody(req);
    if (!body)
        throw server.error(400, 'invalidRequest', { fields: [] });
    const name = body.displayName === undefined || body.displayName === null ? null : body.displayName;
    if (name !== null && !store.validDisplayName(name))
        return ok({ profile: null, errors: { invalidDisplayName: true }, ok: false });
    profile.displayName = name;
    tellContacts(server, profile.id);
    return ok({ profile: store.profileView(profile), ok: true });
}

function refuseKey(key, set) {
    return ok({ key: store.keyView(key), errors: store.flags(kKeyFlags, set), ok: false });
}

function getRequestKey(server, req) {
    store.who(server, req);
    const userId = req.params.userId;
    if (!store.isUuid(userId))
        throw badRequest(server, 'userId');
    const key = store.profile(server, userId) ? store.keyRecord(server, userId).current : null;
    return key ? ok({ key: store.keyView(key), ok: true }) : refuseKey(null, ['keyUnavailable']);
}

function publishRequestKey(server, req) {
    const { account } = store.who(server, req);
    const body = store.jsonBody(req);
    if (!body)
        throw server.error(400, 'invalidRequest', { fields: [] });
    const record = store.keyRecord(server, account.id);
    const valid = store.isUuid(body.keyId) && store.strictBase64(body.publicKey, 32, 32)
        && body.protocolVersion === 1
        && (body.expectedCurrentKeyId === undefined || body.expectedCurrentKeyId === null
            || typeof body.expectedCurrentKeyId === 'string');
    if (!valid)
        return refuseKey(record.current, ['invalidKey']);
    const current = record.current;
    // Publishing the key the server already holds changes nothing, whatever was expected:
    // that is how an interrupted publication is finished.
    if (current && current.keyId === body.keyId && current.publicKey === body.publicKey)
        return ok({ key: store.keyView(current), ok: true });
    const expected = body.expectedCurrentKeyId == null ? null : body.expectedCurrentKeyId;
    if (record.revoked.includes(body.keyId))
        return refuseKey(current, ['invalidKey']);
    if ((current ? current.keyId : null) !== expected)
        return refuseKey(current, ['keyConflict']);
    if (record.used[body.keyId])
        return refuseKey(current, ['invalidKey']);
    const key = { keyId: body.keyId, publicKey: body.publicKey, protocolVersion: 1,
        publishedAt: store.iso(store.now()) };
    record.used[key.keyId] = key;
    record.current = key;
    return ok({ key: store.keyView(key), ok: true });
}

function revokeRequestKey(server, req) {
    const { account } = store.who(server, req);
    const keyId = req.params.keyId;
    const record = store.keyRecord(server, account.id);
    if (!store.isUuid(keyId) || !record.used[keyId])
        return ok({ errors: store.flags(kKeyFlags, ['invalidKey']), ok: false });
    if (!record.revoked.includes(keyId))
        record.revoked.push(keyId);
    if (record.current && record.current.keyId === keyId)
        record.current = null;
    return ok({ ok: true });
}

function isImage(bytes) {
    const jpeg = bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff;
    const png = bytes.length >= 8 && bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    return jpeg || png;
}

function updateAvatar(server, req) {
    const { profile } = store.who(server, req);
    const body = store.jsonBody(req);
    if (!body)
        throw server.error(400, 'invalidRequest', { fields: [] });
    const bytes = store.strictBase64(body.image, 1, kMaxAvatarBytes);
    if (!bytes || !isImage(bytes))
        return ok({ profile: null, errors: { invalidImage: true }, ok: false });
    const state = store.area(server);
    // The server keeps one avatar per user: the old one is gone with the change.
    if (profile.avatarId)
        delete state.avatars[profile.avatarId];
    const avatarId = store.newId();
    state.avatars[avatarId] = { userId: profile.id, image: body.image };
    profile.avatarId = avatarId;
    tellContacts(server, profile.id);
    return ok({ profile: store.profileView(profile), ok: true });
}

function deleteAvatar(server, req) {
    const { profile } = store.who(server, req);
    if (profile.avatarId) {
        delete store.area(server).avatars[profile.avatarId];
        profile.avatarId = null;
        tellContacts(server, profile.id);
    }
    return ok({ profile: store.profileView(profile), ok: true });
}

function getAvatar(server, req) {
    store.who(server, req);
    const avatar = store.area(server).avatars[req.params.avatarId];
    if (!avatar || avatar.userId !== req.params.userId)
        return ok({ image: null, errors: { notFound: true }, ok: false });
    return ok({ image: avatar.image, ok: true });
}

module.exports = function registerAccounts(server) {
    store.install(server);
    server.route('POST', '/api/v1/users', async (req) => {
        store.refuseRevoked(server, req);
        return register(server, req);
    });
    server.route('GET', '/api/v1/users', async (req) => search(server, req));
    server.route('GET', '/api/v1/profile', async (req) => {
        const { profile } = store.who(server, req);
        return ok({ profile: store.profileView(profile), ok: true });
    });
    server.route('PUT', '/api/v1/profile/display-name', async (req) => updateDisplayName(server, req));
    server.route('GET', '/api/v1/users/{userId}/request-key', async (req) => getRequestKey(server, req));
    server.route('PUT', '/api/v1/profile/request-key', async (req) => publishRequestKey(server, req));
    server.route('POST', '/api/v1/profile/request-keys/{keyId}/revoke', async (req) => revokeRequestKey(server, req));
    server.route('PUT', '/api/v1/profile/avatar', async (req) => updateAvatar(server, req));
    server.route('DELETE', '/api/v1/profile/avatar', async (req) => deleteAvatar(server, req));
    server.route('GET', '/api/v1/users/{userId}/avatars/{avatarId}', async (req) => getAvatar(server, req));
};

