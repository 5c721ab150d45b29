'use strict';
// One-to-one call routes: the road of a call from start to history, who may do what, the first
// answer winning, frames in order, relay credentials, call keys and history paging.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { signUp, recordEvents } = require('../test-support/account_fixtures');
const { befriend, flagsOf } = require('../test-support/call_fixtures');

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

const typesFor = (accountId) => frames.filter((f) => f.accountId === accountId).map((f) => f.frame.type);

async function pair() {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    await befriend(alice, bob);
    return { alice, bob };
}

async function place(from, to, callId = crypto.randomUUID(), offer = 'sealed-offer') {
    const r = await from.call('POST', '/api/v1/calls', { callId, peerId: to.id, offer });
    assert.equal(r.status, 200, r.text);
    return { callId, body: r.body };
}

test('a call rings, is taken up, accepted, carries frames in order and ends in both histories', async () => {
    const { alice, bob } = await pair();
    const { callId, body } = await place(alice, bob);
    assert.deepEqual(body, { ok: true });
    assert.deepEqual(frames.at(-1), { accountId: bob.id,
        frame: { version: 1, type: 'call.incoming', callId, peerId: alice.id } });

    const incoming = (await bob.call('GET', '/api/v1/calls/incoming')).body;
    assert.equal(incoming.call.callId, callId);
    assert.equal(incoming.call.peerId, alice.id);
    assert.equal(incoming.call.offer, 'sealed-offer');
    assert.deepEqual((await alice.call('GET', '/api/v1/calls/incoming')).body, { call: null, ok: true });

    assert.deepEqual((await bob.call('POST', `/api/v1/calls/${callId}/accept`, { answer: 'sealed-answer' })).body,
        { ok: true });
    assert.deepEqual(frames.at(-1).frame, { version: 1, type: 'call.accepted', callId, answer: 'sealed-answer' });
    assert.deepEqual((await bob.call('GET', '/api/v1/calls/incoming')).body.call, null);

    for (let i = 0; i < 5; ++i)
        await alice.call('POST', `/api/v1/calls/${callId}/frames`, { data: `a${i}` });
    await bob.call('POST', `/api/v1/calls/${callId}/frames`, { data: 'b0' });
    const relayed = frames.filter((f) => f.frame.type === 'call.frame');
    assert.deepEqual(relayed.map((f) => [f.accountId === bob.id ? 'bob' : 'alice', f.frame.data]),
        [['bob', 'a0'], ['bob', 'a1'], ['bob', 'a2'], ['bob', 'a3'], ['bob', 'a4'], ['alice', 'b0']]);

    assert.deepEqual((await alice.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'hangup' })).body, { ok: true });
    assert.deepEqual((await bob.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'hangup' })).body, { ok: true },
        'ending an ended call is confirmed');
    assert.equal(typesFor(bob.id).filter((t) => t === 'call.ended').length, 1, 'the end is told once');
    assert.deepEqual(flagsOf((await alice.call('POST', `/api/v1/calls/${callId}/frames`, { data: 'late' })).body),
        ['notFound']);

    const page = (await bob.call('GET', `/api/v1/calls/history/${alice.id}?before=0`)).body;
    assert.equal(page.calls.length, 1);
    const entry = page.calls[0];
    assert.deepEqual([entry.id, entry.callId, entry.peerId, entry.outgoing, entry.result, entry.read],
        [1, callId, alice.id, false, 'completed', true]);
    assert.ok(entry.acceptedAt && entry.endedAt >= entry.acceptedAt);
    const mine = (await alice.call('GET', `/api/v1/calls/history/${bob.id}?before=0`)).body.calls[0];
    assert.equal(mine.outgoing, true);
});

test('the first answer wins: another device of the callee is answered elsewhere, a stranger not found', async () => {
    const { alice, bob } = await pair();
    const eve = await signUp(s, 'eve');
    const { callId } = await place(alice, bob);
    // A second device of bob, known by its own secret.
    const second = crypto.randomBytes(32).toString('base64');
    s.server.accounts.get(bob.id).devices = [{ deviceSecret: second }];
    const tablet = { call: (m, p, json) => s.request(m, p, { headers: { authorization: `Bearer ${second}` }, json }) };

    const cases = [
        { who: eve, answer: 'x', flags: ['notFound'] },
        { who: alice, answer: 'x', flags: ['notFound'], why: 'the caller cannot accept its own call' },
        { who: bob, answer: 'first', ok: true },
        { who: bob, answer: 'first', ok: true, why: 'the same device repeating its answer' },
        { who: tablet, answer: 'second', flags: ['answeredElsewhere'] },
    ];
    for (const c of cases) {
        const r = await c.who.call('POST', `/api/v1/calls/${callId}/accept`, { answer: c.answer });
        assert.equal(r.status, 200, r.text);
        if (c.ok)
            assert.deepEqual(r.body, { ok: true }, c.why);
        else
            assert.deepEqual(flagsOf(r.body), c.flags, c.why || c.answer);
    }
    assert.equal(frames.filter((f) => f.frame.type === 'call.accepted').length, 1);
});

test('starting is refused without mutual contacts, when someone is busy, and for a taken call id', async () => {
    const { alice, bob } = await pair();
    const carol = await signUp(s, 'carol');
    await befriend(carol, alice);
    assert.deepEqual(flagsOf((await place(carol, bob)).body), ['mutualContactsRequired']);
    assert.deepEqual(flagsOf((await place(alice, alice)).body), ['mutualContactsRequired']);

    const { callId } = await place(alice, bob);
    assert.deepEqual((await place(alice, bob, callId)).body, { ok: true }, 'a retried start is confirmed');
    assert.deepEqual(flagsOf((await place(alice, bob, callId, 'other')).body), ['callConflict']);
    assert.deepEqual(flagsOf((await place(carol, alice)).body), ['busy'], 'the callee rings already');
    await bob.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'declined' });
    assert.deepEqual((await place(carol, alice)).body, { ok: true });
    assert.deepEqual(flagsOf((await place(alice, bob, callId)).body), ['callConflict'], 'ids are not reused');
});

test('malformed bodies and ids are refused before any state changes', async () => {
    const { alice, bob } = await pair();
    const id = crypto.randomUUID();
    const cases = [
        ['POST', '/api/v1/calls', { callId: 'x', peerId: bob.id, offer: 'o' }],
        ['POST', '/api/v1/calls', { callId: id, peerId: bob.id, offer: '' }],
        ['POST', '/api/v1/calls', { callId: id, peerId: bob.id, offer: 'o'.repeat(256 * 1024 + 1) }],
        ['POST', '/api/v1/calls', { callId: '00000000-0000-0000-0000-000000000000', peerId: bob.id, offer: 'o' }],
        ['POST', '/api/v1/calls', [1]],
        ['POST', `/api/v1/calls/${id}/accept`, { answer: 7 }],
        ['POST', `/api/v1/calls/${id}/end`, { reason: 'r'.repeat(65) }],
        ['POST', '/api/v1/calls/NOT-A-UUID/end', { reason: 'hangup' }],
        ['POST', `/api/v1/calls/${id}/frames`, {}],
        ['GET', `/api/v1/calls/history/${bob.id}?before=-1`],
        ['GET', `/api/v1/calls/history/${bob.id}?before=1.5`],
        ['GET', `/api/v1/calls/history/${bob.id}`],
        ['POST', `/api/v1/calls/history/${bob.id}/read`, { throughId: 0 }],
    ];
    for (const [method, path, json] of cases) {
        const r = await alice.call(method, path, json);
        assert.equal(r.status, 400, `${method} ${path.slice(0, 60)} ${JSON.stringify(json)?.slice(0, 60)}`);
    }
    assert.deepEqual((await alice.call('POST', '/api/v1/calls', { callId: id, peerId: bob.id,
        offer: 'o'.repeat(256 * 1024) })).body, { ok: true }, 'the largest offer is taken');
    assert.equal((await s.request('GET', '/api/v1/calls/incoming')).status, 401);
});

test('relay servers carry TURN REST credentials for the announced relay', async () => {
    const { alice, bob } = await pair();
    const callId = crypto.randomUUID();
    const ask = (who, json) => who.call('POST', `/api/v1/calls/${callId}/ice-servers`, json);
    assert.deepEqual((await ask(alice, { peerId: bob.id })).body, { iceServers: [], ok: true },
        'no relay announced: an empty list');

    const relay = { urls: ['turn:127.0.0.1:3478?transport=udp'], secret: 'k3y', ttlSeconds: 600 };
    assert.equal((await s.request('POST', '/__control/calls/relay', { json: relay })).status, 200);
    const before = Math.floor(Date.now() / 1000);
    const r = (await ask(alice, { peerId: bob.id })).body;
    assert.equal(r.ok, true);
    assert.equal(r.iceServers.length, 1);
    const { urls, username, credential } = r.iceServers[0];
    assert.deepEqual(urls, relay.urls);
    const [expiry, name] = username.split(':');
    assert.equal(name, alice.id);
    assert.ok(Number(expiry) >= before + 600 && Number(expiry) <= before + 602);
    assert.equal(credential, crypto.createHmac('sha1', 'k3y').update(username).digest('base64'));

    assert.deepEqual(flagsOf((await ask(bob, {})).body), ['notFound'], 'the callee asks only for a placed call');
    await place(alice, bob, callId);
    assert.equal((await ask(bob, {})).body.iceServers[0].username.split(':')[1], bob.id);
    const carol = await signUp(s, 'carol');
    await befriend(carol, bob);
    assert.deepEqual(flagsOf((await ask(carol, { peerId: alice.id })).body), ['mutualContactsRequired']);
    assert.deepEqual(flagsOf((await carol.call('POST', `/api/v1/calls/${crypto.randomUUID()}/ice-servers`,
        { peerId: bob.id })).body), ['busy']);

    for (const bad of [{ urls: [], secret: 'k', ttlSeconds: 1 }, { urls: ['http://x'], secret: 'k', ttlSeconds: 1 },
        { urls: ['turn:x'], secret: '', ttlSeconds: 1 }, { urls: ['turn:x'], secret: 'k', ttlSeconds: 0.5 }])
        assert.equal((await s.request('POST', '/__control/calls/relay', { json: bad })).status, 400, JSON.stringify(bad));
    s.server.reset();
    const again = await signUp(s, 'alice');
    assert.deepEqual((await again.call('POST', `/api/v1/calls/${callId}/ice-servers`, {})).body.errors.notFound, true);
    assert.equal(s.server.state.callArea.relay, null, 'a reset forgets the relay');
});

test('call keys are published per peer and fetched by that peer only', async () => {
    const { alice, bob } = await pair();
    const eve = await signUp(s, 'eve');
    assert.deepEqual(flagsOf((await bob.call('GET', `/api/v1/calls/keys/${alice.id}`)).body), ['keyUnavailable']);
    assert.deepEqual((await alice.call('PUT', `/api/v1/calls/keys/${bob.id}`, { certificate: 'cert-1' })).body,
        { certificate: 'cert-1', ok: true });
    assert.deepEqual((await alice.call('PUT', `/api/v1/calls/keys/${bob.id}`, { certificate: 'cert-2' })).body.certificate,
        'cert-2', 'a new certificate replaces the old');
    assert.deepEqual((await bob.call('GET', `/api/v1/calls/keys/${alice.id}`)).body, { certificate: 'cert-2', ok: true });
    assert.deepEqual(flagsOf((await alice.call('GET', `/api/v1/calls/keys/${bob.id}`)).body), ['keyUnavailable'],
        'alice has not got bob\'s key');
    assert.deepEqual(flagsOf((await eve.call('GET', `/api/v1/calls/keys/${alice.id}`)).body), ['mutualContactsRequired']);
    assert.deepEqual(flagsOf((await eve.call('PUT', `/api/v1/calls/keys/${alice.id}`, { certificate: 'c' })).body),
        ['mutualContactsRequired']);
    for (const certificate of ['', 'c'.repeat(16 * 1024 + 1), 5])
        assert.deepEqual(flagsOf((await alice.call('PUT', `/api/v1/calls/keys/${bob.id}`, { certificate })).body),
            ['invalidKey']);
});

test('history comes in pages below the cursor, with summaries and a read mark per peer', async () => {
    const { alice, bob } = await pair();
    const ids = [];
    for (let i = 0; i < 23; ++i) {
        const { callId } = await place(alice, bob);
        ids.push(callId);
        await alice.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'cancelled' });
    }
    const first = (await bob.call('GET', `/api/v1/calls/history/${alice.id}?before=0`)).body;
    assert.equal(first.calls.length, 20);
    assert.deepEqual([first.calls[0].id, first.calls[19].id, first.hasMore, first.nextCursor], [23, 4, true, 4]);
    assert.equal(first.calls[0].result, 'missed');
    assert.equal(first.calls[0].acceptedAt, null);
    const second = (await bob.call('GET', `/api/v1/calls/history/${alice.id}?before=${first.nextCursor}`)).body;
    assert.deepEqual(second.calls.map((c) => c.id), [3, 2, 1]);
    assert.deepEqual([second.hasMore, second.nextCursor], [false, 0]);

    const meta = (await bob.call('GET', '/api/v1/calls/history')).body;
    assert.deepEqual(meta.chats.map((c) => [c.peerId, c.unreadCount, c.latestUnreadId, c.lastCall.callId]),
        [[alice.id, 23, 23, ids[22]]]);
    assert.deepEqual((await bob.call('POST', `/api/v1/calls/history/${alice.id}/read`, { throughId: 20 })).body, { ok: true });
    const after = (await bob.call('GET', '/api/v1/calls/history')).body.chats[0];
    assert.deepEqual([after.unreadCount, after.latestUnreadId], [3, 23]);
    assert.deepEqual((await alice.call('GET', '/api/v1/calls/history')).body.chats[0].unreadCount, 0,
        'outgoing calls are read');
});

test('a declined, a busy and a failed call keep their result', async () => {
    const { alice, bob } = await pair();
    for (const [reason, result] of [['declined', 'declined'], ['busy', 'busy'], ['failed', 'failed']]) {
        const { callId } = await place(alice, bob);
        await bob.call('POST', `/api/v1/calls/${callId}/end`, { reason });
        const last = (await alice.call('GET', `/api/v1/calls/history/${bob.id}?before=0`)).body.calls[0];
        assert.equal(last.result, result, reason);
    }
    const { callId } = await place(alice, bob);
    await bob.call('POST', `/api/v1/calls/${callId}/accept`, { answer: 'a' });
    await bob.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'failed' });
    assert.equal((await alice.call('GET', `/api/v1/calls/history/${bob.id}?before=0`)).body.calls[0].result,
        'interrupted');
});

test('history events: each party hears of its new entry, the callee of a missed call, every device of a read mark', async () => {
    const { alice, bob } = await pair();
    const historyEvents = () => frames.filter((f) => f.frame.type.startsWith('calls.'))
        .map((f) => [f.accountId === alice.id ? 'alice' : 'bob', f.frame]);
    const cases = [
        // [why, end it, expected events]
        ['unanswered: missed for the callee', async (callId) => {
            await alice.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'cancelled' });
        }, (id) => [['alice', { version: 1, type: 'calls.history', peerId: bob.id }],
            ['bob', { version: 1, type: 'calls.missed', peerId: alice.id, callHistoryId: id }]]],
        ['declined: no missed call', async (callId) => {
            await bob.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'declined' });
        }, () => [['alice', { version: 1, type: 'calls.history', peerId: bob.id }],
            ['bob', { version: 1, type: 'calls.history', peerId: alice.id }]]],
        ['taken up and hung up', async (callId) => {
            await bob.call('POST', `/api/v1/calls/${callId}/accept`, { answer: 'a' });
            await bob.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'hangup' });
        }, () => [['alice', { version: 1, type: 'calls.history', peerId: bob.id }],
            ['bob', { version: 1, type: 'calls.history', peerId: alice.id }]]],
    ];
    for (const [why, end, expected] of cases) {
        frames.length = 0;
        const { callId } = await place(alice, bob);
        await end(callId);
        await alice.call('POST', `/api/v1/calls/${callId}/end`, { reason: 'hangup' });
        const last = (await bob.call('GET', `/api/v1/calls/history/${alice.id}?before=0`)).body.calls[0];
        assert.deepEqual(historyEvents(), expected(last.id), why);
    }
    frames.length = 0;
    await bob.call('POST', `/api/v1/calls/history/${alice.id}/read`, { throughId: 3 });
    assert.deepEqual(historyEvents(), [['bob', { version: 1, type: 'calls.read', peerId: alice.id, throughId: 3 }]]);
});
