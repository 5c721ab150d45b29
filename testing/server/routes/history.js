'use strict';
// History: the server share of each account's history key, encrypted chat states and history
// records with revisions, and the feeds of state changes, record changes and deletion marks.
// A write must name the revision it started from (0 for none); a stale one is refused as a
// conflict. A deleted record answers as deleted and its id never takes a record again.
const store = require('../lib/account_store');
const history = require('../lib/history_store');
const pins = require('../lib/pin_state.js');

const kPageSize = 100;
const kMaxCiphertextBytes = 1 << 20;
const kKeyFlags = ['keyMissing', 'pinRequired', 'pinInvalid', 'pinLocked', 'pinChanged'];
const kStateFlags = ['invalidState', 'keyChanged', 'revisionConflict', 'notFound', 'invalidCursor'];
const kPutFlags = ['invalidRecord', 'keyChanged', 'revisionConflict', 'recordDeleted'];

function ok(body) {
    return { status: 200, body };
}

// The caller's history; history is held back with 403 "pinRequired" where a PIN guard says so.
function caller(server, req) {
    const { account } = store.who(server, req);
    if (!store.pinAllows(server, req, account.id, 'history'))
        throw server.error(403, 'pinRequired');
    return { accountId: account.id, h: history.account(server, account.id) };
}

function changed(server, accountId) {
    store.event(server, accountId, 'history');
}

// A decimal query integer of 0 or more, or null.
function cursor(text) {
    return typeof text === 'string' && /^(0|[1-9][0-9]{0,15})$/.test(text) ? Number(text) : null;
}

function count(value, min) {
    return Number.isSafeInteger(value) && value >= min;
}

function sealed(text) {
    return store.strictBase64(text, 1, kMaxCiphertextBytes) !== null;
}

function page(items, keyOf, after) {
    const slice = items.slice(0, kPageSize);
    return { slice, nextCursor: slice.length ? keyOf(slice[slice.length - 1]) : after, hasMore: items.length > slice.length };
}

function createKey(server, req) {
    const { accountId, h } = caller(server, req);
    const key = history.newKey(h);
    store.setKeyGeneration(server, accountId, key.generation);
    changed(server, accountId);
    return ok({ key, ok: true });
}

function getKey(server, req) {
    const { accountId, h } = caller(server, req);
    // A legacy device proves its four-digit PIN here: the proof is checked like the PIN routes do.
    if (req.headers['x-pin-proof'] !== undefined && pins.legacyPin(server, accountId)) {
        const code = pins.checkLegacyProof(server, req, accountId);
        if (code)
            return ok({ key: null, errors: store.flags(kKeyFlags, [code]), ok: false });
    }
    if (!h.key)
        return ok({ key: null, errors: store.flags(kKeyFlags, ['keyMissing']), ok: false });
    return ok({ key: h.key, ok: true });
}

function destroyHistory(server, req) {
    const { accountId, h } = caller(server, req);
    history.destroy(h);
    store.setKeyGeneration(server, accountId, undefined);
    changed(server, accountId);
    return ok({ ok: true });
}

function peerOf(server, req) {
    const peerId = req.params.peerId;
    if (!store.isUuid(peerId))
        throw server.error(400, 'invalidRequest', { fields: ['peerId'] });
    return peerId;
}

function getState(server, req) {
    const { h } = caller(server, req);
    const s = h.states[peerOf(server, req)];
    if (!s)
        return ok({ errors: store.flags(kStateFlags, ['notFound']), ok: false });
    return ok({ state: history.stateView(s), ok: true });
}

function putState(server, req) {
    const { accountId, h } = caller(server, req);
    const peerId = peerOf(server, req);
    const b = store.jsonBody(req) || {};
    const held = h.states[peerId];
    const current = held ? held.revision : 0;
    const refuse = (flag, extra = {}) => ok({ errors: { ...store.flags(kStateFlags, [flag]), ...extra }, ok: false });
    if (!count(b.keyGeneration, 1) || !count(b.expectedRevision, 0) || !sealed(b.ciphertext))
        return refuse('invalidState');
    if (!h.key || b.keyGeneration !== h.key.generation)
        return refuse('keyChanged');
    if (b.expectedRevision !== current)
        return refuse('revisionConflict', { currentRevision: current });
    h.stateSequence += 1;
    const s = { peerId, keyGeneration: b.keyGeneration, revision: current + 1, sequence: h.stateSequence,
        ciphertext: b.ciphertext, updatedAt: store.iso(store.now()) };
    h.states[peerId] = s;
    changed(server, accountId);
    return ok({ state: history.stateView(s), ok: true });
}

function listStates(server, req) {
    const { h } = caller(server, req);
    const after = cursor(req.query.after);
    if (after === null)
        return ok({ errors: store.flags(kStateFlags, ['invalidCursor']), ok: false });
    const changes = Object.values(h.states).filter((s) => s.sequence > after).sort((a, b) => a.sequence - b.sequence);
    const p = page(changes, (s) => s.sequence, after);
    return ok({ page: { states: p.slice.map(history.stateView), nextCursor: p.nextCursor, hasMore: p.hasMore }, ok: true });
}

function refusePage(body) {
    return ok({ page: null, errors: { invalidCursor: true }, ok: false, ...body });
}

function chatHistory(server, req) {
    const { h } = caller(server, req);
    const peerId = peerOf(server, req);
    const before = cursor(req.query.before);
    if (before === null || req.query.byCreation !== 'true')
        return refusePage();
    const ofChat = Object.values(h.records).filter((r) => r.peerId === peerId);
    const older = ofChat.filter((r) => before === 0 || r.createdSequence < before)
        .sort((a, b) => b.createdSequence - a.createdSequence);
    const p = page(older, (r) => r.createdSequence, before);
    const latestSequence = ofChat.reduce((top, r) => Math.max(top, r.sequence), 0);
    return ok({ page: { records: p.slice.map(history.recordView), nextCursor: p.nextCursor, hasMore: p.hasMore,
        latestSequence }, ok: true });
}

function historyChanges(server, req) {
    const { h } = caller(server, req);
    const after = cursor(req.query.after);
    const peerId = req.query.peerId;
    if (after === null || !store.isUuid(peerId))
        return refusePage();
    const changes = Object.values(h.records).filter((r) => r.peerId === peerId && r.sequence > after)
        .sort((a, b) => a.sequence - b.sequence);
    const p = page(changes, (r) => r.sequence, after);
    return ok({ page: { records: p.slice.map(history.recordView), nextCursor: p.nextCursor, hasMore: p.hasMore }, ok: true });
}

function deletions(server, req) {
    const { h } = caller(server, req);
    const after = cursor(req.query.after);
    if (after === null)
        return refusePage();
    const p = page(h.deletions.filter((d) => d.sequence > after), (d) => d.sequence, after);
    return ok({ page: { records: p.slice.map((d) => ({ ...d })), nextCursor: p.nextCursor, hasMore: p.hasMore }, ok: true });
}

function getRecord(server, req) {
    const { h } = caller(server, req);
    const r = h.records[req.params.recordId];
    if (!r)
        return ok({ record: null, errors: { notFound: true }, ok: false });
    return ok({ record: history.recordView(r), ok: true });
}

function putRecord(server, req) {
    const { accountId, h } = caller(server, req);
    const recordId = req.params.recordId;
    const b = store.jsonBody(req) || {};
    const refuse = (flag) => ok({ record: null, errors: store.flags(kPutFlags, [flag]), ok: false });
    const held = h.records[recordId];
    if (!store.isUuid(recordId) || !store.isUuid(b.peerId) || !count(b.keyGeneration, 1)
        || !count(b.expectedRevision, 0) || !sealed(b.ciphertext)
        || (b.photoId !== undefined && !store.isUuid(b.photoId)) || (held && held.peerId !== b.peerId))
        return refuse('invalidRecord');
    if (!h.key || b.keyGeneration !== h.key.generation)
        return refuse('keyChanged');
    if (h.deleted[recordId])
        return refuse('recordDeleted');
    if (b.expectedRevision !== (held ? held.revision : 0))
        return refuse('revisionConflict');
    h.recordSequence += 1;
    const r = {
        recordId, peerId: b.peerId, keyGeneration: b.keyGeneration, revision: held ? held.revision + 1 : 1,
        sequence: h.recordSequence, createdSequence: held ? held.createdSequence : h.recordSequence,
        ciphertext: b.ciphertext, updatedAt: store.iso(store.now()), photoId: b.photoId ?? null,
    };
    h.records[recordId] = r;
    changed(server, accountId);
    return ok({ record: history.recordView(r), ok: true });
}

function deleteRecord(server, req) {
    const { accountId, h } = caller(server, req);
    const recordId = req.params.recordId;
    if (!store.isUuid(recordId))
        return ok({ ok: false });
    const held = h.records[recordId];
    // Deleting is final and may be repeated; an id deleted before it was stored stays taken.
    h.deleted[recordId] = true;
    if (held) {
        delete h.records[recordId];
        h.deletionSequence += 1;
        h.deletions.push({ recordId, peerId: held.peerId, sequence: h.deletionSequence });
        changed(server, accountId);
    }
    return ok({ ok: true });
}

module.exports = function registerHistory(server) {
    store.install(server);
    server.route('POST', '/api/v1/history/key', async (req) => createKey(server, req));
    server.route('GET', '/api/v1/history/key', async (req) => getKey(server, req));
    server.route('DELETE', '/api/v1/history', async (req) => destroyHistory(server, req));
    server.route('GET', '/api/v1/history/chats/{peerId}/state', async (req) => getState(server, req));
    server.route('PUT', '/api/v1/history/chats/{peerId}/state', async (req) => putState(server, req));
    server.route('GET', '/api/v1/history/states', async (req) => listStates(server, req));
    server.route('GET', '/api/v1/history/chats/{peerId}/records', async (req) => chatHistory(server, req));
    server.route('GET', '/api/v1/history/records', async (req) => historyChanges(server, req));
    server.route('GET', '/api/v1/history/deletions', async (req) => deletions(server, req));
    server.route('GET', '/api/v1/history/records/{recordId}', async (req) => getRecord(server, req));
    server.route('PUT', '/api/v1/history/records/{recordId}', async (req) => putRecord(server, req));
    server.route('DELETE', '/api/v1/history/records/{recordId}', async (req) => deleteRecord(server, req));
};
