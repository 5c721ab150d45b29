'use strict';
// Push registration: kept per device. The answer has no refusal flags, so a registration the
// server cannot use is answered with ok false.
const store = require('../lib/account_store');

const kMaxTokenLength = 4096;

function optionalFlag(value) {
    return value === undefined || value === null || typeof value === 'boolean';
}

module.exports = function registerNotifications(server) {
    store.install(server);
    server.route('PUT', '/api/v1/notifications/push', async (req) => {
        const { device } = store.who(server, req);
        const body = store.jsonBody(req);
        if (!body)
            throw server.error(400, 'invalidRequest', { fields: [] });
        const valid = typeof body.token === 'string' && body.token !== '' && body.token.length <= kMaxTokenLength
            && typeof body.platform === 'string' && /^[a-z][a-z0-9-]{0,31}$/.test(body.platform)
            && ['supportsBackgroundCalls', 'messages', 'requests', 'emergency', 'supportsServiceChat']
                .every((key) => optionalFlag(body[key]));
        if (!valid)
            return { status: 200, body: { ok: false } };
        store.area(server).push[device.id] = {
            token: body.token, platform: body.platform,
            supportsBackgroundCalls: body.supportsBackgroundCalls === true,
            messages: body.messages ?? null, requests: body.requests ?? null, emergency: body.emergency ?? null,
            supportsServiceChat: body.supportsServiceChat === true,
            registeredAt: store.iso(store.now()),
        };
        return { status: 200, body: { ok: true } };
    });
};
