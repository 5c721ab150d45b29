'use strict';
// The media epoch of a group call and the stand-in media unit: the epoch moves on with every join
// and every leave of a joined device; with a registered unit, joined devices prepare their media
// session, exchange sender keys for the current epoch only, confirm they are ready, and carry
// tickets the unit can check; a connected one-to-one call moves into a room under its own id.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { signUp } = require('../test-support/account_fixtures');
const { befriend, flagsOf } = require('../test-support/call_fixtures');
const groups = require('../lib/group_store');

let s;
test.before(async () => {
    s = await inProcess();
});
test.after(() => s.stop());
test.beforeEach(() => s.server.reset());

async function circle(...names) {
    const users = [];
    for (const name of names)
        users.push(await signUp(s, name));
    for (let i = 0; i < users.length; ++i) {
        for (let j = i + 1; j < users.length; ++j)
            await befriend(users[i], users[j]);
    }
    return users;
}

const kUnit = 'ws://127.0.0.1:7880/rtc';
const registerUnit = async (json = { url: kUnit }) =>
    (await s.request('POST', '/__control/calls/sfu', { json })).status;

async function groupOf(host, ...invited) {
    const groupId = crypto.randomUUID();
    const created = await host.call('POST', '/api/v1/calls/groups', {
        groupId, invitations: invited.map((u) => ({ accountId: u.id, offer: `inv-${u.nickname}` })),
    });
    assert.equal(created.body.ok, true, created.text);
    return groupId;
}

test('the media epoch rises with every join and every leave of a joined device', async () => {
    const [host, bob, carol, dave] = await circle('host', 'bob', 'carol', 'dave');
    const groupId = await groupOf(host, bob, carol, dave);
    const epoch = async (who = host) => (await who.call('GET', `/api/v1/calls/groups/${groupId}`)).body.call.mediaEpoch;
    const act = (who, what) => who.call('POST', `/api/v1/calls/groups/${groupId}/${what}`);
    const steps = [
        ['created', null, 0],
        ['bob joins', () => act(bob, 'join'), 1],
        ['bob joins again from the same device', () => act(bob, 'join'), 1],
        ['carol joins', () => act(carol, 'join'), 2],
        ['dave declines: no device changes', () => act(dave, 'decline'), 2],
        ['carol leaves', () => act(carol, 'leave'), 3],
    ];
    for (const [why, step, want] of steps) {
        if (step)
            assert.equal((await step()).body.ok, true, why);
        assert.equal(await epoch(), want, why);
        assert.equal(await epoch(bob), want, `${why}, as bob sees it`);
    }
});

test('joined devices prepare, exchange sender keys of the current epoch and confirm ready', async () => {
    const [host, bob, carol] = await circle('host', 'bob', 'carol');
    const groupId = await groupOf(host, bob, carol);
    await bob.call('POST', `/api/v1/calls/groups/${groupId}/join`);
    const sfu = (who, what, json) => who.call('POST', `/api/v1/calls/sfu/${groupId}/${what}`, json);
    const hostNonce = crypto.randomUUID();
    const bobNonce = crypto.randomUUID();

    assert.deepEqual((await sfu(host, 'prepare', { nonce: hostNonce })).body,
        { conflict: false, unavailable: true, ok: false }, 'no unit registered yet');
    assert.equal(await registerUnit(), 200);
    const capable = (supported, peers) =>
        host.call('POST', '/api/v1/calls/sfu/capabilities', { supported, peers });
    assert.deepEqual((await capable(false, [])).body, { available: false, compatiblePeers: [], ok: true });
    await bob.call('POST', '/api/v1/calls/sfu/capabilities', { supported: true, peers: [] });
    assert.deepEqual((await capable(true, [bob.id, carol.id])).body,
        { available: true, compatiblePeers: [bob.id], ok: true });

    const prepared = (await sfu(host, 'prepare', { nonce: hostNonce })).body;
    assert.equal(prepared.ok, true);
    const { url, room, epoch, keys, ready, token } = prepared.session;
    assert.deepEqual({ url, room, epoch, keys, ready }, { url: kUnit, room: `vesk-${groupId}`, epoch: 1, keys: [], ready: false });
    assert.equal(groups.checkTicket(s.server, token).accountId, host.id);
    assert.equal(groups.checkTicket(s.server, `${token.slice(0, -2)}xx`), null, 'a forged ticket');
    const asked = async (json) => s.request('POST', '/__control/calls/sfu/ticket', { json });
    assert.equal((await asked({ token })).body.holder.accountId, host.id, 'the unit asks the server');
    assert.equal((await asked({ token: `${token.slice(0, -2)}xx` })).body.holder, null);
    assert.equal((await asked({})).status, 400);
    assert.equal((await sfu(host, 'prepare', { nonce: hostNonce })).body.ok, true, 'the same session again');
    assert.deepEqual((await sfu(host, 'prepare', { nonce: crypto.randomUUID() })).body,
        { conflict: true, unavailable: false, ok: false }, 'another session of the same join');
    assert.deepEqual((await sfu(carol, 'prepare', { nonce: crypto.randomUUID() })).body,
        { conflict: false, unavailable: false, ok: false }, 'carol has not joined');

    const key = (peer, text) => ({ messageId: crypto.randomUUID(), peerId: peer.id, ciphertext: text });
    const conflict = { conflict: true, unavailable: false, ok: false };
    assert.deepEqual((await sfu(bob, 'keys', { epoch: 1, envelopes: [key(host, 'bob-for-host')] })).body,
        conflict, 'bob has not prepared yet');
    await sfu(bob, 'prepare', { nonce: bobNonce });
    const fromHost = key(bob, 'host-for-bob');
    assert.deepEqual((await sfu(host, 'keys', { epoch: 0, envelopes: [fromHost] })).body, conflict, 'an old epoch');
    assert.deepEqual((await sfu(host, 'keys', { epoch: 1, envelopes: [key(carol, 'x')] })).body, conflict,
        'a key for a device not joined');
    assert.deepEqual((await sfu(host, 'keys', { epoch: 1, envelopes: [fromHost] })).body.session.keys, []);
    const bobSees = (await sfu(bob, 'keys', { epoch: 1, envelopes: [key(host, 'bob-for-host')] })).body.session;
    assert.deepEqual(bobSees.keys, [{ messageId: fromHost.messageId, senderId: host.id, ciphertext: 'host-for-bob' }]);
    const hostSees = (await sfu(host, 'keys', { epoch: 1, envelopes: [fromHost] })).body.session;
    assert.deepEqual(hostSees.keys.map((k) => [k.senderId, k.ciphertext]), [[bob.id, 'bob-for-host']]);

    assert.equal((await sfu(host, 'ready', { epoch: 1 })).body.session.ready, false, 'bob is not ready yet');
    assert.equal((await sfu(bob, 'ready', { epoch: 1 })).body.session.ready, true);
    assert.deepEqual((await sfu(bob, 'ready', { epoch: 0 })).body, conflict);

    // Carol joins: a new epoch, the old keys and readiness are gone, bob's ticket still holds.
    await carol.call('POST', `/api/v1/calls/groups/${groupId}/join`);
    const next = (await sfu(bob, 'keys', { epoch: 2, envelopes: [] })).body.session;
    assert.deepEqual([next.epoch, next.keys, next.ready], [2, [], false]);
    assert.equal(groups.checkTicket(s.server, next.token).accountId, bob.id);
    await bob.call('POST', `/api/v1/calls/groups/${groupId}/leave`);
    assert.equal(groups.checkTicket(s.server, next.token), null, 'bob left');
    assert.equal((await asked({ token: next.token })).body.holder, null, 'bob left, as the unit hears it');
    assert.equal(groups.checkTicket(s.server, token).accountId, host.id);
});

test('a connected call moves into a room under its own id once a unit is registered', async () => {
    const [alice, bob, eve] = await circle('alice', 'bob', 'eve');
    const callId = crypto.randomUUID();
    await alice.call('POST', '/api/v1/calls', { callId, peerId: bob.id, offer: 'o' });
    await bob.call('POST', `/api/v1/calls/${callId}/accept`, { answer: 'a' });
    const move = (who) => who.call('POST', `/api/v1/calls/sfu/personal/${callId}`, { video: true });
    assert.deepEqual(flagsOf((await move(alice)).body), [], 'no unit yet');
    assert.equal(await registerUnit(), 200);

    // Whoever asks first finds both sides joined on the devices of the call.
    const first = (await move(bob)).body.call;
    assert.deepEqual([first.groupId, first.hostId, first.revision, first.mediaEpoch], [callId, alice.id, 0, 2]);
    assert.deepEqual(first.members.map((m) => [m.accountId, m.status]), [[alice.id, 'joined'], [bob.id, 'joined']]);
    const second = (await move(alice)).body.call;
    assert.deepEqual(second.members, first.members);
    assert.equal(second.mediaEpoch, 2, 'asking again changes nothing');
    assert.deepEqual(flagsOf((await move(eve)).body), ['notFound']);
    // Another device of bob's does not carry this call.
    const other = crypto.randomBytes(32).toString('base64');
    s.server.accounts.get(bob.id).devices = [{ deviceSecret: other }];
    const tablet = { call: (m, p, json) => s.request(m, p, { headers: { authorization: `Bearer ${other}` }, json }) };
    assert.deepEqual(flagsOf((await move(tablet)).body), ['answeredElsewhere']);

    const nonce = crypto.randomUUID();
    const ticket = (await alice.call('POST', `/api/v1/calls/sfu/${callId}/prepare`, { nonce })).body.session;
    assert.equal(ticket.room, `vesk-${callId}`);

    assert.equal(await registerUnit({ url: 'http://127.0.0.1:7880' }), 400);
    assert.equal(await registerUnit(null), 200);
    assert.deepEqual((await alice.call('POST', `/api/v1/calls/sfu/${callId}/prepare`, { nonce })).body,
        { conflict: false, unavailable: true, ok: false }, 'the unit is gone');
});

test('a device the unit saw go for good leaves, and the call it moved ends, so nobody stays busy', async () => {
    const [alice, bob, carol] = await circle('alice', 'bob', 'carol');
    assert.equal(await registerUnit(), 200);
    const callId = crypto.randomUUID();
    await alice.call('POST', '/api/v1/calls', { callId, peerId: bob.id, offer: 'o' });
    await bob.call('POST', `/api/v1/calls/${callId}/accept`, { answer: 'a' });
    const tokens = {};
    for (const who of [alice, bob]) {
        assert.equal((await who.call('POST', `/api/v1/calls/sfu/personal/${callId}`, { video: false })).body.ok, true);
        tokens[who.nickname] = (await who.call('POST', `/api/v1/calls/sfu/${callId}/prepare`,
            { nonce: crypto.randomUUID() })).body.session.token;
    }
    const gone = async (token) => (await s.request('POST', '/__control/calls/sfu/gone', { json: { token } })).body;
    const calling = async (caller, peer) => (await caller.call('POST', '/api/v1/calls',
        { callId: crypto.randomUUID(), peerId: peer.id, offer: 'o' })).body;
    assert.deepEqual(flagsOf(await calling(carol, bob)), ['busy'], 'in the moved call');

    // Bob's program died: the unit reports his ticket. He leaves, his call ends as failed, and
    // the room of one that is left ends with it.
    assert.deepEqual(await gone(tokens.bob), { ok: true, left: true });
    const call = s.server.state.callArea.calls[callId];
    assert.deepEqual([call.state, call.reason], ['ended', 'failed']);
    assert.equal(s.server.state.callArea.groups[callId].ended, true);
    assert.deepEqual(flagsOf((await alice.call('GET', `/api/v1/calls/groups/${callId}`)).body), ['notFound']);
    assert.deepEqual(await gone(tokens.alice), { ok: true, left: false }, 'an ended room has no tickets');
    assert.equal((await calling(carol, bob)).ok, true, 'bob can be called again');
    assert.equal((await s.request('POST', '/__control/calls/sfu/gone', { json: {} })).status, 400);
});
