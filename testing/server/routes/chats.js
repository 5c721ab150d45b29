'use strict';
// Chats: the account's chat list, each side's key bundle per consent, the message sequence of a
// chat (numbered from 1), deleting for both sides, read marks and typing. A chat needs the
// consent that an accepted contact request gives; messages and bundles belong to the consent
// they were sent under.
const store = require('../lib/account_store');
const chats = require('../lib/chat_store');

const kPageSize = 100;
const kMaxCiphertext = 32768;
const kMaxRegistrationId = 16380;
const kBundleTexts = ['identityKey', 'preKey', 'signedPreKey', 'signedPreKeySignature', 'kyberPreKey',
    'kyberPreKeySignature'];
const kKeysFlags = ['mutualContactsRequired', 'keysRequired'];
const kPublishFlags = ['contactRequired', 'invalidKeys', 'keyConflict', 'consentChanged'];
const kSendFlags = ['mutualContactsRequired', 'invalidMessage', 'keysRequired', 'messageConflict', 'consentChanged'];
const kSyncFlags = ['mutualContactsRequired', 'invalidCursor'];
const kReadFlags = ['mutualContactsRequired', 'invalidSequence'];

function ok(body) {
    return { status: 200, body };
}

function body(server, req) {
    const b = store.jsonBody(req);
    if (!b)
        throw server.error(400, 'invalidRequest', { fields: [] });
    return b;
}

// The caller and the peer of the path; a peer id that is no account id is a 400.
function parties(server, req) {
    const { account } = store.who(server, req);
    const peerId = req.params.peerId;
    if (!store.isUuid(peerId) || peerId === account.id)
        throw server.error(400, 'invalidRequest', { fields: ['peerId'] });
    return { me: account.id, peerId, consentId: store.consentId(server, account.id, peerId) };
}

function notify(server, accountIds, type, peerOf) {
    for (const id of accountIds)
        store.event(server, id, type, { peerId: peerOf(id) });
}

function validBundle(keys) {
    return store.isObject(keys) && Number.isSafeInteger(keys.registrationId) && keys.registrationId >= 1
        && keys.registrationId <= kMaxRegistrationId
        && kBundleTexts.every((k) => store.strictBase64(keys[k], 1, 4096) !== null);
}

function bundleOf(keys) {
    const out = { registrationId: keys.registrationId };
    for (const k of kBundleTexts)
        out[k] = keys[k];
    return out;
}

function summary(server, c, me) {
    const peerId = c.members.find((id) => id !== me);
    const mine = c.marks[me];
    const theirs = c.marks[peerId];
    const incoming = c.messages.filter((m) => m.senderId === peerId);
    const lastIncoming = incoming.length ? incoming[incoming.length - 1].sequence : 0;
    const unread = incoming.filter((m) => m.sequence > mine.read && !m.deleted && !m.purged).length;
    return {
        peerId, lastSequence: c.messages.length,
        consentId: store.consentId(server, me, peerId) || c.consentId,
        lastIncomingSequence: lastIncoming, readSequence: mine.read, unreadCount: unread,
        peerDeliveredSequence: theirs.delivered,
        peerReadSequence: theirs.shareReads ? theirs.read : 0,
        peerDeliveredAt: theirs.deliveredAt, peerReadAt: theirs.shareReads ? theirs.readAt : null,
        peerHidesReads: !theirs.shareReads,
    };
}

function listChats(server, req) {
    const { account } = store.who(server, req);
    // Every contact one may message has a chat, and so has every pair that exchanged anything.
    for (const key of Object.keys(store.area(server).consents)) {
        const [a, b] = key.split('|');
        if (a === account.id || b === account.id)
            chats.chat(server, a, b).consentId ??= store.area(server).consents[key];
    }
    const list = chats.chatsOf(server, account.id)
        .filter((c) => c.consentId !== null)
        .map((c) => summary(server, c, account.id));
    return ok({ chats: list, ok: true });
}

function getKeys(server, req) {
    const { me, peerId, consentId } = parties(server, req);
    if (!consentId)
        return ok({ keys: null, errors: store.flags(kKeysFlags, ['mutualContactsRequired']), ok: false });
    const keys = chats.bundle(server, peerId, me, consentId);
    if (!keys)
        return ok({ keys: null, errors: store.flags(kKeysFlags, ['keysRequired']), ok: false });
    return ok({ keys, ok: true });
}

function publishKeys(server, req) {
    const { me, peerId, consentId } = parties(server, req);
    const b = body(server, req);
    const refuse = (flag) => ok({ errors: store.flags(kPublishFlags, [flag]), ok: false });
    if (!consentId)
        return refuse('contactRequired');
    if (b.consentId !== consentId)
        return refuse('consentChanged');
    if (!validBundle(b.keys))
        return refuse('invalidKeys');
    const keys = bundleOf(b.keys);
    const held = chats.bundle(server, me, peerId, consentId);
    if (held)
        return JSON.stringify(held) === JSON.stringify(keys) ? ok({ ok: true }) : refuse('keyConflict');
    chats.setBundle(server, me, peerId, consentId, keys);
    chats.chat(server, me, peerId).consentId = consentId;
    store.event(server, peerId, 'chat.updated', { peerId: me });
    return ok({ ok: true });
}

// A decimal query integer of 0 or more, or null.
function cursor(text) {
    return typeof text === 'string' && /^(0|[1-9][0-9]{0,15})$/.test(text) ? Number(text) : null;
}

function syncMessages(server, req) {
    const { me, peerId, consentId } = parties(server, req);
    const refuse = (flag) => ok({ page: null, errors: store.flags(kSyncFlags, [flag]), ok: false });
    if (!consentId)
        return refuse('mutualContactsRequired');
    const c = chats.chat(server, me, peerId);
    const after = cursor(req.query.after);
    const confirmed = req.query.confirmed === undefined ? 0 : cursor(req.query.confirmed);
    if (after === null || confirmed === null || after > c.messages.length || confirmed > c.messages.length)
        return refuse('invalidCursor');
    const withPurged = req.query.includePurged === 'true';
    const slice = c.messages.slice(after, after + kPageSize);
    const messages = slice.filter((m) => withPurged || !m.purged).map(chats.messageView);
    const nextCursor = slice.length ? slice[slice.length - 1].sequence : after;
    // What the device asks after, it holds: that is the delivered mark the peer sees.
    const marks = c.marks[me];
    const delivered = Math.max(after, confirmed);
    if (delivered > marks.delivered) {
        marks.delivered = delivered;
        marks.deliveredAt = store.iso(store.now());
        store.event(server, peerId, 'chat.receipts', { peerId: me });
    }
    return ok({ page: { messages, nextCursor, hasMore: after + slice.length < c.messages.length }, ok: true });
}

function validMessage(b) {
    return store.isUuid(b.messageId) && (b.messageType === 2 || b.messageType === 3)
        && typeof b.ciphertext === 'string' && b.ciphertext.length <= kMaxCiphertext
        && store.strictBase64(b.ciphertext, 1, kMaxCiphertext) !== null
        && (b.relatedMessageId === undefined || store.isUuid(b.relatedMessageId))
        && (b.photoId === undefined || store.isUuid(b.photoId))
        && !(b.relatedMessageId !== undefined && b.photoId !== undefined);
}

function sameMessage(m, me, b) {
    return m.senderId === me && m.messageType === b.messageType && m.ciphertext === b.ciphertext
        && m.relatedMessageId === (b.relatedMessageId ?? null) && m.photoId === (b.photoId ?? null);
}

function sendMessage(server, req) {
    const { me, peerId, consentId } = parties(server, req);
    const b = body(server, req);
    const refuse = (flag) => ok({ message: null, errors: store.flags(kSendFlags, [flag]), ok: false });
    if (!consentId)
        return refuse('mutualContactsRequired');
    if (b.consentId !== consentId)
        return refuse('consentChanged');
    if (!validMessage(b))
        return refuse('invalidMessage');
    if (!chats.bundle(server, peerId, me, consentId))
        return refuse('keysRequired');
    const c = chats.chat(server, me, peerId);
    const held = c.byId[b.messageId];
    if (held) // a resend after a lost answer is confirmed; another message under the id is not
        return sameMessage(held, me, b) ? ok({ message: chats.messageView(held), ok: true }) : refuse('messageConflict');
    const m = {
        messageId: b.messageId, senderId: me, sequence: c.messages.length + 1, messageType: b.messageType,
        ciphertext: b.ciphertext, createdAt: store.iso(store.now()), deleted: false, purged: false,
        relatedMessageId: b.relatedMessageId ?? null, photoId: b.photoId ?? null, consentId,
    };
    c.messages.push(m);
    c.byId[m.messageId] = m;
    c.consentId = consentId;
    notify(server, [me, peerId], 'chat.updated', (id) => (id === me ? peerId : me));
    return ok({ message: chats.messageView(m), ok: true });
}

function deleteMessage(server, req) {
    const { me, peerId } = parties(server, req);
    const c = chats.existing(server, me, peerId);
    const m = c && c.byId[req.params.messageId];
    // Only the author deletes for both sides; another's message reads as not found.
    if (!m || m.senderId !== me || m.deleted)
        return ok({ errors: { notFound: true }, ok: false });
    m.deleted = true;
    m.ciphertext = '';
    m.photoId = null;
    // A device past the entry's place never pulls it again: the deletion goes on after the last
    // message too, under the same id, so that every later pull sees it.
    c.messages.push({ ...m, sequence: c.messages.length + 1, createdAt: store.iso(store.now()) });
    notify(server, [me, peerId], 'chat.deleted', (id) => (id === me ? peerId : me));
    return ok({ ok: true });
}

function readMessages(server, req) {
    const { me, peerId, consentId } = parties(server, req);
    const b = body(server, req);
    const refuse = (flag) => ok({ errors: store.flags(kReadFlags, [flag]), ok: false });
    if (!consentId)
        return refuse('mutualContactsRequired');
    const c = chats.chat(server, me, peerId);
    if (!Number.isSafeInteger(b.sequence) || b.sequence < 1 || b.sequence > c.messages.length
        || typeof b.share !== 'boolean')
        return refuse('invalidSequence');
    const marks = c.marks[me];
    marks.shareReads = b.share;
    // Read marks only move forward; an older mark is confirmed and changes nothing.
    if (b.sequence > marks.read) {
        marks.read = b.sequence;
        marks.readAt = store.iso(store.now());
        store.event(server, me, 'chat.read', { peerId });
        if (b.share)
            store.event(server, peerId, 'chat.receipts', { peerId: me });
    }
    return ok({ ok: true });
}

function typing(server, req) {
    const { me, peerId, consentId } = parties(server, req);
    if (!consentId)
        return ok({ errors: { mutualContactsRequired: true }, ok: false });
    store.event(server, peerId, 'chat.typing', { peerId: me });
    return ok({ ok: true });
}

module.exports = function registerChats(server) {
    store.install(server);
    server.route('GET', '/api/v1/chats', async (req) => listChats(server, req));
    server.route('GET', '/api/v1/chats/{peerId}/keys', async (req) => getKeys(server, req));
    server.route('PUT', '/api/v1/chats/{peerId}/keys', async (req) => publishKeys(server, req));
    server.route('GET', '/api/v1/chats/{peerId}/messages', async (req) => syncMessages(server, req));
    server.route('POST', '/api/v1/chats/{peerId}/messages', async (req) => sendMessage(server, req));
    server.route('DELETE', '/api/v1/chats/{peerId}/messages/{messageId}', async (req) => deleteMessage(server, req));
    server.route('POST', '/api/v1/chats/{peerId}/read', async (req) => readMessages(server, req));
    server.route('POST', '/api/v1/chats/{peerId}/typing', async (req) => typing(server, req));
};
