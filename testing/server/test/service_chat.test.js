'use strict';
// Service chat routes: the stream of notices from 1, pages forwards and backwards, read and clear
// marks per device, the pending notification and its acknowledgement, and the control route.
const test = require('node:test');
const assert = require('node:assert/strict');
const { inProcess } = require('../test-support/helpers');
const crypto = require('node:crypto');
const { signUp, recordEvents, user, newSecret } = require('../test-support/account_fixtures');
const store = require('../lib/account_store');

const kSummaryKeys = ['visible', 'unreadCount', 'latestSequence', 'liveAfterSequence', 'deletedThroughSequence',
    'readThroughSequence', 'notifiedThroughSequence', 'pendingThroughSequence', 'serverNow', 'historyAvailableAt',
    'historyAvailable', 'latest'];
const kCardKeys = ['id', 'sequence', 'type', 'payloadVersion', 'occurredAt', 'subjectDeviceId', 'deviceName',
    'platform', 'lockedUntil', 'unread'];

let s;
let frames;
test.before(async () => {
    s = await inProcess();
    frames = recordEvents(s.server);
});
test.after(() => s.stop());
test.beforeEach(() => {
    s.server.reset();
    store.setPinGuard(s.server, null);
    frames.length = 0;
});

async function postCard(accountId, fields = {}) {
    const r = await s.request('POST', '/__control/service-chat/cards', { json: { accountId, ...fields } });
    assert.equal(r.status, 200, r.text);
    return r.body.card;
}

test('notices are numbered from 1, shown as cards, and paged both ways', async () => {
    const alice = await signUp(s, 'alice');
    const empty = (await alice.call('GET', '/api/v1/service-chat/summary')).body;
    assert.deepEqual(Object.keys(empty.chat), kSummaryKeys);
    assert.deepEqual([empty.chat.visible, empty.chat.latestSequence, empty.chat.latest, empty.ok], [false, 0, null, true]);

    const locked = await postCard(alice.id, { type: 'device.pin-locked', lockedUntil: '2030-01-01T00:00:00.000Z' });
    assert.equal(locked.sequence, 1);
    for (let i = 0; i < 59; ++i)
        await postCard(alice.id);
    assert.deepEqual(frames.filter((f) => f.frame.type === 'service.updated').length, 60);
    const chat = (await alice.call('GET', '/api/v1/service-chat/summary')).body.chat;
    assert.deepEqual([chat.visible, chat.unreadCount, chat.latestSequence, chat.liveAfterSequence, chat.latest.sequence],
        [true, 60, 60, 0, 60]);

    const first = (await alice.call('GET', '/api/v1/service-chat/changes?after=0&through=60')).body.page;
    assert.deepEqual(Object.keys(first), ['events', 'next', 'through', 'more', 'summary']);
    assert.deepEqual(Object.keys(first.events[0]), kCardKeys);
    assert.deepEqual([first.events.length, first.events[0].sequence, first.next, first.through, first.more],
        [50, 1, 50, 60, true]);
    assert.deepEqual([first.events[0].type, first.events[0].lockedUntil, first.events[0].unread],
        ['device.pin-locked', '2030-01-01T00:00:00.000Z', true]);
    const rest = (await alice.call('GET', '/api/v1/service-chat/changes?after=50&through=60')).body.page;
    assert.deepEqual([rest.events.length, rest.next, rest.more], [10, 60, false]);
    const same = (await alice.call('GET', '/api/v1/service-chat/changes?after=60&through=60')).body.page;
    assert.deepEqual([same.events.length, same.next, same.more], [0, 60, false]);

    const newest = (await alice.call('GET', '/api/v1/service-chat/events')).body.page;
    assert.deepEqual([newest.events.length, newest.events[0].sequence, newest.events.at(-1).sequence, newest.next,
        newest.more], [50, 11, 60, 11, true]);
    const older = (await alice.call('GET', '/api/v1/service-chat/events?before=11')).body.page;
    assert.deepEqual([older.events.map((e) => e.sequence), older.more], [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], false]);

    for (const query of ['after=5&through=4', 'after=0&through=61', 'after=-1&through=3', 'after=0']) {
        const r = (await alice.call('GET', `/api/v1/service-chat/changes?${query}`)).body;
        assert.deepEqual([r.page, r.errors, r.ok], [undefined, { authorityRequired: false, invalidCursor: true,
            notFound: false }, false], query);
    }
});

test('read and clear marks belong to one device; a repeated clear clears no more', async () => {
    const id = crypto.randomUUID();
    const secrets = [newSecret(), newSecret()];
    await s.request('POST', '/__control/accounts', { json: { id, deviceSecret: secrets[0],
        devices: [{ deviceSecret: secrets[1] }] } });
    const alice = user(s, { id, nickname: 'alice', secret: secrets[0] });
    const laptop = user(s, { id, nickname: 'alice', secret: secrets[1] });
    await alice.call('GET', '/api/v1/service-chat/summary');
    await laptop.call('GET', '/api/v1/service-chat/summary');
    for (let i = 0; i < 3; ++i)
        await postCard(alice.id);
    const read = (await alice.call('POST', '/api/v1/service-chat/read', { through: 2 })).body.chat;
    assert.deepEqual([read.readThroughSequence, read.unreadCount], [2, 1]);
    const back = (await alice.call('POST', '/api/v1/service-chat/read', { through: 1 })).body.chat;
    assert.equal(back.readThroughSequence, 2, 'read marks only move forward');
    assert.equal((await alice.call('POST', '/api/v1/service-chat/read', { through: 4 })).body.ok, false);

    assert.equal((await laptop.call('GET', '/api/v1/service-chat/summary')).body.chat.unreadCount, 3,
        'the other device keeps its own marks');

    const operationId = '2c6f0d1e-3b4a-4c5d-8e6f-7a8b9c0d1e2f';
    const cleared = (await alice.call('POST', '/api/v1/service-chat/clear', { operationId })).body.chat;
    assert.deepEqual([cleared.deletedThroughSequence, cleared.visible, cleared.unreadCount, cleared.latest],
        [3, false, 0, null]);
    await postCard(alice.id);
    const repeated = (await alice.call('POST', '/api/v1/service-chat/clear', { operationId })).body.chat;
    assert.deepEqual([repeated.deletedThroughSequence, repeated.unreadCount, repeated.latest.sequence], [3, 1, 4]);
    const page = (await alice.call('GET', '/api/v1/service-chat/changes?after=0&through=4')).body.page;
    assert.deepEqual(page.events.map((e) => e.sequence), [4], 'cleared notices are not paged');
    assert.equal((await alice.call('POST', '/api/v1/service-chat/clear', { operationId: '' })).body.ok, false);
});

test('a device sees the notices from before it existed only once history is available', async () => {
    const alice = await signUp(s, 'alice');
    await postCard(alice.id);
    await postCard(alice.id);
    // The device looks first after two notices: it starts live after them.
    const chat = (await alice.call('GET', '/api/v1/service-chat/summary')).body.chat;
    assert.deepEqual([chat.liveAfterSequence, chat.historyAvailable, chat.visible, chat.unreadCount], [2, false, false, 0]);
    await postCard(alice.id);
    const later = (await alice.call('GET', '/api/v1/service-chat/events')).body.page;
    assert.deepEqual(later.events.map((e) => e.sequence), [3]);
    assert.ok(Date.parse(chat.historyAvailableAt) > Date.parse(chat.serverNow));
});

test('the pending notification covers unacknowledged notices until acknowledged', async () => {
    const alice = await signUp(s, 'alice');
    assert.deepEqual((await alice.call('GET', '/api/v1/service-chat/notification')).body, { ok: true });
    await postCard(alice.id, { type: 'device.connected' });
    await postCard(alice.id, { type: 'device.pin-locked' });
    const notice = (await alice.call('GET', '/api/v1/service-chat/notification')).body;
    assert.deepEqual(notice, { notice: { through: 2, type: 'device.pin-locked', count: 2 }, ok: true });
    assert.equal((await alice.call('GET', '/api/v1/service-chat/summary')).body.chat.pendingThroughSequence, 2);
    const acked = (await alice.call('POST', '/api/v1/service-chat/notification-ack', { through: 1 })).body;
    assert.deepEqual(acked, { notice: { through: 2, type: 'device.pin-locked', count: 1 }, ok: true });
    assert.deepEqual((await alice.call('POST', '/api/v1/service-chat/notification-ack', { through: 2 })).body, { ok: true });
    assert.equal((await alice.call('GET', '/api/v1/service-chat/summary')).body.chat.notifiedThroughSequence, 2);
    assert.deepEqual((await alice.call('POST', '/api/v1/service-chat/notification-ack', { through: 'x' })).body, { ok: false });
});

test('a connected device posts its own notice', async () => {
    const alice = await signUp(s, 'alice');
    await alice.call('GET', '/api/v1/service-chat/summary');
    const device = { id: crypto.randomUUID(), name: 'Рабочий Mac', platform: 'macos' };
    store.emitter(s.server).emit('deviceConnected', alice.id, device);
    const latest = (await alice.call('GET', '/api/v1/service-chat/summary')).body.chat.latest;
    assert.deepEqual([latest.type, latest.subjectDeviceId, latest.deviceName, latest.platform, latest.payloadVersion],
        ['device.connected', device.id, device.name, 'macos', 1]);
});

test('a PIN guard holds the service chat back; the control route needs a known account', async () => {
    const alice = await signUp(s, 'alice');
    store.setPinGuard(s.server, (req, accountId, purpose) => purpose !== 'serviceChat');
    const r = (await alice.call('GET', '/api/v1/service-chat/summary')).body;
    assert.deepEqual([r.ok, r.errors.authorityRequired], [false, true]);
    const bad = await s.request('POST', '/__control/service-chat/cards', { json: { accountId: 'nobody' } });
    assert.equal(bad.status, 400);
    assert.equal((await s.request('GET', '/api/v1/service-chat/summary')).status, 401);
});
