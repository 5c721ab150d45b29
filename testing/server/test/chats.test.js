'use strict';
// Chat routes: sequences from 1, pages and cursors, key bundles per consent, deletion for both
// sides, read and delivered marks, typing, and the refusal flags.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { signUp, recordEvents } = require('../test-support/account_fixtures');
const { b64, befriend, bundle, publish, chatting, message, post, flagsOf } = require('../test-support/chat_fixtures');
const chatStore = require('../lib/chat_store');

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

function eventsOf(type) {
    return frames.filter((f) => f.frame.type === type).map((f) => [f.accountId, f.frame.peerId]);
}

test('messages are numbered from 1 per chat and paged after a cursor, 100 at most', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const carol = await signUp(s, 'carol');
    const consentId = await chatting(alice, bob);
    const other = await chatting(alice, carol);
    const first = await post(alice, bob, consentId);
    assert.deepEqual(Object.keys(first), ['messageId', 'senderId', 'sequence', 'messageType', 'ciphertext', 'createdAt',
        'deleted', 'purged']);
    assert.deepEqual([first.sequence, first.senderId], [1, alice.id]);
    assert.equal((await post(alice, carol, other)).sequence, 1, 'each chat counts on its own');
    for (let i = 2; i <= 150; ++i)
        assert.equal((await post(i % 2 ? alice : bob, i % 2 ? bob : alice, consentId)).sequence, i);

    const page1 = (await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=0&includePurged=true`)).body;
    assert.deepEqual([page1.page.messages.length, page1.page.nextCursor, page1.page.hasMore], [100, 100, true]);
    assert.deepEqual(page1.page.messages.map((m) => m.sequence), Array.from({ length: 100 }, (_, i) => i + 1));
    const page2 = (await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=100&includePurged=true&confirmed=0`)).body;
    assert.deepEqual([page2.page.messages.length, page2.page.nextCursor, page2.page.hasMore], [50, 150, false]);
    const empty = (await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=150&includePurged=true`)).body;
    assert.deepEqual(empty, { page: { messages: [], nextCursor: 150, hasMore: false }, ok: true });

    for (const after of ['151', '-1', '1.5', 'x', '01']) {
        const r = (await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=${after}&includePurged=true`)).body;
        assert.deepEqual([r.page, flagsOf(r)], [null, ['invalidCursor']], after);
    }
});

test('a resent message is confirmed; another message under a taken id is a conflict', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const consentId = await chatting(alice, bob);
    const m = message(consentId, { photoId: crypto.randomUUID() });
    const sent = (await alice.call('POST', `/api/v1/chats/${bob.id}/messages`, m)).body;
    assert.equal(sent.message.photoId, m.photoId);
    assert.deepEqual((await alice.call('POST', `/api/v1/chats/${bob.id}/messages`, m)).body, sent);
    const cases = [
        { why: 'same id, other content', as: alice, body: { ...m, ciphertext: b64(48) }, flag: 'messageConflict' },
        { why: 'same id from the peer', as: bob, to: alice, body: m, flag: 'messageConflict' },
        { why: 'old consent', body: message(crypto.randomUUID()), flag: 'consentChanged' },
        { why: 'type 1', body: message(consentId, { messageType: 1 }), flag: 'invalidMessage' },
        { why: 'upper-case id', body: message(consentId, { messageId: crypto.randomUUID().toUpperCase() }), flag: 'invalidMessage' },
        { why: 'not canonical Base64', body: message(consentId, { ciphertext: 'AB==' }), flag: 'invalidMessage' },
        { why: 'empty ciphertext', body: message(consentId, { ciphertext: '' }), flag: 'invalidMessage' },
        { why: 'too long', body: message(consentId, { ciphertext: b64(24577) }), flag: 'invalidMessage' },
        { why: 'photo and related id', body: message(consentId, { photoId: crypto.randomUUID(),
            relatedMessageId: crypto.randomUUID() }), flag: 'invalidMessage' },
    ];
    for (const c of cases) {
        const r = (await (c.as || alice).call('POST', `/api/v1/chats/${(c.to || bob).id}/messages`, c.body)).body;
        assert.deepEqual(Object.keys(r.errors), ['mutualContactsRequired', 'invalidMessage', 'keysRequired',
            'messageConflict', 'consentChanged'], c.why);
        assert.deepEqual([r.message, flagsOf(r), r.ok], [null, [c.flag], false], c.why);
    }
    const longest = message(consentId, { ciphertext: b64(24576) });
    assert.equal(longest.ciphertext.length, 32768);
    assert.equal((await alice.call('POST', `/api/v1/chats/${bob.id}/messages`, longest)).body.message.sequence, 2);
});

test('key bundles belong to one consent; a chat needs the consent and the peer\'s bundle', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const stranger = (await alice.call('GET', `/api/v1/chats/${bob.id}/keys`)).body;
    assert.deepEqual([stranger.keys, flagsOf(stranger)], [null, ['mutualContactsRequired']]);
    const strangerSend = (await alice.call('POST', `/api/v1/chats/${bob.id}/messages`, message(crypto.randomUUID()))).body;
    assert.deepEqual(flagsOf(strangerSend), ['mutualContactsRequired']);
    assert.deepEqual(flagsOf((await alice.call('PUT', `/api/v1/chats/${bob.id}/keys`,
        { consentId: crypto.randomUUID(), keys: bundle() })).body), ['contactRequired']);

    const consentId = await befriend(alice, bob);
    assert.deepEqual(flagsOf((await alice.call('GET', `/api/v1/chats/${bob.id}/keys`)).body), ['keysRequired']);
    const keys = await publish(bob, alice, consentId);
    assert.deepEqual((await alice.call('GET', `/api/v1/chats/${bob.id}/keys`)).body, { keys, ok: true });
    assert.deepEqual(flagsOf((await bob.call('GET', `/api/v1/chats/${alice.id}/keys`)).body), ['keysRequired'],
        'each side publishes its own');
    assert.deepEqual(flagsOf((await bob.call('POST', `/api/v1/chats/${alice.id}/messages`, message(consentId))).body),
        ['keysRequired'], 'a message waits for the recipient\'s bundle');
    assert.equal((await bob.call('PUT', `/api/v1/chats/${alice.id}/keys`, { consentId, keys })).body.ok, true,
        'publishing the same bundle again is confirmed');
    const refusals = [
        { why: 'another bundle', body: { consentId, keys: bundle() }, flag: 'keyConflict' },
        { why: 'another consent', body: { consentId: crypto.randomUUID(), keys }, flag: 'consentChanged' },
        { why: 'registration id 0', body: { consentId, keys: bundle({ registrationId: 0 }) }, flag: 'invalidKeys' },
        { why: 'registration id 16381', body: { consentId, keys: bundle({ registrationId: 16381 }) }, flag: 'invalidKeys' },
        { why: 'a key that is not Base64', body: { consentId, keys: bundle({ preKey: 'a b' }) }, flag: 'invalidKeys' },
        { why: 'a key missing', body: { consentId, keys: { ...keys, kyberPreKey: undefined } }, flag: 'invalidKeys' },
    ];
    for (const c of refusals) {
        const r = (await bob.call('PUT', `/api/v1/chats/${alice.id}/keys`, c.body)).body;
        assert.deepEqual(Object.keys(r.errors), ['contactRequired', 'invalidKeys', 'keyConflict', 'consentChanged'], c.why);
        assert.deepEqual(flagsOf(r), [c.flag], c.why);
    }

    // A new consent (the contact removed and added again) starts without bundles.
    await alice.call('DELETE', `/api/v1/contacts/${bob.id}`);
    assert.deepEqual(flagsOf((await alice.call('GET', `/api/v1/chats/${bob.id}/keys`)).body), ['mutualContactsRequired']);
    const renewed = await befriend(bob, alice);
    assert.notEqual(renewed, consentId);
    assert.deepEqual(flagsOf((await alice.call('GET', `/api/v1/chats/${bob.id}/keys`)).body), ['keysRequired']);
});

test('the chat list counts unread messages and shows the peer\'s marks', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const carol = await signUp(s, 'carol');
    const consentId = await chatting(alice, bob);
    const carolConsent = await befriend(alice, carol);
    for (let i = 0; i < 3; ++i)
        await post(alice, bob, consentId);
    await post(bob, alice, consentId);

    const bobs = (await bob.call('GET', '/api/v1/chats')).body;
    assert.deepEqual(bobs, { chats: [{ peerId: alice.id, lastSequence: 4, consentId, lastIncomingSequence: 3,
        readSequence: 0, unreadCount: 3, peerDeliveredSequence: 0, peerReadSequence: 0, peerDeliveredAt: null,
        peerReadAt: null, peerHidesReads: false }], ok: true });
    const alices = (await alice.call('GET', '/api/v1/chats')).body.chats;
    assert.deepEqual(alices.map((c) => [c.peerId, c.consentId, c.lastSequence]),
        [[bob.id, consentId, 4], [carol.id, carolConsent, 0]], 'a contact without messages has an empty chat');

    await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=2&includePurged=true&confirmed=0`);
    assert.equal((await bob.call('POST', `/api/v1/chats/${alice.id}/read`, { sequence: 2, share: true })).body.ok, true);
    let seen = (await alice.call('GET', '/api/v1/chats')).body.chats[0];
    assert.deepEqual([seen.peerDeliveredSequence, seen.peerReadSequence, seen.peerHidesReads], [2, 2, false]);
    assert.ok(seen.peerDeliveredAt && seen.peerReadAt);
    assert.deepEqual((await bob.call('GET', '/api/v1/chats')).body.chats[0].unreadCount, 1);

    await bob.call('POST', `/api/v1/chats/${alice.id}/read`, { sequence: 1, share: false });
    seen = (await alice.call('GET', '/api/v1/chats')).body.chats[0];
    assert.deepEqual([seen.peerReadSequence, seen.peerReadAt, seen.peerHidesReads], [0, null, true],
        'a hidden read mark is not shown; an older one does not move it back');
    assert.equal((await bob.call('GET', '/api/v1/chats')).body.chats[0].readSequence, 2);

    for (const b of [{ sequence: 0, share: true }, { sequence: 5, share: true }, { sequence: 1 }, { sequence: '1', share: true }]) {
        const r = (await bob.call('POST', `/api/v1/chats/${alice.id}/read`, b)).body;
        assert.deepEqual(flagsOf(r), ['invalidSequence'], JSON.stringify(b));
    }
    assert.deepEqual(eventsOf('chat.read'), [[bob.id, alice.id]]);
    assert.deepEqual(eventsOf('chat.receipts').at(-1), [alice.id, bob.id]);
});

test('deleting for both sides keeps the place in the sequence and lists the deletion again at the end; purged entries keep their place', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const consentId = await chatting(alice, bob);
    const m1 = await post(alice, bob, consentId, { photoId: crypto.randomUUID() });
    const m2 = await post(bob, alice, consentId);
    await post(alice, bob, consentId);
    // Bob has pulled everything before the deletion: his cursor is 3.
    assert.equal((await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=0`)).body.page.nextCursor, 3);
    assert.deepEqual(flagsOf((await alice.call('DELETE', `/api/v1/chats/${bob.id}/messages/${m2.messageId}`)).body),
        ['notFound'], 'only the author deletes');
    assert.deepEqual((await alice.call('DELETE', `/api/v1/chats/${bob.id}/messages/${m1.messageId}`)).body, { ok: true });
    assert.deepEqual(flagsOf((await alice.call('DELETE', `/api/v1/chats/${bob.id}/messages/${m1.messageId}`)).body),
        ['notFound'], 'deleting again');
    const later = (await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=3&includePurged=true`)).body.page;
    assert.deepEqual(later.messages.map((m) => [m.sequence, m.messageId, m.senderId, m.deleted, m.purged, m.ciphertext]),
        [[4, m1.messageId, alice.id, true, false, '']], 'the next pull after the old place sees the deletion');
    assert.equal(later.nextCursor, 4);
    assert.ok(chatStore.purge(s.server, alice.id, bob.id, 3));
    assert.ok(!chatStore.purge(s.server, alice.id, bob.id, 4), 'a deletion has no content to purge');
    const page = (await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=0&includePurged=true`)).body.page;
    assert.deepEqual(page.messages.map((m) => [m.sequence, m.deleted, m.purged, m.ciphertext === '', 'photoId' in m]),
        [[1, true, false, true, false], [2, false, false, false, false], [3, false, true, true, false],
            [4, true, false, true, false]]);
    const withoutPurged = (await bob.call('GET', `/api/v1/chats/${alice.id}/messages?after=0`)).body.page;
    assert.deepEqual(withoutPurged.messages.map((m) => m.sequence), [1, 2, 4]);
    const seen = (await bob.call('GET', '/api/v1/chats')).body.chats[0];
    assert.deepEqual([seen.lastSequence, seen.unreadCount], [4, 0], 'a deletion is nothing to read');
    assert.deepEqual(eventsOf('chat.deleted'), [[alice.id, bob.id], [bob.id, alice.id]]);
});

test('typing reaches the peer; every chat route refuses strangers and bad peer ids', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const eve = await signUp(s, 'eve');
    await chatting(alice, bob);
    assert.deepEqual((await alice.call('POST', `/api/v1/chats/${bob.id}/typing`)).body, { ok: true });
    assert.deepEqual(eventsOf('chat.typing'), [[bob.id, alice.id]]);
    assert.deepEqual((await eve.call('POST', `/api/v1/chats/${bob.id}/typing`)).body,
        { errors: { mutualContactsRequired: true }, ok: false });
    const sync = (await eve.call('GET', `/api/v1/chats/${bob.id}/messages?after=0&includePurged=true`)).body;
    assert.deepEqual(flagsOf(sync), ['mutualContactsRequired']);
    assert.deepEqual(flagsOf((await eve.call('POST', `/api/v1/chats/${bob.id}/read`, { sequence: 1, share: true })).body),
        ['mutualContactsRequired']);
    for (const peer of [alice.id, alice.id.toUpperCase(), 'x']) {
        const r = await alice.call('GET', `/api/v1/chats/${encodeURIComponent(peer)}/keys`);
        assert.equal(r.status, 400, peer);
    }
    assert.equal((await s.request('GET', '/api/v1/chats')).status, 401);
});
