'use strict';
// The media-unit operations under /api/v1/calls/sfu. Until a test registers a stand-in unit
// (POST /__control/calls/sfu), every well-formed request is answered "not available" in each
// operation's own way. With one, a joined device prepares its media session under its nonce,
// hands in its sealed sender keys for the current epoch, collects the keys sealed for it, and
// confirms it is ready; each answer carries a ticket the unit can check (group_store.checkTicket).
const store = require('../lib/account_store');
const calls = require('../lib/call_store');
const groups = require('../lib/group_store');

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
    const answer = (fields) => ({ status: 200, body: { conflict: false, unavailable: false, ok: false, ...fields } });
    const noSession = answer({ unavailable: true });
    const support = () => {
        const area = calls.area(server);
        area.sfuSupport = area.sfuSupport || {};
        return area.sfuSupport;
    };

    // This device's group call and member entry, or null when it is not joined there.
    const joinedHere = (req, account, device) => {
        const group = calls.area(server).groups[uuidParam(req, 'groupId')];
        const me = group && !group.ended && groups.memberOf(group, account.id);
        return me && me.status === 'joined' && me.deviceId === device.id ? { group, me } : null;
    };
    // The keys sealed for this account in the current epoch, from devices still joined.
    const keysFor = (group, accountId) => {
        const epochKeys = (group.sfuKeys && group.sfuKeys.epoch === group.mediaEpoch) ? group.sfuKeys.bySender : {};
        return Object.entries(epochKeys)
            .filter(([senderId]) => groups.memberOf(group, senderId)?.status === 'joined')
            .flatMap(([senderId, byPeer]) => (byPeer[accountId]
                ? [{ messageId: byPeer[accountId].messageId, senderId, ciphertext: byPeer[accountId].ciphertext }]
                : []));
    };
    const session = (group, me) => answer({
        ok: true,
        session: {
            url: groups.unit(server).url, token: groups.ticket(server, group, me),
            room: `vesk-${group.groupId}`, epoch: group.mediaEpoch, keys: keysFor(group, me.accountId),
            // Every joined device has its keys in place for this epoch.
            ready: group.members.filter((m) => m.status === 'joined')
                .every((m) => m.readyEpoch === group.mediaEpoch),
        },
    });

    server.route('POST', '/api/v1/calls/sfu/capabilities', async (req) => {
        const { account } = who(req);
        const b = body(req);
        const peers = b.peers ?? [];
        if (typeof b.supported !== 'boolean' || !Array.isArray(peers) || peers.length > kMaxPeers
            || !peers.every(store.isUuid))
            throw calls.invalidRequest(server);
        support()[account.id] = b.supported;
        const available = Boolean(groups.unit(server)) && b.supported;
        const compatiblePeers = available ? peers.filter((p) => support()[p] === true) : [];
        return { status: 200, body: { available, compatiblePeers, ok: true } };
    });

    // A connected one-to-one call becomes a group call under its own id, hosted by the caller,
    // with both parties joined on the devices that carry the call: whichever side asks first
    // already sees the room both sides take over.
    server.route('POST', '/api/v1/calls/sfu/personal/{callId}', async (req) => {
        const { account, device } = who(req);
        const callId = uuidParam(req, 'callId');
        const b = body(req);
        if (typeof b.video !== 'boolean')
            throw calls.invalidRequest(server, ['video']);
        const call = calls.area(server).calls[callId];
        const party = call && (call.callerId === account.id || call.calleeId === account.id);
        if (!party || calls.settle(server, call).state !== 'accepted')
            return { status: 200, body: { errors: store.flags(groupFlags, ['notFound']), ok: false } };
        if (!groups.unit(server))
            return { status: 200, body: { errors: store.flags(groupFlags, []), ok: false } };
        const all = calls.area(server).groups;
        const devices = [[call.callerId, call.callerDevice], [call.calleeId, call.acceptedBy]];
        if (devices.find(([id]) => id === account.id)[1] !== device.id)
            return { status: 200, body: { errors: store.flags(groupFlags, ['answeredElsewhere']), ok: false } };
        if (!all[callId]) {
            const group = {
                groupId: callId, hostId: call.callerId, revision: 0, mediaEpoch: 0, ended: false,
                updates: [], personal: true,
                members: devices.map(([accountId]) => ({ accountId, status: 'invited', invitationRevision: 0 })),
            };
            devices.forEach(([, deviceId], i) => groups.join(group, group.members[i], deviceId));
            all[callId] = group;
        }
        const group = all[callId];
        const me = groups.memberOf(group, account.id);
        if (group.ended || me.status === 'left')
            return { status: 200, body: { errors: store.flags(groupFlags, ['notFound']), ok: false } };
        return { status: 200, body: { call: groups.view(group, account.id), ok: true } };
    });

    server.route('POST', '/api/v1/calls/sfu/{groupId}/prepare', async (req) => {
        const { account, device } = who(req);
        uuidParam(req, 'groupId');
        const nonce = body(req).nonce;
        if (!store.isUuid(nonce))
            throw calls.invalidRequest(server, ['nonce']);
        if (!groups.unit(server))
            return noSession;
        const here = joinedHere(req, account, device);
        if (!here)
            return answer({});
        // One media session per join: another nonce is another run's request.
        if (here.me.mediaNonce && here.me.mediaNonce !== nonce)
            return answer({ conflict: true });
        here.me.mediaNonce = nonce;
        return session(here.group, here.me);
    });

    server.route('POST', '/api/v1/calls/sfu/{groupId}/keys', async (req) => {
        const { account, device } = who(req);
        uuidParam(req, 'groupId');
        const b = body(req);
        const envelopes = b.envelopes ?? [];
        const valid = Number.isSafeInteger(b.epoch) && b.epoch >= 0 && Array.isArray(envelopes)
            && envelopes.length <= kMaxPeers
            && envelopes.every((e) => store.isObject(e) && store.isUuid(e.messageId)
                && store.isUuid(e.peerId) && calls.sealed(e.ciphertext));
        if (!valid)
            throw calls.invalidRequest(server);
        if (!groups.unit(server))
            return noSession;
        const here = joinedHere(req, account, device);
        if (!here)
            return answer({});
        const { group, me } = here;
        // Keys for another epoch, or before this device prepared, wait for the next round.
        const joinedPeers = (e) => e.peerId !== account.id && groups.memberOf(group, e.peerId)?.status === 'joined';
        if (b.epoch !== group.mediaEpoch || !me.mediaNonce || !envelopes.every(joinedPeers))
            return answer({ conflict: true });
        if (!group.sfuKeys || group.sfuKeys.epoch !== group.mediaEpoch)
            group.sfuKeys = { epoch: group.mediaEpoch, bySender: {} };
        const mine = group.sfuKeys.bySender[account.id] || {};
        for (const e of envelopes)
            mine[e.peerId] = { messageId: e.messageId, ciphertext: e.ciphertext };
        group.sfuKeys.bySender[account.id] = mine;
        return session(group, me);
    });

    server.route('POST', '/api/v1/calls/sfu/{groupId}/ready', async (req) => {
        const { account, device } = who(req);
        uuidParam(req, 'groupId');
        const b = body(req);
        if (!Number.isSafeInteger(b.epoch) || b.epoch < 0)
            throw calls.invalidRequest(server, ['epoch']);
        if (!groups.unit(server))
            return noSession;
        const here = joinedHere(req, account, device);
        if (!here)
            return answer({});
        if (b.epoch !== here.group.mediaEpoch || !here.me.mediaNonce)
            return answer({ conflict: true });
        here.me.readyEpoch = b.epoch;
        return session(here.group, here.me);
    });

    // Test control: { url } of the stand-in media unit ("ws:" or "wss:"), or null for none.
    server.control('POST', '/calls/sfu', async (req) => {
        const b = req.body;
        if (b !== null && !(store.isObject(b) && typeof b.url === 'string' && /^wss?:\/\/\S+$/.test(b.url)))
            throw server.error(400, 'badControl', { message: 'give url, or null' });
        groups.registerUnit(server, b === null ? null : b.url);
        return { status: 200, body: { ok: true } };
    });

    // Test control for the stand-in unit: { token } of a device whose socket went and did not
    // come back -> { left } (false when the ticket no longer holds: the device rejoined or left).
    server.control('POST', '/calls/sfu/gone', async (req) => {
        const b = req.body;
        if (!store.isObject(b) || typeof b.token !== 'string' || b.token.length > 4096)
            throw server.error(400, 'badControl', { message: 'give token' });
        return { status: 200, body: { ok: true, left: groups.gone(server, b.token) } };
    });

    // Test control for the stand-in unit: { token } -> { holder } while the ticket holds (room,
    // groupId, accountId, deviceId, nonce, expiresAt), else { holder: null }.
    server.control('POST', '/calls/sfu/ticket', async (req) => {
        const b = req.body;
        if (!store.isObject(b) || typeof b.token !== 'string' || b.token.length > 4096)
            throw server.error(400, 'badControl', { message: 'give token' });
        return { status: 200, body: { ok: true, holder: groups.checkTicket(server, b.token) } };
    });
}

module.exports = register;
