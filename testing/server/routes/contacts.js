'use strict';
// Contacts: the contact list, contact requests with their greetings, and blocked users.
// Accepting a request gives both users a consent to message; removing a contact or blocking
// withdraws it, and the other user keeps the entry with canMessage false.
const store = require('../lib/account_store');

const kRequestFlags = ['invalidUser', 'invalidGreeting', 'requestUnavailable', 'requestConflict',
    'alreadyContact', 'keyStale', 'limitReached', 'retryLater', 'invalidCursor'];
const kPageSize = 50;
const kMaxContacts = 1000;
const kMaxPendingOutgoing = 100;
const kRequestLifetimeMs = 30 * 24 * 3600 * 1000;
const kRetryAfterRejectMs = 24 * 3600 * 1000;

function ok(body) {
    return { status: 200, body };
}

function badRequest(server, field) {
    return server.error(400, 'invalidRequest', { fields: [field] });
}

function requestErrors(set) {
    return store.flags(kRequestFlags, set);
}

function refuseRequest(set, extra = {}) {
    return ok({ request: null, errors: requestErrors(set), ...extra, ok: false });
}

// Pending requests past their time lapse when anyone looks.
function lapse(server) {
    const state = store.area(server);
    const at = store.iso(store.now());
    for (const id of state.requestOrder) {
        const r = state.requests[id];
        if (r.status === 'pending' && r.expiresAt <= at)
            r.status = 'expired';
    }
    return state;
}

function requestView(server, r, viewerId) {
    const other = store.profile(server, r.senderId === viewerId ? r.recipientId : r.senderId);
    return {
        id: r.id, senderId: r.senderId, recipientId: r.recipientId, nickname: other.nickname,
        displayName: other.displayName, avatarId: other.avatarId, status: r.status,
        createdAt: r.createdAt, expiresAt: r.expiresAt, consentId: r.consentId, greeting: r.greeting,
        senderKey: r.senderKey, recipientKey: r.recipientKey,
    };
}

function contactsOf(server, accountId) {
    const state = store.area(server);
    if (!state.contacts[accountId])
        state.contacts[accountId] = {};
    return state.contacts[accountId];
}

function pendingBetween(state, a, b) {
    return state.requestOrder.map((id) => state.requests[id]).filter((r) => r.status === 'pending'
        && ((r.senderId === a && r.recipientId === b) || (r.senderId === b && r.recipientId === a)));
}

function validGreeting(g) {
    return store.isObject(g) && g.protocolVersion === 1 && store.isUuid(g.senderKeyId)
        && store.isUuid(g.recipientKeyId) && store.strictBase64(g.nonce, 24, 24) !== null
        && store.strictBase64(g.ciphertext, 16, 4096) !== null;
}

function greetingOf(g) {
    return g === undefined || g === null ? null : {
        protocolVersion: g.protocolVersion, senderKeyId: g.senderKeyId, recipientKeyId: g.recipientKeyId,
        nonce: g.nonce, ciphertext: g.ciphertext,
    };
}

function withdrawConsent(server, a, b) {
    const state = store.area(server);
    const key = store.pairKey(a, b);
    if (!state.consents[key])
        return false;
    delete state.consents[key];
    return true;
}

function sendRequest(server, req) {
    const { account } = store.who(server, req);
    const requestId = req.params.requestId;
    if (!store.isUuid(requestId))
        throw badRequest(server, 'requestId');
    const body = store.jsonBody(req);
    if (!body)
        throw server.error(400, 'invalidRequest', { fields: [] });
    const state = lapse(server);
    const me = account.id;
    const userId = body.userId;
    const greeting = greetingOf(body.greeting);
    const earlier = state.requests[requestId];
    if (earlier) {
        // The same request again (its first answer was lost) gets the request as it is now.
        const same = earlier.senderId === me && earlier.recipientId === userId
            && JSON.stringify(earlier.greeting) === JSON.stringify(greeting);
        return same ? ok({ request: requestView(server, earlier, me), ok: true }) : refuseRequest(['requestConflict']);
    }
    if (!store.isUuid(userId) || userId === me || !store.profile(server, userId)
        || store.isBlocked(server, me, userId) || store.isBlocked(server, userId, me))
        return refuseRequest(['invalidUser']);
    if (store.consentId(server, me, userId))
        return refuseRequest(['alreadyContact']);
    const senderKey = store.keyRecord(server, me).current;
    const recipientKey = store.keyRecord(server, userId).current;
    if (greeting !== null) {
        if (!validGreeting(body.greeting))
            return refuseRequest(['invalidGreeting']);
        if (!senderKey || senderKey.keyId !== greeting.senderKeyId || !recipientKey
            || recipientKey.keyId !== greeting.recipientKeyId)
            return refuseRequest(['keyStale']);
    }
    if (pendingBetween(state, me, userId).length > 0)
        return refuseRequest(['requestConflict']);
    const nowMs = store.now().getTime();
    const rejected = state.requestOrder.map((id) => state.requests[id]).filter((r) => r.status === 'rejected'
        && r.senderId === me && r.recipientId === userId && Date.parse(r.decidedAt) + kRetryAfterRejectMs > nowMs);
    if (rejected.length > 0) {
        const retryAt = new Date(Math.max(...rejected.map((r) => Date.parse(r.decidedAt))) + kRetryAfterRejectMs);
        return refuseRequest(['retryLater'], { retryAt: store.iso(retryAt) });
    }
    const outgoing = state.requestOrder.filter((id) => state.requests[id].status === 'pending'
        && state.requests[id].senderId === me).length;
    if (Object.keys(contactsOf(server, me)).length >= kMaxContacts || outgoing >= kMaxPendingOutgoing)
        return refuseRequest(['limitReached']);

    const request = {
        id: requestId, senderId: me, recipientId: userId, status: 'pending',
        createdAt: store.iso(new Date(nowMs)), expiresAt: store.iso(new Date(nowMs + kRequestLifetimeMs)),
        consentId: null, greeting, senderKey: store.keyView(senderKey), recipientKey: store.keyView(recipientKey),
        decidedAt: null,
    };
    state.requests[requestId] = request;
    state.requestOrder.push(requestId);
    store.event(server, userId, 'contactRequest.created', { requestId });
    return ok({ request: requestView(server, request, me), ok: true });
}

function partyRequest(server, req) {
    const { account } = store.who(server, req);
    if (!store.isUuid(req.params.requestId))
        throw badRequest(server, 'requestId');
    const r = lapse(server).requests[req.params.requestId];
    const visible = r && (r.senderId === account.id || r.recipientId === account.id) ? r : null;
    return { me: account.id, r: visible };
}

function getRequest(server, req) {
    const { me, r } = partyRequest(server, req);
    return r ? ok({ request: requestView(server, r, me), ok: true }) : refuseRequest(['requestUnavailable']);
}

function accept(server, r) {
    const a = r.senderId;
    const b = r.recipientId;
    if (Object.keys(contactsOf(server, a)).length >= kMaxContacts
        || Object.keys(contactsOf(server, b)).length >= kMaxContacts)
        return ['limitReached'];
    const consentId = store.newId();
    store.area(server).consents[store.pairKey(a, b)] = consentId;
    const at = store.iso(store.now());
    for (const [owner, other] of [[a, b], [b, a]]) {
        const list = contactsOf(server, owner);
        if (!list[other])
            list[other] = { addedAt: at };
    }
    r.consentId = consentId;
    return null;
}

// action: "accept" and "reject" by the recipient, "cancel" by the sender.
function decide(server, req, action) {
    const { me, r } = partyRequest(server, req);
    if (!r)
        return refuseRequest(['requestUnavailable']);
    const actor = action === 'cancel' ? r.senderId : r.recipientId;
    if (actor !== me)
        return refuseRequest(['invalidUser']);
    const target = { accept: 'accepted', reject: 'rejected', cancel: 'cancelled' }[action];
    if (r.status === target)
        return ok({ request: requestView(server, r, me), ok: true });
    if (r.status !== 'pending')
        return refuseRequest(['requestUnavailable']);
    if (action === 'accept') {
        const refused = accept(server, r);
        if (refused)
            return refuseRequest(refused);
    }
    r.status = target;
    r.decidedAt = store.iso(store.now());
    const other = me === r.senderId ? r.recipientId : r.senderId;
    if (action === 'accept') {
        store.event(server, r.senderId, 'contacts.updated');
        store.event(server, r.recipientId, 'contacts.updated');
    } else {
        store.event(server, other, 'contactRequest.updated', { requestId: r.id });
    }
    return ok({ request: requestView(server, r, me), ok: true });
}

function listRequests(server, req, incoming) {
    const { account } = store.who(server, req);
    const kind = incoming ? 'incoming' : 'outgoing';
    const offset = store.decodeCursor(kind, req.query.cursor);
    if (offset === null)
        return ok({ requests: [], hasMore: false, errors: requestErrors(['invalidCursor']), ok: false });
    const state = lapse(server);
    const mine = state.requestOrder.map((id) => state.requests[id]).filter((r) => r.status === 'pending'
        && (incoming ? r.recipientId : r.senderId) === account.id);
    const p = store.page(mine, offset, kPageSize, kind);
    const body = { requests: p.slice.map((r) => requestView(server, r, account.id)), hasMore: p.hasMore };
    if (p.nextCursor)
        body.nextCursor = p.nextCursor;
    body.ok = true;
    return ok(body);
}

function listContacts(server, req) {
    const { account } = store.who(server, req);
    const contacts = Object.entries(contactsOf(server, account.id)).map(([userId, entry]) => {
        const p = store.profile(server, userId);
        const consentId = store.consentId(server, account.id, userId);
        const item = { id: p.id, nickname: p.nickname, displayName: p.displayName, canMessage: consentId !== null };
        if (consentId)
            item.consentId = consentId;
        if (p.avatarId)
            item.avatarId = p.avatarId;
        item.addedAt = entry.addedAt;
        return item;
    });
    return ok({ contacts, ok: true });
}

function removeContact(server, req) {
    const { account } = store.who(server, req);
    const userId = req.params.userId;
    if (!store.isUuid(userId))
        throw badRequest(server, 'userId');
    const list = contactsOf(server, account.id);
    if (!list[userId])
        return ok({ ok: false });
    delete list[userId];
    withdrawConsent(server, account.id, userId);
    store.event(server, account.id, 'contacts.updated');
    store.event(server, userId, 'contacts.updated');
    return ok({ ok: true });
}

function blockUser(server, req, block) {
    const { account } = store.who(server, req);
    const me = account.id;
    const userId = req.params.userId;
    if (!store.isUuid(userId) || userId === me || !store.profile(server, userId))
        return ok({ errors: requestErrors(['invalidUser']), ok: false });
    const state = lapse(server);
    if (!state.blocks[me])
        state.blocks[me] = {};
    if (!block) {
        delete state.blocks[me][userId];
        return ok({ ok: true });
    }
    if (!state.blocks[me][userId])
        state.blocks[me][userId] = store.iso(store.now());
    // A block ends what is pending between the two and the consent to message.
    for (const r of pendingBetween(state, me, userId)) {
        r.status = 'closed';
        r.decidedAt = store.iso(store.now());
    }
    if (withdrawConsent(server, me, userId))
        store.event(server, userId, 'contacts.updated');
    store.event(server, me, 'contacts.updated');
    return ok({ ok: true });
}

function listBlocked(server, req) {
    const { account } = store.who(server, req);
    const offset = store.decodeCursor('blocked', req.query.cursor);
    if (offset === null)
        return ok({ users: [], hasMore: false, errors: requestErrors(['invalidCursor']), ok: false });
    const blocked = Object.keys(store.area(server).blocks[account.id] || {});
    const p = store.page(blocked, offset, kPageSize, 'blocked');
    const users = p.slice.map((id) => {
        const u = store.profile(server, id);
        return { id: u.id, nickname: u.nickname, displayName: u.displayName, avatarId: u.avatarId };
    });
    const body = { users, hasMore: p.hasMore };
    if (p.nextCursor)
        body.nextCursor = p.nextCursor;
    body.ok = true;
    return ok(body);
}

module.exports = function registerContacts(server) {
    store.install(server);
    server.route('GET', '/api/v1/contacts', async (req) => listContacts(server, req));
    server.route('DELETE', '/api/v1/contacts/{userId}', async (req) => removeContact(server, req));

    // The fixed paths come before "{requestId}": the first route that fits answers.
    server.route('GET', '/api/v1/contact-requests/metadata', async (req) => {
        const { account } = store.who(server, req);
        const state = lapse(server);
        const incomingIds = state.requestOrder.filter((id) => state.requests[id].status === 'pending'
            && state.requests[id].recipientId === account.id);
        return ok({ incomingIds, ok: true });
    });
    server.route('GET', '/api/v1/contact-requests/incoming', async (req) => listRequests(server, req, true));
    server.route('GET', '/api/v1/contact-requests/outgoing', async (req) => listRequests(server, req, false));
    server.route('PUT', '/api/v1/contact-requests/{requestId}', async (req) => sendRequest(server, req));
    server.route('GET', '/api/v1/contact-requests/{requestId}', async (req) => getRequest(server, req));
    server.route('GET', '/api/v1/contact-requests/{requestId}/status', async (req) => {
        const { r } = partyRequest(server, req);
        return ok({ exists: r !== null, ok: true });
    });
    for (const action of ['accept', 'reject', 'cancel'])
        server.route('POST', `/api/v1/contact-requests/{requestId}/${action}`, async (req) => decide(server, req, action));

    server.route('GET', '/api/v1/blocked-users', async (req) => listBlocked(server, req));
    server.route('PUT', '/api/v1/blocked-users/{userId}', async (req) => blockUser(server, req, true));
    server.route('DELETE', '/api/v1/blocked-users/{userId}', async (req) => blockUser(server, req, false));
};
