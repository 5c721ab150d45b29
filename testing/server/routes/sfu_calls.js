'use strict';
// The media-unit operations under /api/v1/calls/sfu. This stand-in has no media unit yet: every
// well-formed request is answered "not available" in each operation's own way, after the same
// checks of the body and the caller that a server with a unit would make.
const store = require('../lib/account_store');
const calls = require('../lib/call_store');

const kMaxPeers = calls.kMaxGroupSize - 1;
const groupFlags = ['notFound', 'busy', 'mutualContactsRequired', 'conflict', 'answeredElsewhere',
    'full', 'updateRequired'];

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
    const noSession = { status: 200, body: { conflict: false, unavailable: true, ok: false } };

    server.route('POST', '/api/v1/calls/sfu/capabilities', async (req) => {
        who(req);
        const b = body(req);
        const peers = b.peers ?? [];
        if (typeof b.supported !== 'boolean' || !Array.isArray(peers) || peers.length > kMaxPeers
            || !peers.every(store.isUuid))
            throw calls.invalidRequest(server);
        return { status: 200, body: { available: false, compatiblePeers: [], ok: true } };
    });

    server.route('POST', '/api/v1/calls/sfu/personal/{callId}', async (req) => {
        const { account } = who(req);
        const callId = uuidParam(req, 'callId');
        const b = body(req);
        if (typeof b.video !== 'boolean')
            throw calls.invalidRequest(server, ['video']);
        const call = calls.area(server).calls[callId];
        const party = call && (call.callerId === account.id || call.calleeId === account.id);
        if (!party || calls.settle(server, call).state !== 'accepted')
            return { status: 200, body: { errors: store.flags(groupFlags, ['notFound']), ok: false } };
        // A connected call, but no unit to move it to: no room.
        return { status: 200, body: { errors: store.flags(groupFlags, []), ok: false } };
    });

    server.route('POST', '/api/v1/calls/sfu/{groupId}/prepare', async (req) => {
        who(req);
        uuidParam(req, 'groupId');
        if (!store.isUuid(body(req).nonce))
            throw calls.invalidRequest(server, ['nonce']);
        return noSession;
    });

    server.route('POST', '/api/v1/calls/sfu/{groupId}/keys', async (req) => {
        who(req);
        uuidParam(req, 'groupId');
        const b = body(req);
        const envelopes = b.envelopes ?? [];
        const valid = Number.isSafeInteger(b.epoch) && b.epoch >= 0 && Array.isArray(envelopes)
            && envelopes.length <= kMaxPeers
            && envelopes.every((e) => store.isObject(e) && store.isUuid(e.messageId)
                && store.isUuid(e.peerId) && calls.sealed(e.ciphertext));
        if (!valid)
            throw calls.invalidRequest(server);
        return noSession;
    });

    server.route('POST', '/api/v1/calls/sfu/{groupId}/ready', async (req) => {
        who(req);
        uuidParam(req, 'groupId');
        const b = body(req);
        if (!Number.isSafeInteger(b.epoch) || b.epoch < 0)
            throw calls.invalidRequest(server, ['epoch']);
        return noSession;
    });
}

module.exports = register;
