'use strict';
// The service chat: each account's read-only stream of security notices with per-device read,
// clear and notification marks, and a test-only control route that posts a notice:
// POST /__control/service-chat/cards { accountId, type, subjectDeviceId, deviceName, platform,
// lockedUntil, payloadVersion, occurredAt } answers { card } as the stream holds it.
const store = require('../lib/account_store');
const serviceChat = require('../lib/service_chat_store');

const kPageSize = 50;
const kFlags = ['authorityRequired', 'invalidCursor', 'notFound'];

function ok(body) {
    return { status: 200, body };
}

function refuse(flag) {
    return ok({ errors: store.flags(kFlags, [flag]), ok: false });
}

// The caller's stream and device marks, or null when a PIN guard holds the service chat back.
function caller(server, req) {
    const { account, device } = store.who(server, req);
    if (!store.pinAllows(server, req, account.id, 'serviceChat'))
        return null;
    return { accountId: account.id, m: serviceChat.marks(server, account.id, device.id),
        events: serviceChat.stream(server, account.id).events };
}

// A decimal query integer of 0 or more, or null.
function integer(text) {
    return typeof text === 'string' && /^(0|[1-9][0-9]{0,15})$/.test(text) ? Number(text) : null;
}

function chatAnswer(server, c) {
    return ok({ chat: serviceChat.summary(server, c.accountId, c.m), ok: true });
}

function pageAnswer(server, c, slice, next, through, more) {
    return ok({ page: { events: slice.map((e) => serviceChat.cardView(c.m, e)), next, through, more,
        summary: serviceChat.summary(server, c.accountId, c.m) }, ok: true });
}

function summary(server, req) {
    const c = caller(server, req);
    return c ? chatAnswer(server, c) : refuse('authorityRequired');
}

function changes(server, req) {
    const c = caller(server, req);
    if (!c)
        return refuse('authorityRequired');
    const after = integer(req.query.after);
    const through = integer(req.query.through);
    if (after === null || through === null || after > through || through > c.events.length)
        return refuse('invalidCursor');
    const range = c.events.filter((e) => e.sequence > after && e.sequence <= through && serviceChat.visibleTo(c.m, e));
    const slice = range.slice(0, kPageSize);
    const more = range.length > slice.length;
    return pageAnswer(server, c, slice, more ? slice[slice.length - 1].sequence : through, through, more);
}

function events(server, req) {
    const c = caller(server, req);
    if (!c)
        return refuse('authorityRequired');
    const before = req.query.before === undefined ? c.events.length + 1 : integer(req.query.before);
    if (before === null)
        return refuse('invalidCursor');
    const older = c.events.filter((e) => e.sequence < before && serviceChat.visibleTo(c.m, e));
    const slice = older.slice(Math.max(0, older.length - kPageSize));
    const next = slice.length ? slice[0].sequence : 0;
    return pageAnswer(server, c, slice, next, Math.min(before - 1, c.events.length), older.length > slice.length);
}

function throughOf(req) {
    const b = store.jsonBody(req);
    return b && Number.isSafeInteger(b.through) && b.through >= 0 ? b.through : null;
}

function read(server, req) {
    const c = caller(server, req);
    if (!c)
        return refuse('authorityRequired');
    const through = throughOf(req);
    if (through === null || through > c.events.length)
        return refuse('invalidCursor');
    if (through > c.m.readThrough) {
        c.m.readThrough = through;
        store.event(server, c.accountId, 'service.updated');
    }
    return chatAnswer(server, c);
}

function clear(server, req) {
    const c = caller(server, req);
    if (!c)
        return refuse('authorityRequired');
    const b = store.jsonBody(req);
    const operationId = b && b.operationId;
    if (typeof operationId !== 'string' || operationId === '' || operationId.length > 100)
        return refuse('invalidCursor');
    // A repeated clear clears what the first one did, not the notices that came since.
    if (c.m.clears[operationId] === undefined)
        c.m.clears[operationId] = c.events.length;
    const through = c.m.clears[operationId];
    if (through > c.m.deletedThrough) {
        c.m.deletedThrough = through;
        c.m.readThrough = Math.max(c.m.readThrough, through);
        store.event(server, c.accountId, 'service.updated');
    }
    return chatAnswer(server, c);
}

// The notices this device has not acknowledged yet, as one announcement.
function pending(c) {
    return c.events.filter((e) => e.sequence > c.m.notifiedThrough && serviceChat.visibleTo(c.m, e));
}

function notification(server, req) {
    const c = caller(server, req);
    if (!c)
        return ok({ ok: false });
    const open = pending(c);
    if (!open.length)
        return ok({ ok: true });
    const newest = open[open.length - 1];
    c.m.pendingThrough = Math.max(c.m.pendingThrough, newest.sequence);
    return ok({ notice: { through: newest.sequence, type: newest.type, count: open.length }, ok: true });
}

function acknowledge(server, req) {
    const c = caller(server, req);
    const through = throughOf(req);
    if (!c || through === null)
        return ok({ ok: false });
    c.m.notifiedThrough = Math.max(c.m.notifiedThrough, Math.min(through, c.events.length));
    const open = pending(c);
    if (!open.length)
        return ok({ ok: true });
    const newest = open[open.length - 1];
    return ok({ notice: { through: newest.sequence, type: newest.type, count: open.length }, ok: true });
}

function postCard(server, req) {
    const b = store.jsonBody(req);
    if (!b || !server.accounts.get(b.accountId))
        throw server.error(400, 'badControl', { message: 'accountId names no account' });
    const fields = {};
    for (const k of ['type', 'subjectDeviceId', 'deviceName', 'platform', 'lockedUntil', 'payloadVersion', 'occurredAt'])
        if (b[k] !== undefined)
            fields[k] = b[k];
    return { status: 200, body: { ok: true, card: serviceChat.post(server, b.accountId, fields) } };
}

module.exports = function registerServiceChat(server) {
    store.install(server);
    server.route('GET', '/api/v1/service-chat/summary', async (req) => summary(server, req));
    server.route('GET', '/api/v1/service-chat/changes', async (req) => changes(server, req));
    server.route('GET', '/api/v1/service-chat/events', async (req) => events(server, req));
    server.route('POST', '/api/v1/service-chat/read', async (req) => read(server, req));
    server.route('POST', '/api/v1/service-chat/clear', async (req) => clear(server, req));
    server.route('GET', '/api/v1/service-chat/notification', async (req) => notification(server, req));
    server.route('POST', '/api/v1/service-chat/notification-ack', async (req) => acknowledge(server, req));
    server.control('POST', '/service-chat/cards', async (req) => postCard(server, req));
    // A device connected through a link is a security event of its account; the devices route
    // already sends "device.connected", which makes clients look at the service chat.
    store.emitter(server).on('deviceConnected', (accountId, device) => {
        serviceChat.post(server, accountId, { type: 'device.connected', subjectDeviceId: device.id,
            deviceName: device.name, platform: device.platform }, { notify: false });
    });
};
