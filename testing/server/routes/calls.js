'use strict';
// One-to-one calls under /api/v1/calls: placing, the pending incoming call, accepting (the first
// answer wins), in-call frames relayed to the other party in the order they came, ending, the
// call's relay servers, pairwise call keys and the call history. Also the control route through
// which a test tells the server which TURN relay it runs.
const store = require('../lib/account_store');
const calls = require('../lib/call_store');

const kHistoryPage = 20;
const kMaxTtlSeconds = 24 * 3600;

const startFlags = ['mutualContactsRequired', 'busy', 'callConflict'];
const acceptFlags = ['notFound', 'answeredElsewhere'];
const frameFlags = ['notFound'];
const iceFlags = ['mutualContactsRequired', 'busy', 'notFound'];
const keyFlags = ['invalidKey', 'mutualContactsRequired', 'keyUnavailable'];

function refused(names, flag, extra = {}) {
    return { status: 200, body: { ...extra, errors: store.flags(names, [flag]), ok: false } };
}

function ok(body = {}) {
    return { status: 200, body: { ...body, ok: true } };
}

function mutual(server, a, b) {
    return a !== b && store.canMessage(server, a, b);
}

function register(server) {
    store.install(server);
    const who = (req) => store.who(server, req);
    const body = (req) => {
        const b = store.jsonBody(req);
        if (!b)
            throw calls.invalidRequest(server);
        return b;
    };
    const uuidParam = (req, name) => {
        if (!store.isUuid(req.params[name]))
            throw calls.invalidRequest(server, [name]);
        return req.params[name];
    };
    const callOf = (id) => {
        const call = calls.area(server).calls[id];
        return call ? calls.settle(server, call) : null;
    };

    server.route('POST', '/api/v1/calls', async (req) => {
        const { account, device } = who(req);
        const b = body(req);
        const bad = ['callId', 'peerId'].filter((k) => !store.isUuid(b[k]));
        if (!calls.sealed(b.offer))
            bad.push('offer');
        if (bad.length)
            throw calls.invalidRequest(server, bad);
        const existing = calls.area(server).calls[b.callId];
        if (existing) {
            // The same start again (a retry after a lost answer) is confirmed while it rings.
            const same = existing.callerId === account.id && existing.calleeId === b.peerId
                && existing.offer === b.offer && callOf(b.callId).state === 'ringing';
            return same ? ok() : refused(startFlags, 'callConflict');
        }
        if (!mutual(server, account.id, b.peerId))
            return refused(startFlags, 'mutualContactsRequired');
        if (calls.isBusy(server, b.peerId) || calls.isBusy(server, account.id))
            return refused(startFlags, 'busy');
        calls.area(server).calls[b.callId] = {
            id: b.callId, callerId: account.id, callerDevice: device.id, calleeId: b.peerId,
            offer: b.offer, answer: null,
            state: 'ringing', createdAt: new Date().toISOString(), acceptedAt: null, endedAt: null,
            reason: null,
        };
        store.event(server, b.peerId, 'call.incoming', { callId: b.callId, peerId: account.id });
        return ok();
    });

    server.route('GET', '/api/v1/calls/incoming', async (req) => {
        const { account } = who(req);
        const ringing = calls.activeCalls(server)
            .filter((c) => c.state === 'ringing' && c.calleeId === account.id)
            .sort((a, b) => a.createdAt.localeCompare(b.createdAt));
        const call = ringing[0];
        return ok({ call: call ? { callId: call.id, peerId: call.callerId, offer: call.offer,
            createdAt: call.createdAt } : null });
    });

    server.route('POST', '/api/v1/calls/{callId}/accept', async (req) => {
        const { account, device } = who(req);
        const callId = uuidParam(req, 'callId');
        const b = body(req);
        if (!calls.sealed(b.answer))
            throw calls.invalidRequest(server, ['answer']);
        const call = callOf(callId);
        if (!call || call.calleeId !== account.id || call.state === 'ended')
            return refused(acceptFlags, 'notFound');
        if (call.state === 'accepted') {
            // The first answer wins; the same device repeating it is confirmed.
            return call.acceptedBy === device.id && call.answer === b.answer ? ok()
                : refused(acceptFlags, 'answeredElsewhere');
        }
        call.state = 'accepted';
        call.answer = b.answer;
        call.acceptedBy = device.id;
        call.acceptedAt = new Date().toISOString();
        store.event(server, call.callerId, 'call.accepted', { callId, answer: b.answer });
        return ok();
    });

    server.route('POST', '/api/v1/calls/{callId}/frames', async (req) => {
        const { account } = who(req);
        const callId = uuidParam(req, 'callId');
        const b = body(req);
        if (!calls.sealed(b.data))
            throw calls.invalidRequest(server, ['data']);
        const call = callOf(callId);
        if (!call || call.state !== 'accepted'
            || (call.callerId !== account.id && call.calleeId !== account.id))
            return refused(frameFlags, 'notFound');
        const peer = call.callerId === account.id ? call.calleeId : call.callerId;
        store.event(server, peer, 'call.frame', { callId, data: b.data });
        return ok();
    });

    server.route('POST', '/api/v1/calls/{callId}/end', async (req) => {
        const { account } = who(req);
        const callId = uuidParam(req, 'callId');
        const b = body(req);
        if (typeof b.reason !== 'string' || b.reason === '' || b.reason.length > calls.kMaxReason)
            throw calls.invalidRequest(server, ['reason']);
        const call = callOf(callId);
        if (!call || (call.callerId !== account.id && call.calleeId !== account.id))
            return { status: 200, body: { ok: false } };
        calls.finish(server, call, b.reason); // ending an ended call again changes nothing
        return ok();
    });

    server.route('POST', '/api/v1/calls/{callId}/ice-servers', async (req) => {
        const { account } = who(req);
        const callId = uuidParam(req, 'callId');
        const b = body(req);
        if (b.peerId !== undefined) {
            // The caller asks before it places the call.
            if (!store.isUuid(b.peerId))
                throw calls.invalidRequest(server, ['peerId']);
            if (!mutual(server, account.id, b.peerId))
                return refused(iceFlags, 'mutualContactsRequired');
            if (calls.isBusy(server, b.peerId, callId))
                return refused(iceFlags, 'busy');
        } else {
            const call = callOf(callId);
            if (!call || call.state === 'ended'
                || (call.callerId !== account.id && call.calleeId !== account.id))
                return refused(iceFlags, 'notFound');
        }
        return ok({ iceServers: calls.iceServers(server, account.id) });
    });

    server.route('PUT', '/api/v1/calls/keys/{peerId}', async (req) => {
        const { account } = who(req);
        const peerId = uuidParam(req, 'peerId');
        const b = body(req);
        if (!calls.sealed(b.certificate, 16 * 1024))
            return refused(keyFlags, 'invalidKey');
        if (!mutual(server, account.id, peerId))
            return refused(keyFlags, 'mutualContactsRequired');
        calls.area(server).keys[`${account.id}|${peerId}`] = b.certificate;
        return ok({ certificate: b.certificate });
    });

    server.route('GET', '/api/v1/calls/keys/{peerId}', async (req) => {
        const { account } = who(req);
        const peerId = uuidParam(req, 'peerId');
        if (!mutual(server, account.id, peerId))
            return refused(keyFlags, 'mutualContactsRequired');
        const certificate = calls.area(server).keys[`${peerId}|${account.id}`];
        return certificate ? ok({ certificate }) : refused(keyFlags, 'keyUnavailable');
    });

    // The history is PIN-gated like the other stored conversation data.
    const historyOwner = (req) => {
        const { account } = who(req);
        if (!store.pinAllows(server, req, account.id, 'callHistory'))
            throw server.error(403, 'pinRequired');
        return account;
    };
    const entriesOf = (accountId) => calls.area(server).history[accountId] || [];

    server.route('GET', '/api/v1/calls/history', async (req) => {
        const account = historyOwner(req);
        const byPeer = new Map();
        for (const e of entriesOf(account.id))
            byPeer.set(e.peerId, [...(byPeer.get(e.peerId) || []), e]);
        const chats = [...byPeer].map(([peerId, entries]) => {
            const unread = entries.filter((e) => !e.read);
            return { peerId, unreadCount: unread.length,
                latestUnreadId: unread.length ? unread[unread.length - 1].id : 0,
                lastCall: entries[entries.length - 1] };
        }).sort((x, y) => y.lastCall.id - x.lastCall.id);
        return ok({ chats });
    });

    server.route('GET', '/api/v1/calls/history/{peerId}', async (req) => {
        const account = historyOwner(req);
        const peerId = uuidParam(req, 'peerId');
        const before = req.query.before;
        if (typeof before !== 'string' || !/^(0|[1-9][0-9]{0,15})$/.test(before))
            throw calls.invalidRequest(server, ['before']);
        const limit = Number(before);
        const older = entriesOf(account.id)
            .filter((e) => e.peerId === peerId && (limit === 0 || e.id < limit))
            .reverse();
        const page = older.slice(0, kHistoryPage);
        const hasMore = older.length > page.length;
        return ok({ calls: page, nextCursor: hasMore ? page[page.length - 1].id : 0, hasMore });
    });

    server.route('POST', '/api/v1/calls/history/{peerId}/read', async (req) => {
        const account = historyOwner(req);
        const peerId = uuidParam(req, 'peerId');
        const b = body(req);
        if (!Number.isSafeInteger(b.throughId) || b.throughId < 1)
            throw calls.invalidRequest(server, ['throughId']);
        for (const e of entriesOf(account.id)) {
            if (e.peerId === peerId && e.id <= b.throughId)
                e.read = true;
        }
        // The account's other devices drop the chat's call count and notices.
        store.event(server, account.id, 'calls.read', { peerId, throughId: b.throughId });
        return ok();
    });

    // Test control: { urls, secret, ttlSeconds } of the relay a test runs, or null for none.
    // ttlSeconds may be negative, to hand out credentials that have already expired.
    server.control('POST', '/calls/relay', async (req) => {
        const b = req.body;
        if (b === null) {
            calls.area(server).relay = null;
            return ok();
        }
        const valid = store.isObject(b) && Array.isArray(b.urls) && b.urls.length > 0
            && b.urls.every((u) => typeof u === 'string' && /^turns?:/.test(u))
            && typeof b.secret === 'string' && b.secret !== ''
            && Number.isSafeInteger(b.ttlSeconds) && Math.abs(b.ttlSeconds) <= kMaxTtlSeconds;
        if (!valid)
            throw server.error(400, 'badControl', { message: 'give urls, secret and ttlSeconds' });
        calls.area(server).relay = { urls: b.urls, secret: b.secret, ttlSeconds: b.ttlSeconds };
        return ok();
    });
}

module.exports = register;
