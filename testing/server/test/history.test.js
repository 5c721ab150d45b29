'use strict';
// History routes: key generations and shares, chat states and records with revisions and
// conflicts, deleted records that stay deleted, the three feeds and their cursors.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { signUp, recordEvents } = require('../test-support/account_fixtures');
const { b64, flagsOf } = require('../test-support/chat_fixtures');
const store = require('../lib/account_store');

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

test('a history key is made by generation, read back, and destroyed with all history', async () => {
    const alice = await signUp(s, 'alice');
    const none = (await alice.call('GET', '/api/v1/history/key')).body;
    assert.deepEqual(none, { key: null, errors: { keyMissing: true, pinRequired: false, pinInvalid: false,
        pinLocked: false, pinChanged: false }, ok: false });
    const first = (await alice.call('POST', '/api/v1/history/key')).body.key;
    assert.equal(first.generation, 1);
    assert.equal(Buffer.from(first.share, 'base64').length, 32);
    assert.deepEqual((await alice.call('GET', '/api/v1/history/key')).body, { key: first, ok: true });
    const second = (await alice.call('POST', '/api/v1/history/key')).body.key;
    assert.equal(second.generation, 2);
    assert.notEqual(second.share, first.share);

    const peerId = crypto.randomUUID();
    await alice.call('PUT', `/api/v1/history/chats/${peerId}/state`, { keyGeneration: 2, expectedRevision: 0, ciphertext: b64(40) });
    assert.deepEqual((await alice.call('DELETE', '/api/v1/history')).body, { ok: true });
    assert.deepEqual(flagsOf((await alice.call('GET', '/api/v1/history/key')).body), ['keyMissing']);
    assert.deepEqual(flagsOf((await alice.call('GET', `/api/v1/history/chats/${peerId}/state`)).body), ['notFound']);
    assert.equal((await alice.call('POST', '/api/v1/history/key')).body.key.generation, 3, 'generations are not reused');
    assert.ok(frames.every((f) => f.accountId === alice.id && f.frame.type === 'history'));
});

test('chat states grow by one revision per write; a stale revision is a conflict', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    await alice.call('POST', '/api/v1/history/key');
    const peer = crypto.randomUUID();
    const path = `/api/v1/history/chats/${peer}/state`;
    const put = (fields) => alice.call('PUT', path, { keyGeneration: 1, expectedRevision: 0, ciphertext: b64(40), ...fields });

    const first = (await put({})).body;
    assert.deepEqual(Object.keys(first.state), ['peerId', 'keyGeneration', 'revision', 'sequence', 'ciphertext', 'updatedAt']);
    assert.deepEqual([first.state.peerId, first.state.revision, first.state.sequence], [peer, 1, 1]);
    const again = (await put({})).body;
    assert.deepEqual([again.ok, flagsOf(again), again.errors.currentRevision], [false, ['revisionConflict'], 1],
        'a second device writing at revision 0 cannot overwrite');
    assert.equal((await put({ expectedRevision: 1 })).body.state.revision, 2);
    assert.deepEqual((await alice.call('GET', path)).body.state.revision, 2);
    assert.deepEqual(flagsOf((await bob.call('GET', path)).body), ['notFound'], 'states belong to one account');

    const refusals = [
        { why: 'old generation', fields: { keyGeneration: 2 }, flag: 'keyChanged' },
        { why: 'generation 0', fields: { keyGeneration: 0 }, flag: 'invalidState' },
        { why: 'negative revision', fields: { expectedRevision: -1 }, flag: 'invalidState' },
        { why: 'not Base64', fields: { ciphertext: 'a b' }, flag: 'invalidState' },
        { why: 'revision from the future', fields: { expectedRevision: 3 }, flag: 'revisionConflict' },
    ];
    for (const c of refusals) {
        const r = (await put(c.fields)).body;
        assert.deepEqual(Object.keys(r.errors).slice(0, 5), ['invalidState', 'keyChanged', 'revisionConflict', 'notFound',
            'invalidCursor'], c.why);
        assert.deepEqual([r.state, flagsOf(r)], [undefined, [c.flag]], c.why);
    }
    const bad = await alice.call('PUT', '/api/v1/history/chats/x/state', { keyGeneration: 1, expectedRevision: 0, ciphertext: b64(4) });
    assert.equal(bad.status, 400);
});

test('the state feed pages each chat\'s latest state after a cursor', async () => {
    const alice = await signUp(s, 'alice');
    await alice.call('POST', '/api/v1/history/key');
    const peers = Array.from({ length: 3 }, () => crypto.randomUUID());
    for (const p of peers)
        await alice.call('PUT', `/api/v1/history/chats/${p}/state`, { keyGeneration: 1, expectedRevision: 0, ciphertext: b64(8) });
    await alice.call('PUT', `/api/v1/history/chats/${peers[0]}/state`, { keyGeneration: 1, expectedRevision: 1, ciphertext: b64(8) });
    const all = (await alice.call('GET', '/api/v1/history/states?after=0')).body.page;
    assert.deepEqual(all.states.map((st) => [st.peerId, st.sequence, st.revision]),
        [[peers[1], 2, 1], [peers[2], 3, 1], [peers[0], 4, 2]]);
    assert.deepEqual([all.nextCursor, all.hasMore], [4, false]);
    assert.deepEqual((await alice.call('GET', '/api/v1/history/states?after=4')).body.page,
        { states: [], nextCursor: 4, hasMore: false });
    assert.deepEqual(flagsOf((await alice.call('GET', '/api/v1/history/states?after=-1')).body), ['invalidCursor']);
});

test('records: revisions, conflicts, creation order, the change feed, and deletions that stay', async () => {
    const alice = await signUp(s, 'alice');
    await alice.call('POST', '/api/v1/history/key');
    const peer = crypto.randomUUID();
    const other = crypto.randomUUID();
    const put = (id, fields = {}) => alice.call('PUT', `/api/v1/history/records/${id}`,
        { peerId: peer, keyGeneration: 1, expectedRevision: 0, ciphertext: b64(40), ...fields });
    const ids = Array.from({ length: 4 }, () => crypto.randomUUID());
    const photoId = crypto.randomUUID();
    const first = (await put(ids[0], { photoId })).body.record;
    assert.deepEqual(Object.keys(first), ['recordId', 'peerId', 'keyGeneration', 'revision', 'sequence',
        'createdSequence', 'ciphertext', 'updatedAt', 'photoId']);
    assert.deepEqual([first.revision, first.sequence, first.createdSequence], [1, 1, 1]);
    for (const id of ids.slice(1))
        await put(id);
    await put(crypto.randomUUID(), { peerId: other });
    const edited = (await put(ids[0], { expectedRevision: 1 })).body.record;
    assert.deepEqual([edited.revision, edited.sequence, edited.createdSequence, 'photoId' in edited], [2, 6, 1, false]);
    assert.deepEqual(flagsOf((await put(ids[0], { expectedRevision: 1 })).body), ['revisionConflict']);
    assert.deepEqual(flagsOf((await put(ids[0], { expectedRevision: 2, peerId: other })).body), ['invalidRecord'],
        'a record stays in its chat');

    const newest = (await alice.call('GET', `/api/v1/history/chats/${peer}/records?before=0&byCreation=true`)).body.page;
    assert.deepEqual(newest.records.map((r) => r.createdSequence), [4, 3, 2, 1]);
    assert.deepEqual([newest.nextCursor, newest.hasMore, newest.latestSequence], [1, false, 6]);
    const older = (await alice.call('GET', `/api/v1/history/chats/${peer}/records?before=3&byCreation=true`)).body.page;
    assert.deepEqual(older.records.map((r) => r.createdSequence), [2, 1]);
    const changes = (await alice.call('GET', `/api/v1/history/records?after=2&peerId=${peer}`)).body.page;
    assert.deepEqual(changes.records.map((r) => r.sequence), [3, 4, 6]);
    assert.deepEqual([changes.nextCursor, changes.hasMore], [6, false]);

    assert.deepEqual((await alice.call('DELETE', `/api/v1/history/records/${ids[1]}`)).body, { ok: true });
    assert.deepEqual((await alice.call('DELETE', `/api/v1/history/records/${ids[1]}`)).body, { ok: true }, 'again');
    assert.deepEqual((await alice.call('GET', `/api/v1/history/records/${ids[1]}`)).body,
        { record: null, errors: { notFound: true }, ok: false });
    for (const revision of [0, 1]) {
        const r = (await put(ids[1], { expectedRevision: revision })).body;
        assert.deepEqual(flagsOf(r), ['recordDeleted'], `no resurrection at revision ${revision}`);
    }
    const never = crypto.randomUUID();
    await alice.call('DELETE', `/api/v1/history/records/${never}`);
    assert.deepEqual(flagsOf((await put(never)).body), ['recordDeleted'], 'deleted before it was stored');
    const marks = (await alice.call('GET', '/api/v1/history/deletions?after=0')).body.page;
    assert.deepEqual(marks, { records: [{ recordId: ids[1], peerId: peer, sequence: 1 }], nextCursor: 1, hasMore: false });

    const refusals = [
        { why: 'upper-case id', id: crypto.randomUUID().toUpperCase(), flag: 'invalidRecord' },
        { why: 'bad photo id', fields: { photoId: 'p' }, flag: 'invalidRecord' },
        { why: 'old generation', fields: { keyGeneration: 5 }, flag: 'keyChanged' },
        { why: 'new record at revision 1', fields: { expectedRevision: 1 }, flag: 'revisionConflict' },
    ];
    for (const c of refusals) {
        const r = (await put(c.id || crypto.randomUUID(), c.fields)).body;
        assert.deepEqual(Object.keys(r.errors), ['invalidRecord', 'keyChanged', 'revisionConflict', 'recordDeleted'], c.why);
        assert.deepEqual([r.record, flagsOf(r)], [null, [c.flag]], c.why);
    }
    for (const query of ['before=-1&byCreation=true', 'before=0', 'before=0&byCreation=false']) {
        const r = (await alice.call('GET', `/api/v1/history/chats/${peer}/records?${query}`)).body;
        assert.deepEqual([r.page, flagsOf(r)], [null, ['invalidCursor']], query);
    }
    assert.deepEqual(flagsOf((await alice.call('GET', `/api/v1/history/records?after=0&peerId=x`)).body), ['invalidCursor']);
});

test('feeds page 100 at a time', async () => {
    const alice = await signUp(s, 'alice');
    await alice.call('POST', '/api/v1/history/key');
    const peer = crypto.randomUUID();
    for (let i = 0; i < 101; ++i) {
        const id = crypto.randomUUID();
        await alice.call('PUT', `/api/v1/history/records/${id}`, { peerId: peer, keyGeneration: 1, expectedRevision: 0, ciphertext: b64(8) });
        await alice.call('DELETE', `/api/v1/history/records/${id}`);
    }
    const first = (await alice.call('GET', '/api/v1/history/deletions?after=0')).body.page;
    assert.deepEqual([first.records.length, first.nextCursor, first.hasMore], [100, 100, true]);
    const rest = (await alice.call('GET', '/api/v1/history/deletions?after=100')).body.page;
    assert.deepEqual([rest.records.length, rest.nextCursor, rest.hasMore], [1, 101, false]);
});

test('a PIN guard holds history back with 403 pinRequired', async () => {
    const alice = await signUp(s, 'alice');
    store.setPinGuard(s.server, (req, accountId, purpose) => purpose !== 'history' || req.headers['x-pin-grant'] !== undefined);
    const refused = await alice.call('GET', '/api/v1/history/key');
    assert.deepEqual([refused.status, refused.body.code], [403, 'pinRequired']);
    assert.equal((await alice.call('GET', '/api/v1/history/key', undefined, { 'x-pin-grant': 'g' })).status, 200);
});
