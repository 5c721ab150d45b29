'use strict';
// In-memory state of the chat area of the stand-in: one message sequence per pair of accounts
// (numbered from 1, never reused), each side's read and delivered marks, and the key bundles
// that each side published for a chat under one consent. Other areas and tests may require this
// file to look at a chat or to purge a message's content.
const store = require('./account_store');

const kStateKey = 'chatArea';

function area(server) {
    if (!server.state[kStateKey])
        server.state[kStateKey] = { chats: {}, bundles: {} };
    return server.state[kStateKey];
}

function freshMarks() {
    return { read: 0, readAt: null, shareReads: true, delivered: 0, deliveredAt: null };
}

// The chat between a and b; made on first use.
function chat(server, a, b) {
    const chats = area(server).chats;
    const key = store.pairKey(a, b);
    if (!chats[key]) {
        chats[key] = { members: [a, b].sort(), messages: [], byId: {}, consentId: null,
            marks: { [a]: freshMarks(), [b]: freshMarks() } };
    }
    return chats[key];
}

function existing(server, a, b) {
    return area(server).chats[store.pairKey(a, b)] || null;
}

// The chats an account takes part in, in the order they were made.
function chatsOf(server, accountId) {
    return Object.values(area(server).chats).filter((c) => c.members.includes(accountId));
}

function bundleKey(publisher, peer, consentId) {
    return `${publisher}|${peer}|${consentId}`;
}

function bundle(server, publisher, peer, consentId) {
    return area(server).bundles[bundleKey(publisher, peer, consentId)] || null;
}

function setBundle(server, publisher, peer, consentId, keys) {
    area(server).bundles[bundleKey(publisher, peer, consentId)] = keys;
}

function messageView(m) {
    const view = { messageId: m.messageId, senderId: m.senderId, sequence: m.sequence,
        messageType: m.messageType, ciphertext: m.deleted || m.purged ? '' : m.ciphertext,
        createdAt: m.createdAt, deleted: m.deleted, purged: m.purged };
    if (m.photoId && !m.deleted && !m.purged)
        view.photoId = m.photoId;
    return view;
}

module.exports = {
    area, chat, existing, chatsOf, bundle, setBundle, messageView,
    // The server no longer holds the content of message `sequence` of the chat of a and b; the
    // entry keeps its place. Returns whether there was such a message (a deleted one has no
    // content left).
    purge(server, a, b, sequence) {
        const c = existing(server, a, b);
        const m = c && c.messages[sequence - 1];
        if (!m || m.deleted)
            return false;
        m.purged = true;
        return true;
    },
};
