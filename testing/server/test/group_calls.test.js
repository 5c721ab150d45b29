'use strict';
// Group call and media-unit routes: the roster as each member sees it, revisions of roster
// additions, the four-participant limit, one device per account, the end of a group call, and
// the media unit answering that it is not available.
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

// Users who are all mutual contacts of each other.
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

const invite = (u, offer = `inv-${u.nickname}`) => ({ accountId: u.id, offer });
const statuses = (call) => Object.fromEntries(call.members.map((m) => [m.accountId, m.status]));

test('a group call is created, taken up, joined, grown by a roster addition and ended', async () => {
    const [host, bob, carol, dave] = await circle('host', 'bob', 'carol', 'dave');
    const groupId = crypto.randomUUID();
    const created = (await host.call('POST', '/api/v1/calls/groups',
        { groupId, invitations: [invite(bob), invite(carol)] })).body;
    assert.equal(created.ok, true, JSON.stringify(created));
    assert.deepEqual(statuses(created.call), { [host.id]: 'joined', [bob.id]: 'invited', [carol.id]: 'invited' });
    assert.deepEqual([created.call.hostId, created.call.invitation, created.call.revision, created.call.mediaEpoch,
        created.call.links, created.call.updates], [host.id, null, 0, 0, [], []]);
    assert.deepEqual(frames.filter((f) => f.frame.type === 'call.group.incoming').map((f) => f.accountId),
        [bob.id, carol.id]);

    const waiting = (await bob.call('GET', '/api/v1/calls/groups/incoming')).body.call;
    assert.deepEqual([waiting.groupId, waiting.invitation, waiting.inviterId, waiting.invitationRevision],
        [groupId, 'inv-bob', host.id, 0]);
    const joined = (await bob.call('POST', `/api/v1/calls/groups/${groupId}/join`)).body.call;
    assert.equal(statuses(joined)[bob.id], 'joined');
    assert.ok(joined.members.find((m) => m.accountId === bob.id).deviceId);
    assert.deepEqual((await bob.call('GET', '/api/v1/calls/groups/incoming')).body, { ok: true });

    // Bob adds dave at revision 0: sealed for carol (still present) and, last, for dave.
    const updateId = crypto.randomUUID();
    const grown = (await bob.call('POST', `/api/v1/calls/groups/${groupId}/invite`, {
        updateId, expectedRevision: 0, peerId: dave.id,
        envelopes: [invite(host, 'add-for-host'), invite(carol, 'add-for-carol'), invite(dave, 'add-for-dave')],
    })).body;
    assert.equal(grown.ok, true, JSON.stringify(grown));
    assert.equal(grown.call.revision, 1);
    const forCarol = (await carol.call('GET', `/api/v1/calls/groups/${groupId}`)).body.call;
    assert.deepEqual(forCarol.updates, [{ updateId, revision: 1, inviterId: bob.id, peerId: dave.id,
        offer: 'add-for-carol' }]);
    const forDave = (await dave.call('GET', '/api/v1/calls/groups/incoming')).body.call;
    assert.deepEqual([forDave.invitation, forDave.inviterId, forDave.invitationId, forDave.invitationRevision,
        forDave.updates], ['add-for-dave', bob.id, updateId, 1, []]);

    for (const u of [carol, dave])
        assert.deepEqual((await u.call('POST', `/api/v1/calls/groups/${groupId}/decline`)).body, { ok: true });
    assert.deepEqual((await bob.call('POST', `/api/v1/calls/groups/${groupId}/leave`)).body, { ok: true });
    assert.deepEqual(flagsOf((await host.call('GET', `/api/v1/calls/groups/${groupId}`)).body), ['notFound'],
        'one participant left: the group call is over');
    assert.ok(frames.some((f) => f.accountId === host.id && f.frame.type === 'call.group.ended'));
});

test('refusals: contacts, busy, full, conflict, one device per account, strangers', async () => {
    const [host, bob, carol, dave, erin] = await circle('host', 'bob', 'carol', 'dave', 'erin');
    const stranger = await signUp(s, 'stranger');
    const groupId = crypto.randomUUID();
    const create = (who, invitations, id = crypto.randomUUID()) =>
        who.call('POST', '/api/v1/calls/groups', { groupId: id, invitations });

    assert.deepEqual(flagsOf((await create(host, [invite(bob), invite(stranger)])).body), ['mutualContactsRequired']);
    assert.deepEqual(flagsOf((await create(host, [invite(bob), invite(carol), invite(dave), invite(erin)])).body),
        ['full'], 'five participants');
    assert.equal((await create(host, [invite(bob), invite(carol), invite(dave)], groupId)).body.ok, true,
        'four participants');
    assert.deepEqual(flagsOf((await create(host, [invite(bob)], groupId)).body), ['conflict']);
    assert.deepEqual(flagsOf((await create(erin, [invite(host)])).body), ['busy']);

    const joinAs = (who) => who.call('POST', `/api/v1/calls/groups/${groupId}/join`);
    assert.equal((await joinAs(bob)).body.ok, true);
    const tabletSecret = crypto.randomBytes(32).toString('base64');
    s.server.accounts.get(bob.id).devices = [{ deviceSecret: tabletSecret }];
    const tablet = await s.request('POST', `/api/v1/calls/groups/${groupId}/join`,
        { headers: { authorization: `Bearer ${tabletSecret}` } });
    assert.deepEqual(flagsOf(tablet.body), ['answeredElsewhere']);
    assert.deepEqual(flagsOf((await joinAs(stranger)).body), ['notFound']);

    const add = (who, body) => who.call('POST', `/api/v1/calls/groups/${groupId}/invite`,
        { updateId: crypto.randomUUID(), expectedRevision: 0, peerId: erin.id, ...body });
    const everyone = [invite(bob), invite(carol), invite(dave), invite(erin)];
    assert.deepEqual(flagsOf((await add(host, { envelopes: everyone })).body), ['full']);
    await dave.call('POST', `/api/v1/calls/groups/${groupId}/decline`);
    const rest = [invite(bob), invite(carol), invite(erin)];
    assert.deepEqual(flagsOf((await add(host, { envelopes: rest, expectedRevision: 1 })).body), ['conflict'],
        'a stale revision');
    assert.deepEqual(flagsOf((await add(host, { envelopes: [invite(bob), invite(erin)] })).body), ['conflict'],
        'an addition missing a present participant');
    assert.deepEqual(flagsOf((await add(host, { envelopes: [invite(erin), invite(bob), invite(carol)] })).body),
        ['conflict'], 'the added participant is not last');
    assert.deepEqual(flagsOf((await add(carol, { envelopes: [invite(host), invite(bob), invite(erin)] })).body),
        ['notFound'], 'only a joined participant adds');
    assert.equal((await add(host, { envelopes: rest })).body.ok, true);
    assert.equal(s.server.state.callArea.groups[groupId].revision, 1);

    for (const bad of [{ groupId: 'x', invitations: [] }, { groupId, invitations: [{ accountId: bob.id }] },
        { groupId: crypto.randomUUID(), invitations: [] }, { groupId: crypto.randomUUID(), invitations: [invite(host)] }])
        assert.equal((await host.call('POST', '/api/v1/calls/groups', bad)).status, 400, JSON.stringify(bad));
    assert.equal((await host.call('POST', '/api/v1/calls/groups/not-a-uuid/join')).status, 400);
});

test('the media unit answers that it is not available, after checking what it was sent', async () => {
    const [alice, bob] = await circle('alice', 'bob');
    const groupId = crypto.randomUUID();
    const nonce = crypto.randomUUID();
    const envelope = { messageId: crypto.randomUUID(), peerId: bob.id, ciphertext: 'sealed' };
    const unavailable = { conflict: false, unavailable: true, ok: false };
    const cases = [
        ['/api/v1/calls/sfu/capabilities', { supported: true, peers: [bob.id] }, 200,
            { available: false, compatiblePeers: [], ok: true }],
        ['/api/v1/calls/sfu/capabilities', { supported: true }, 200, { available: false, compatiblePeers: [], ok: true }],
        ['/api/v1/calls/sfu/capabilities', { supported: 'yes', peers: [] }, 400],
        ['/api/v1/calls/sfu/capabilities', { supported: true, peers: [bob.id, bob.id, bob.id, bob.id] }, 400],
        [`/api/v1/calls/sfu/${groupId}/prepare`, { nonce }, 200, unavailable],
        [`/api/v1/calls/sfu/${groupId}/prepare`, { nonce: 'x' }, 400],
        [`/api/v1/calls/sfu/${groupId}/keys`, { epoch: 0, envelopes: [envelope] }, 200, unavailable],
        [`/api/v1/calls/sfu/${groupId}/keys`, { epoch: -1, envelopes: [] }, 400],
        [`/api/v1/calls/sfu/${groupId}/keys`, { epoch: 1, envelopes: [{ ...envelope, ciphertext: '' }] }, 400],
        [`/api/v1/calls/sfu/${groupId}/ready`, { epoch: 3 }, 200, unavailable],
        [`/api/v1/calls/sfu/${groupId}/ready`, { epoch: 1.5 }, 400],
        ['/api/v1/calls/sfu/not-a-uuid/ready', { epoch: 1 }, 400],
    ];
    for (const [path, json, status, body] of cases) {
        const r = await alice.call('POST', path, json);
        assert.equal(r.status, status, `${path} ${JSON.stringify(json)}`);
        if (body)
            assert.deepEqual(r.body, body);
    }

    const callId = crypto.randomUUID();
    const move = () => alice.call('POST', `/api/v1/calls/sfu/personal/${callId}`, { video: false });
    assert.deepEqual(flagsOf((await move()).body), ['notFound'], 'no such call');
    await alice.call('POST', '/api/v1/calls', { callId, peerId: bob.id, offer: 'o' });
    await bob.call('POST', `/api/v1/calls/${callId}/accept`, { answer: 'a' });
    const r = (await move()).body;
    assert.deepEqual([r.ok, r.call, flagsOf(r)], [false, undefined, []], 'a connected call, but no room');
});
