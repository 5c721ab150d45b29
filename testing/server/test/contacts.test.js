'use strict';
// Contacts routes: requests with greetings, decisions, the contact list and consents, blocking,
// paging and the refusal flags.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { signUp, recordEvents } = require('../test-support/account_fixtures');
const store = require('../lib/account_store');

const kItemKeys = ['id', 'senderId', 'recipientId', 'nickname', 'displayName', 'avatarId', 'status', 'createdAt',
    'expiresAt', 'consentId', 'greeting', 'senderKey', 'recipientKey'];

let s;
let frames;
test.before(async () => {
    s = await inProcess();
    frames = recordEvents(s.server);
});
test.after(() => s.stop());
test.beforeEach(() => {
    s.server.reset();
    frames.length = 0;
});

function flagsOf(body) {
    return Object.entries(body.errors || {}).filter(([, v]) => v).map(([k]) => k);
}

async function publishKey(u) {
    const key = { keyId: crypto.randomUUID(), publicKey: crypto.randomBytes(32).toString('base64'), protocolVersion: 1 };
    assert.equal((await u.call('PUT', '/api/v1/profile/request-key', key)).body.ok, true);
    return key;
}

function greeting(senderKey, recipientKey, fields = {}) {
    return { protocolVersion: 1, senderKeyId: senderKey.keyId, recipientKeyId: recipientKey.keyId,
        nonce: crypto.randomBytes(24).toString('base64'), ciphertext: crypto.randomBytes(40).toString('base64'), ...fields };
}

function send(from, to, body = {}, requestId = crypto.randomUUID()) {
    return from.call('PUT', `/api/v1/contact-requests/${requestId}`, { userId: to.id, ...body });
}

test('a request with a greeting is listed on both sides, accepted, and gives both a consent', async () => {
    const alice = await signUp(s, 'alice', { displayName: 'Алиса' });
    const bob = await signUp(s, 'bob');
    const aliceKey = await publishKey(alice);
    const bobKey = await publishKey(bob);
    const g = greeting(aliceKey, bobKey);
    const requestId = crypto.randomUUID();

    const sent = await send(alice, bob, { greeting: g }, requestId);
    assert.deepEqual(Object.keys(sent.body), ['request', 'ok']);
    const item = sent.body.request;
    assert.deepEqual(Object.keys(item), kItemKeys);
    assert.deepEqual([item.id, item.senderId, item.recipientId, item.nickname, item.status, item.consentId],
        [requestId, alice.id, bob.id, 'bob', 'pending', null], 'the sender sees the recipient');
    assert.deepEqual([item.greeting, item.senderKey, item.recipientKey], [g, aliceKey, bobKey]);
    assert.ok(Date.parse(item.expiresAt) > Date.parse(item.createdAt));
    assert.deepEqual(frames.map((f) => [f.accountId, f.frame.type, f.frame.requestId]),
        [[bob.id, 'contactRequest.created', requestId]]);

    const resent = await send(alice, bob, { greeting: g }, requestId);
    assert.deepEqual(resent.body, sent.body, 'the same request again is answered as before');

    const incoming = await bob.call('GET', '/api/v1/contact-requests/incoming');
    assert.deepEqual(Object.keys(incoming.body), ['requests', 'hasMore', 'ok']);
    assert.deepEqual([incoming.body.requests.length, incoming.body.requests[0].nickname, incoming.body.requests[0].displayName],
        [1, 'alice', 'Алиса'], 'the recipient sees the sender');
    assert.deepEqual((await alice.call('GET', '/api/v1/contact-requests/outgoing')).body.requests.map((r) => r.id), [requestId]);
    assert.deepEqual((await alice.call('GET', '/api/v1/contact-requests/incoming')).body.requests, []);
    assert.deepEqual((await bob.call('GET', '/api/v1/contact-requests/metadata')).body, { incomingIds: [requestId], ok: true });
    assert.deepEqual((await bob.call('GET', `/api/v1/contact-requests/${requestId}/status`)).body, { exists: true, ok: true });
    assert.deepEqual((await bob.call('GET', `/api/v1/contact-requests/${crypto.randomUUID()}/status`)).body, { exists: false, ok: true });
    assert.equal((await bob.call('GET', `/api/v1/contact-requests/${requestId}`)).body.request.status, 'pending');

    frames.length = 0;
    const accepted = await bob.call('POST', `/api/v1/contact-requests/${requestId}/accept`);
    assert.equal(accepted.body.request.status, 'accepted');
    const consentId = accepted.body.request.consentId;
    assert.ok(store.isUuid(consentId));
    assert.deepEqual(frames.map((f) => f.frame.type), ['contacts.updated', 'contacts.updated']);
    assert.deepEqual((await bob.call('POST', `/api/v1/contact-requests/${requestId}/accept`)).body, accepted.body,
        'accepting twice answers with the accepted request');

    const aliceContacts = await alice.call('GET', '/api/v1/contacts');
    assert.deepEqual(Object.keys(aliceContacts.body), ['contacts', 'ok']);
    const entry = aliceContacts.body.contacts[0];
    assert.deepEqual(Object.keys(entry), ['id', 'nickname', 'displayName', 'canMessage', 'consentId', 'addedAt']);
    assert.deepEqual([entry.id, entry.canMessage, entry.consentId, entry.displayName], [bob.id, true, consentId, null]);
    assert.equal((await bob.call('GET', '/api/v1/contacts')).body.contacts[0].consentId, consentId);
    assert.equal(store.canMessage(s.server, alice.id, bob.id), true);
    assert.deepEqual((await bob.call('GET', '/api/v1/contact-requests/metadata')).body.incomingIds, []);

    const search = await alice.call('GET', '/api/v1/users?query=bo');
    assert.deepEqual([search.body.users[0].relationshipStatus, search.body.users[0].consentId], ['accepted', consentId]);
    assert.deepEqual(flagsOf((await send(bob, alice)).body), ['alreadyContact']);
});

test('removing a contact withdraws the consent; the other side keeps it without messaging', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const id = (await send(alice, bob)).body.request.id;
    await bob.call('POST', `/api/v1/contact-requests/${id}/accept`);

    const removed = await alice.call('DELETE', `/api/v1/contacts/${bob.id}`);
    assert.deepEqual(removed.body, { ok: true });
    assert.deepEqual((await alice.call('GET', '/api/v1/contacts')).body, { contacts: [], ok: true });
    const kept = (await bob.call('GET', '/api/v1/contacts')).body.contacts;
    assert.deepEqual([kept.length, kept[0].canMessage, 'consentId' in kept[0]], [1, false, false]);
    assert.deepEqual((await alice.call('DELETE', `/api/v1/contacts/${bob.id}`)).body, { ok: false }, 'not a contact any more');

    const again = await send(bob, alice);
    assert.equal(again.body.ok, true, 'a new request is possible');
    await alice.call('POST', `/api/v1/contact-requests/${again.body.request.id}/accept`);
    const both = [(await alice.call('GET', '/api/v1/contacts')).body.contacts, (await bob.call('GET', '/api/v1/contacts')).body.contacts];
    assert.ok(both.every((list) => list.length === 1 && list[0].canMessage));
    assert.equal(both[0][0].consentId, both[1][0].consentId);
});

test('send refusals', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const carol = await signUp(s, 'carol');
    const aliceKey = await publishKey(alice);
    const bobKey = await publishKey(bob);
    const used = crypto.randomUUID();
    assert.equal((await send(alice, carol, {}, used)).body.ok, true);
    const cases = [
        { why: 'to oneself', body: { userId: alice.id }, flag: 'invalidUser' },
        { why: 'to an unknown user', body: { userId: crypto.randomUUID() }, flag: 'invalidUser' },
        { why: 'to a malformed id', body: { userId: 'bob' }, flag: 'invalidUser' },
        { why: 'a nonce of 23 bytes', body: { greeting: greeting(aliceKey, bobKey, { nonce: crypto.randomBytes(23).toString('base64') }) }, flag: 'invalidGreeting' },
        { why: 'an empty box', body: { greeting: greeting(aliceKey, bobKey, { ciphertext: '' }) }, flag: 'invalidGreeting' },
        { why: 'greeting version 2', body: { greeting: greeting(aliceKey, bobKey, { protocolVersion: 2 }) }, flag: 'invalidGreeting' },
        { why: 'sealed to an old recipient key', body: { greeting: greeting(aliceKey, { keyId: crypto.randomUUID() }) }, flag: 'keyStale' },
        { why: 'sealed with another sender key', body: { greeting: greeting({ keyId: crypto.randomUUID() }, bobKey) }, flag: 'keyStale' },
        { why: 'a used id with other content', body: {}, id: used, flag: 'requestConflict' },
    ];
    for (const c of cases) {
        const a = await alice.call('PUT', `/api/v1/contact-requests/${c.id || crypto.randomUUID()}`, { userId: bob.id, ...c.body });
        assert.deepEqual([a.status, a.body.request, a.body.ok], [200, null, false], c.why);
        assert.deepEqual(Object.keys(a.body.errors), ['invalidUser', 'invalidGreeting', 'requestUnavailable', 'requestConflict',
            'alreadyContact', 'keyStale', 'limitReached', 'retryLater', 'invalidCursor'], c.why);
        assert.deepEqual(flagsOf(a.body), [c.flag], c.why);
    }
    const toCarol = await send(carol, alice);
    assert.deepEqual(flagsOf(toCarol.body), ['requestConflict'], 'a request the other way is pending');
    const malformedId = await alice.call('PUT', '/api/v1/contact-requests/abc', { userId: bob.id });
    assert.equal(malformedId.status, 400);
});

test('decisions belong to their party; a rejection holds further requests back until retryAt', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const eve = await signUp(s, 'eve');
    const id = (await send(alice, bob)).body.request.id;
    const wrongParty = [
        { who: alice, action: 'accept', flag: 'invalidUser' },
        { who: alice, action: 'reject', flag: 'invalidUser' },
        { who: bob, action: 'cancel', flag: 'invalidUser' },
        { who: eve, action: 'accept', flag: 'requestUnavailable' },
    ];
    for (const c of wrongParty)
        assert.deepEqual(flagsOf((await c.who.call('POST', `/api/v1/contact-requests/${id}/${c.action}`)).body), [c.flag], `${c.who.nickname} ${c.action}`);
    assert.deepEqual(flagsOf((await eve.call('GET', `/api/v1/contact-requests/${id}`)).body), ['requestUnavailable']);
    assert.deepEqual((await eve.call('GET', `/api/v1/contact-requests/${id}/status`)).body.exists, false);

    frames.length = 0;
    const rejected = await bob.call('POST', `/api/v1/contact-requests/${id}/reject`);
    assert.equal(rejected.body.request.status, 'rejected');
    assert.deepEqual(frames.map((f) => [f.accountId, f.frame.type]), [[alice.id, 'contactRequest.updated']]);
    assert.deepEqual(flagsOf((await bob.call('POST', `/api/v1/contact-requests/${id}/accept`)).body), ['requestUnavailable']);
    assert.deepEqual(flagsOf((await alice.call('POST', `/api/v1/contact-requests/${id}/cancel`)).body), ['requestUnavailable']);

    const later = await send(alice, bob);
    assert.deepEqual(flagsOf(later.body), ['retryLater']);
    assert.deepEqual(Object.keys(later.body), ['request', 'errors', 'retryAt', 'ok']);
    const wait = Date.parse(later.body.retryAt) - Date.parse(rejected.body.request.createdAt);
    assert.ok(wait > 23 * 3600e3 && wait < 25 * 3600e3, `retryAt ${later.body.retryAt}`);
    assert.equal((await send(bob, alice)).body.ok, true, 'the other way is open');

    const cancelled = await send(eve, alice);
    const out = await eve.call('POST', `/api/v1/contact-requests/${cancelled.body.request.id}/cancel`);
    assert.equal(out.body.request.status, 'cancelled');
    assert.equal((await send(eve, alice)).body.ok, true, 'a cancelled request holds nothing back');
});

test('request lists page by 50 with cursors; lapsed requests leave them', async () => {
    const bob = await signUp(s, 'bob');
    const senders = [];
    for (let i = 0; i < 55; ++i) {
        const u = await signUp(s, `sender${i}`);
        await send(u, bob);
        senders.push(u);
    }
    const first = await bob.call('GET', '/api/v1/contact-requests/incoming');
    assert.deepEqual([first.body.requests.length, first.body.hasMore, typeof first.body.nextCursor], [50, true, 'string']);
    assert.deepEqual(Object.keys(first.body), ['requests', 'hasMore', 'nextCursor', 'ok']);
    const second = await bob.call('GET', `/api/v1/contact-requests/incoming?cursor=${first.body.nextCursor}`);
    assert.deepEqual([second.body.requests.length, second.body.hasMore, 'nextCursor' in second.body], [5, false, false]);
    const ids = new Set([...first.body.requests, ...second.body.requests].map((r) => r.senderId));
    assert.equal(ids.size, 55);

    for (const cursor of ['garbage', first.body.nextCursor.slice(0, -1)]) {
        const bad = await bob.call('GET', `/api/v1/contact-requests/incoming?cursor=${encodeURIComponent(cursor)}`);
        assert.deepEqual(flagsOf(bad.body), ['invalidCursor'], cursor);
    }
    const crossed = await bob.call('GET', `/api/v1/contact-requests/outgoing?cursor=${first.body.nextCursor}`);
    assert.deepEqual(flagsOf(crossed.body), ['invalidCursor'], 'a cursor of another list');

    const lapsedId = first.body.requests[0].id;
    store.area(s.server).requests[lapsedId].expiresAt = new Date(Date.now() - 1).toISOString();
    const after = await bob.call('GET', '/api/v1/contact-requests/metadata');
    assert.equal(after.body.incomingIds.length, 54);
    assert.equal((await bob.call('GET', `/api/v1/contact-requests/${lapsedId}`)).body.request.status, 'expired');
    assert.deepEqual(flagsOf((await bob.call('POST', `/api/v1/contact-requests/${lapsedId}/accept`)).body), ['requestUnavailable']);
});

test('blocking closes pending requests, withdraws the consent and refuses new requests until unblocked', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const carol = await signUp(s, 'carol', { displayName: 'Кэрол' });
    const first = (await send(bob, alice)).body.request.id;
    await alice.call('POST', `/api/v1/contact-requests/${first}/accept`);
    const pending = (await send(carol, alice)).body.request.id;

    for (const u of [bob, carol])
        assert.deepEqual((await alice.call('PUT', `/api/v1/blocked-users/${u.id}`)).body, { ok: true });
    assert.deepEqual((await alice.call('PUT', `/api/v1/blocked-users/${bob.id}`)).body, { ok: true }, 'blocking twice');
    assert.equal((await carol.call('GET', `/api/v1/contact-requests/${pending}`)).body.request.status, 'closed');
    assert.equal(store.canMessage(s.server, alice.id, bob.id), false);
    assert.equal((await bob.call('GET', '/api/v1/contacts')).body.contacts[0].canMessage, false);

    const list = await alice.call('GET', '/api/v1/blocked-users');
    assert.deepEqual(list.body, { users: [
        { id: bob.id, nickname: 'bob', displayName: null, avatarId: null },
        { id: carol.id, nickname: 'carol', displayName: 'Кэрол', avatarId: null },
    ], hasMore: false, ok: true });
    assert.deepEqual(flagsOf((await bob.call('GET', '/api/v1/blocked-users?cursor=x')).body), ['invalidCursor']);
    assert.equal((await alice.call('GET', '/api/v1/users?query=ca')).body.users[0].relationshipStatus, 'blocked');
    assert.deepEqual(flagsOf((await send(carol, alice)).body), ['invalidUser'], 'the blocked user cannot ask');
    assert.deepEqual(flagsOf((await send(alice, carol)).body), ['invalidUser'], 'nor can the blocker');

    for (const userId of [alice.id, crypto.randomUUID(), 'nobody']) {
        const a = await alice.call('PUT', `/api/v1/blocked-users/${userId}`);
        assert.deepEqual(Object.keys(a.body), ['errors', 'ok']);
        assert.deepEqual(flagsOf(a.body), ['invalidUser'], userId);
    }

    assert.deepEqual((await alice.call('DELETE', `/api/v1/blocked-users/${carol.id}`)).body, { ok: true });
    assert.deepEqual((await alice.call('DELETE', `/api/v1/blocked-users/${carol.id}`)).body, { ok: true }, 'unblocking twice');
    assert.deepEqual((await alice.call('GET', '/api/v1/blocked-users')).body.users.map((u) => u.id), [bob.id]);
    assert.equal((await send(carol, alice)).body.ok, true);
});
