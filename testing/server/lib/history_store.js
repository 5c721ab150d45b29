'use strict';
// In-memory state of the history area of the stand-in, per account: the history key's
// generations and server share, the encrypted chat states with their revisions, the encrypted
// history records with revisions, and the three feeds (chat-state changes, record changes,
// deletion marks). Every feed counts from 1 and never reuses a number, also across a destroy.
const crypto = require('node:crypto');

const kStateKey = 'historyArea';

function area(server) {
    if (!server.state[kStateKey])
        server.state[kStateKey] = {};
    return server.state[kStateKey];
}

function account(server, accountId) {
    const all = area(server);
    if (!all[accountId]) {
        all[accountId] = {
            key: null, // { generation, share } of the current generation
            lastGeneration: 0,
            states: {}, // peerId -> { peerId, keyGeneration, revision, sequence, ciphertext, updatedAt }
            stateSequence: 0,
            records: {}, // recordId -> stored record
            recordSequence: 0,
            deleted: {}, // recordId -> true: the id never takes a record again
            deletions: [], // { recordId, peerId, sequence } in feed order
            deletionSequence: 0,
        };
    }
    return all[accountId];
}

function newKey(h) {
    h.lastGeneration += 1;
    h.key = { generation: h.lastGeneration, share: crypto.randomBytes(32).toString('base64') };
    return h.key;
}

// Forgets everything but the counters, so that cursors of the account's devices stay valid.
function destroy(h) {
    h.key = null;
    h.states = {};
    h.records = {};
    h.deleted = {};
    h.deletions = [];
}

function recordView(r) {
    const view = { recordId: r.recordId, peerId: r.peerId, keyGeneration: r.keyGeneration, revision: r.revision,
        sequence: r.sequence, createdSequence: r.createdSequence, ciphertext: r.ciphertext, updatedAt: r.updatedAt };
    if (r.photoId)
        view.photoId = r.photoId;
    return view;
}

function stateView(s) {
    return { peerId: s.peerId, keyGeneration: s.keyGeneration, revision: s.revision, sequence: s.sequence,
        ciphertext: s.ciphertext, updatedAt: s.updatedAt };
}

module.exports = {
    area, account, newKey, destroy, recordView, stateView,
    // The current history key generation of an account, or 0 when it has none.
    keyGeneration(server, accountId) {
        const h = area(server)[accountId];
        return h && h.key ? h.key.generation : 0;
    },
};
