'use strict';
// In-memory state of the service chat of the stand-in: per account one stream of security
// notices numbered from 1, and per device the marks of what it read, cleared, was told of and
// acknowledged. Other areas post notices with `post`; a device connected through a link posts
// "device.connected" by itself.
const store = require('./account_store');

const kStateKey = 'serviceChatArea';
// Notices from before a device existed are shown to it once it has been around this long.
const kHistoryDelayMs = 24 * 3600 * 1000;

function area(server) {
    if (!server.state[kStateKey])
        server.state[kStateKey] = {};
    return server.state[kStateKey];
}

function stream(server, accountId) {
    const all = area(server);
    if (!all[accountId])
        all[accountId] = { events: [], devices: {} };
    return all[accountId];
}

// The marks of one device, made when the device first looks: it starts live after the notices
// that already exist.
function marks(server, accountId, deviceId) {
    const s = stream(server, accountId);
    if (!s.devices[deviceId]) {
        const latest = s.events.length;
        s.devices[deviceId] = { liveAfter: latest, deletedThrough: 0, readThrough: 0, notifiedThrough: 0,
            pendingThrough: 0, firstSeen: store.now().getTime(), clears: {} };
    }
    return s.devices[deviceId];
}

function historyAvailable(m) {
    return store.now().getTime() >= m.firstSeen + kHistoryDelayMs;
}

// Whether the device shows this notice at all.
function visibleTo(m, event) {
    return event.sequence > m.deletedThrough && (historyAvailable(m) || event.sequence > m.liveAfter);
}

function cardView(m, event) {
    return {
        id: event.id, sequence: event.sequence, type: event.type, payloadVersion: event.payloadVersion,
        occurredAt: event.occurredAt, subjectDeviceId: event.subjectDeviceId, deviceName: event.deviceName,
        platform: event.platform, lockedUntil: event.lockedUntil, unread: event.sequence > m.readThrough,
    };
}

function summary(server, accountId, m) {
    const events = stream(server, accountId).events;
    const shown = events.filter((e) => visibleTo(m, e));
    const latest = shown.length ? shown[shown.length - 1] : null;
    return {
        visible: shown.length > 0,
        unreadCount: shown.filter((e) => e.sequence > m.readThrough).length,
        latestSequence: events.length,
        liveAfterSequence: m.liveAfter,
        deletedThroughSequence: m.deletedThrough,
        readThroughSequence: m.readThrough,
        notifiedThroughSequence: m.notifiedThrough,
        pendingThroughSequence: m.pendingThrough,
        serverNow: store.iso(store.now()),
        historyAvailableAt: store.iso(new Date(m.firstSeen + kHistoryDelayMs)),
        historyAvailable: historyAvailable(m),
        latest: latest ? cardView(m, latest) : null,
    };
}

// Appends one notice to the account's stream and, unless `notify` is false (the caller sends an
// event of its own), tells its devices with "service.updated"; the stored notice.
function post(server, accountId, fields = {}, { notify = true } = {}) {
    const s = stream(server, accountId);
    const device = fields.subjectDeviceId ? null : store.devices(server, accountId)[0];
    const event = {
        id: fields.id || store.newId(),
        sequence: s.events.length + 1,
        type: fields.type || 'device.connected',
        payloadVersion: fields.payloadVersion ?? 1,
        occurredAt: fields.occurredAt || store.iso(store.now()),
        subjectDeviceId: fields.subjectDeviceId || (device ? device.id : store.newId()),
        deviceName: fields.deviceName ?? (device ? device.name : 'Mac'),
        platform: fields.platform ?? (device ? device.platform : 'macos'),
        lockedUntil: fields.lockedUntil ?? null,
    };
    s.events.push(event);
    if (notify)
        store.event(server, accountId, 'service.updated');
    return event;
}

module.exports = { area, stream, marks, visibleTo, cardView, summary, post, historyAvailable };
