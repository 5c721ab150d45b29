'use strict';
// Devices of an account and device links. A link runs waiting -> joined -> approved ->
// completed, or ends cancelled or expired. The new device proves itself with the poll secret
// ("X-Link-Secret"), an existing device with its bearer secret; completing a link adds a device
// known only by the SHA-256 of its secret.
const crypto = require('node:crypto');
const store = require('../lib/account_store');

const kDeviceFlags = ['invalidDevice', 'notFound'];
const kLinkFlags = ['invalidLink', 'notFound', 'invalidState', 'expired', 'limitReached', 'secretTaken',
    'protectionRequired'];
const kLinkLifetimeMs = 10 * 60 * 1000;
const kMaxPayloadBytes = 1024 * 1024;

function ok(body) {
    return { status: 200, body };
}

function deviceRefusal(set) {
    return ok({ errors: store.flags(kDeviceFlags, set), ok: false });
}

function linkRefusal(set) {
    return ok({ errors: store.flags(kLinkFlags, set), ok: false });
}

function listDevices(server, req) {
    const { account, device } = store.who(server, req);
    const devices = store.activeDevices(server, account.id).map((d) => store.deviceView(d, device.id));
    return ok({ devices, ok: true });
}

function revokeDevice(server, req) {
    const { account, device } = store.who(server, req);
    const deviceId = req.params.deviceId;
    if (!store.isUuid(deviceId))
        return deviceRefusal(['invalidDevice']);
    const target = store.area(server).devices[deviceId];
    if (!target || target.accountId !== account.id || target.revokedAt)
        return deviceRefusal(['notFound']);
    target.revokedAt = store.iso(store.now());
    const view = store.deviceView(target, device.id);
    store.emitter(server).emit('deviceRevoked', account.id, view);
    return ok({ device: view, ok: true });
}

function updateCurrentDevice(server, req) {
    const { device } = store.who(server, req);
    const body = store.jsonBody(req);
    if (!body)
        throw server.error(400, 'invalidRequest', { fields: [] });
    if (!store.validDeviceName(body.name) || !store.validPlatform(body.platform))
        return deviceRefusal(['invalidDevice']);
    device.name = body.name;
    device.platform = body.platform;
    return ok({ device: store.deviceView(device, device.id), ok: true });
}

function linkView(link) {
    return {
        id: link.id, direction: link.direction, state: link.state, newPublicKey: link.newPublicKey,
        existingPublicKey: link.existingPublicKey, newDeviceName: link.newDeviceName,
        newPlatform: link.newPlatform, payload: link.payload, expiresAt: link.expiresAt,
    };
}

function linkAnswer(link, pollSecret) {
    const body = { link: linkView(link) };
    if (pollSecret)
        body.pollSecret = pollSecret;
    body.ok = true;
    return ok(body);
}

function newPollSecret(link) {
    const secret = crypto.randomBytes(32).toString('base64url');
    link.pollSecretHash = store.secretHash(secret);
    return secret;
}

function full(server, accountId) {
    return store.activeDevices(server, accountId).length >= store.kMaxDevices;
}

// The link by its path id, lapsed when its time is over; null when there is none.
function findLink(server, req) {
    const link = store.isUuid(req.params.linkId) ? store.area(server).links[req.params.linkId] : null;
    if (link && ['waiting', 'joined', 'approved'].includes(link.state) && Date.parse(link.expiresAt) <= Date.now())
        link.state = 'expired';
    return link || null;
}

// Who may see and cancel a link: the new device by its poll secret, a device of the link's
// account by its bearer secret.
function mayWatch(server, req, link) {
    const found = store.refuseRevoked(server, req);
    const secret = req.headers['x-link-secret'];
    if (typeof secret === 'string' && link.pollSecretHash && store.secretHash(secret) === link.pollSecretHash)
        return true;
    return Boolean(found && link.accountId && found.account.id === link.accountId);
}

function stateRefusal(link) {
    return linkRefusal([link.state === 'expired' ? 'expired' : 'invalidState']);
}

function createLink(server, req) {
    const found = store.refuseRevoked(server, req);
    const body = store.jsonBody(req);
    if (!body || !['newShowsQr', 'existingShowsQr'].includes(body.direction)
        || !store.strictBase64(body.publicKey, 32, 32))
        return linkRefusal(['invalidLink']);
    const at = Date.now();
    const link = {
        id: store.newId(), direction: body.direction, state: 'waiting', accountId: null,
        newPublicKey: null, existingPublicKey: null, newDeviceName: null, newPlatform: null, payload: null,
        expiresAt: store.iso(new Date(at + kLinkLifetimeMs)), pollSecretHash: null, secretHash: null,
    };
    let pollSecret = null;
    if (body.direction === 'existingShowsQr') {
        if (!found)
            throw server.error(401, 'unauthorized');
        const { account } = store.who(server, req);
        if (full(server, account.id))
            return linkRefusal(['limitReached']);
        link.accountId = account.id;
        link.existingPublicKey = body.publicKey;
    } else {
        if (!store.validDeviceName(body.deviceName) || !store.validPlatform(body.platform))
            return linkRefusal(['invalidLink']);
        link.newPublicKey = body.publicKey;
        link.newDeviceName = body.deviceName;
        link.newPlatform = body.platform;
        pollSecret = newPollSecret(link);
    }
    store.area(server).links[link.id] = link;
    return linkAnswer(link, pollSecret);
}

function joinLink(server, req) {
    store.refuseRevoked(server, req);
    const link = findLink(server, req);
    if (!link)
        return linkRefusal(['notFound']);
    const body = store.jsonBody(req);
    if (!body || !store.strictBase64(body.publicKey, 32, 32)
        || !store.validDeviceName(body.deviceName) || !store.validPlatform(body.platform))
        return linkRefusal(['invalidLink']);
    if (link.direction !== 'existingShowsQr' || link.state !== 'waiting')
        return stateRefusal(link);
    if (full(server, link.accountId))
        return linkRefusal(['limitReached']);
    link.newPublicKey = body.publicKey;
    link.newDeviceName = body.deviceName;
    link.newPlatform = body.platform;
    link.state = 'joined';
    return linkAnswer(link, newPollSecret(link));
}

// Not called by this client: an existing device of another platform takes over a link that a
// new device shows ("newShowsQr") with its own key, which makes the link joined.
function claimLink(server, req) {
    const { account } = store.who(server, req);
    const link = findLink(server, req);
    if (!link)
        return linkRefusal(['notFound']);
    const body = store.jsonBody(req);
    if (!body || !store.strictBase64(body.publicKey, 32, 32))
        return linkRefusal(['invalidLink']);
    if (link.direction !== 'newShowsQr' || link.state !== 'waiting')
        return stateRefusal(link);
    if (full(server, account.id))
        return linkRefusal(['limitReached']);
    link.accountId = account.id;
    link.existingPublicKey = body.publicKey;
    link.state = 'joined';
    return linkAnswer(link);
}

function getLink(server, req) {
    const link = findLink(server, req);
    if (!link || !mayWatch(server, req, link))
        return linkRefusal(['notFound']);
    if (link.state === 'expired')
        return linkRefusal(['expired']);
    return linkAnswer(link);
}

function approveLink(server, req) {
    const { account } = store.who(server, req);
    const link = findLink(server, req);
    if (!link || link.accountId !== account.id)
        return linkRefusal(['notFound']);
    const body = store.jsonBody(req);
    if (!body || !store.strictBase64(body.payload, 1, kMaxPayloadBytes))
        return linkRefusal(['invalidLink']);
    if (link.state === 'approved' && link.payload === body.payload)
        return linkAnswer(link);
    if (link.state !== 'joined')
        return stateRefusal(link);
    if (!store.pinAllows(server, req, account.id, 'linkApproval'))
        return linkRefusal(['protectionRequired']);
    if (full(server, account.id))
        return linkRefusal(['limitReached']);
    link.payload = body.payload;
    link.state = 'approved';
    return linkAnswer(link);
}

function completeLink(server, req) {
    store.refuseRevoked(server, req);
    const link = findLink(server, req);
    const secret = req.headers['x-link-secret'];
    if (!link || typeof secret !== 'string' || !link.pollSecretHash || store.secretHash(secret) !== link.pollSecretHash)
        return linkRefusal(['notFound']);
    const body = store.jsonBody(req);
    if (!body || !store.strictBase64(body.secretHash, 32, 32) || !store.validDeviceName(body.deviceName)
        || !store.validPlatform(body.platform)
        || (body.pinProtocolVersion !== undefined && body.pinProtocolVersion !== 1))
        return linkRefusal(['invalidLink']);
    // The new device repeats its completion after an interrupted finish.
    if (link.state === 'completed' && link.secretHash === body.secretHash)
        return linkAnswer(link);
    if (link.state !== 'approved')
        return stateRefusal(link);
    const state = store.area(server);
    if (state.deviceByHash[body.secretHash])
        return linkRefusal(['secretTaken']);
    if (full(server, link.accountId))
        return linkRefusal(['limitReached']);
    const device = store.addDevice(server, link.accountId,
        { name: body.deviceName, platform: body.platform, linked: true }, body.secretHash);
    link.secretHash = body.secretHash;
    link.deviceId = device.id;
    link.state = 'completed';
    const view = store.deviceView(device, null);
    store.event(server, link.accountId, 'device.connected', { deviceId: device.id });
    store.emitter(server).emit('deviceConnected', link.accountId, view);
    return linkAnswer(link);
}

function cancelLink(server, req) {
    const link = findLink(server, req);
    if (!link || !mayWatch(server, req, link))
        return linkRefusal(['notFound']);
    if (link.state === 'cancelled')
        return linkAnswer(link);
    if (link.state === 'completed' || link.state === 'expired')
        return stateRefusal(link);
    link.state = 'cancelled';
    return linkAnswer(link);
}

module.exports = function registerDevices(server) {
    store.install(server);
    server.route('GET', '/api/v1/devices', async (req) => listDevices(server, req));
    server.route('PUT', '/api/v1/devices/current', async (req) => updateCurrentDevice(server, req));
    server.route('DELETE', '/api/v1/devices/{deviceId}', async (req) => revokeDevice(server, req));

    server.route('POST', '/api/v1/links', async (req) => createLink(server, req));
    server.route('POST', '/api/v1/links/{linkId}/join', async (req) => joinLink(server, req));
    server.route('POST', '/api/v1/links/{linkId}/claim', async (req) => claimLink(server, req));
    server.route('GET', '/api/v1/links/{linkId}', async (req) => getLink(server, req));
    server.route('POST', '/api/v1/links/{linkId}/approve', async (req) => approveLink(server, req));
    server.route('POST', '/api/v1/links/{linkId}/complete', async (req) => completeLink(server, req));
    server.route('DELETE', '/api/v1/links/{linkId}', async (req) => cancelLink(server, req));
};
