'use strict';
// Group calls under /api/v1/calls/groups: creating one with sealed invitations, the waiting
// invitation, the state as each member sees it, joining (one device per account), declining,
// leaving, and roster additions at the expected revision. At most four participants; the group
// call ends when fewer than two have not left or nobody is joined any more. Every join and every
// leave of a joined device raises the media epoch.
const store = require('../lib/account_store');
const calls = require('../lib/call_store');
const { memberOf, present, view, join, leave: leaveGroup, endIfOver } = require('../lib/group_store');

const errorFlags = ['notFound', 'busy', 'mutualContactsRequired', 'conflict', 'answeredElsewhere',
    'full', 'updateRequired'];

function refused(flag) {
    return { status: 200, body: { errors: store.flags(errorFlags, [flag]), ok: false } };
}

function ok(call) {
    return { status: 200, body: call ? { call, ok: true } : { ok: true } };
}

// Sealed texts for accounts: [{ accountId, offer }], each account once.
function envelopesOk(list) {
    if (!Array.isArray(list))
        return false;
    const ids = new Set();
    for (const e of list) {
        if (!store.isObject(e) || !store.isUuid(e.accountId) || !calls.sealed(e.offer) || ids.has(e.accountId))
            return false;
        ids.add(e.accountId);
    }
    return true;
}

function register(server) {
    store.install(server);
    const who = (req) => store.who(server, req);
    const groups = () => calls.area(server).groups;
    const groupParam = (req) => {
        if (!store.isUuid(req.params.groupId))
            throw calls.invalidRequest(server, ['groupId']);
        const group = groups()[req.params.groupId];
        return group && !group.ended ? group : null;
    };

    server.route('POST', '/api/v1/calls/groups', async (req) => {
        const { account, device } = who(req);
        const b = store.jsonBody(req);
        if (!b || !store.isUuid(b.groupId) || !envelopesOk(b.invitations ?? [])
            || (b.invitations ?? []).some((i) => i.accountId === account.id))
            throw calls.invalidRequest(server);
        const invitations = b.invitations ?? [];
        if (groups()[b.groupId])
            return refused('conflict');
        if (invitations.length === 0)
            throw calls.invalidRequest(server, ['invitations']);
        if (invitations.length + 1 > calls.kMaxGroupSize)
            return refused('full');
        if (invitations.some((i) => !store.canMessage(server, account.id, i.accountId)))
            return refused('mutualContactsRequired');
        if (calls.isBusy(server, account.id) || invitations.some((i) => calls.isBusy(server, i.accountId)))
            return refused('busy');
        const group = {
            groupId: b.groupId, hostId: account.id, revision: 0, mediaEpoch: 0, ended: false,
            updates: [],
            members: [
                { accountId: account.id, status: 'joined', deviceId: device.id, invitationRevision: 0 },
                ...invitations.map((i) => ({ accountId: i.accountId, status: 'invited',
                    invitation: i.offer, invitationRevision: 0, inviterId: account.id })),
            ],
        };
        groups()[b.groupId] = group;
        for (const i of invitations)
            store.event(server, i.accountId, 'call.group.incoming', { groupId: b.groupId });
        return ok(view(group, account.id));
    });

    server.route('GET', '/api/v1/calls/groups/incoming', async (req) => {
        const { account } = who(req);
        const waiting = Object.values(groups()).find((g) => !g.ended
            && memberOf(g, account.id)?.status === 'invited');
        return ok(waiting ? view(waiting, account.id) : null);
    });

    server.route('GET', '/api/v1/calls/groups/{groupId}', async (req) => {
        const { account } = who(req);
        const group = groupParam(req);
        if (!group || !memberOf(group, account.id))
            return refused('notFound');
        return ok(view(group, account.id));
    });

    server.route('POST', '/api/v1/calls/groups/{groupId}/join', async (req) => {
        const { account, device } = who(req);
        const group = groupParam(req);
        const me = group && memberOf(group, account.id);
        if (!me || me.status === 'left')
            return refused('notFound');
        if (me.status === 'joined')
            return me.deviceId === device.id ? ok(view(group, account.id)) : refused('answeredElsewhere');
        if (calls.isBusy(server, account.id))
            return refused('busy');
        join(group, me, device.id);
        return ok(view(group, account.id));
    });

    const leave = (status) => async (req) => {
        const { account } = who(req);
        const group = groupParam(req);
        const me = group && memberOf(group, account.id);
        if (!me || !status.includes(me.status))
            return refused('notFound');
        leaveGroup(group, me);
        endIfOver(server, group);
        return ok(null);
    };
    server.route('POST', '/api/v1/calls/groups/{groupId}/decline', leave(['invited']));
    server.route('POST', '/api/v1/calls/groups/{groupId}/leave', leave(['invited', 'joined']));

    server.route('POST', '/api/v1/calls/groups/{groupId}/invite', async (req) => {
        const { account } = who(req);
        const b = store.jsonBody(req);
        if (!b || !store.isUuid(b.updateId) || !Number.isSafeInteger(b.expectedRevision)
            || b.expectedRevision < 0 || !store.isUuid(b.peerId) || !envelopesOk(b.envelopes ?? []))
            throw calls.invalidRequest(server);
        const group = groupParam(req);
        if (!group || memberOf(group, account.id)?.status !== 'joined')
            return refused('notFound');
        const existing = memberOf(group, b.peerId);
        if (b.expectedRevision !== group.revision || (existing && existing.status !== 'left')
            || group.updates.some((u) => u.updateId === b.updateId))
            return refused('conflict');
        if (present(group).length >= calls.kMaxGroupSize)
            return refused('full');
        if (!store.canMessage(server, account.id, b.peerId))
            return refused('mutualContactsRequired');
        if (calls.isBusy(server, b.peerId))
            return refused('busy');
        // One sealed addition for every participant still present but the inviter, and the
        // added one's last.
        const envelopes = b.envelopes ?? [];
        const want = present(group).map((m) => m.accountId).filter((id) => id !== account.id);
        const last = envelopes[envelopes.length - 1];
        const others = envelopes.slice(0, -1).map((e) => e.accountId);
        if (!last || last.accountId !== b.peerId || others.length !== want.length
            || !want.every((id) => others.includes(id)))
            return refused('conflict');
        group.revision += 1;
        const offers = Object.fromEntries(envelopes.map((e) => [e.accountId, e.offer]));
        group.updates.push({ updateId: b.updateId, revision: group.revision, inviterId: account.id,
            peerId: b.peerId, offers });
        const member = { accountId: b.peerId, status: 'invited', invitation: last.offer,
            invitationRevision: group.revision, invitationId: b.updateId, inviterId: account.id };
        if (existing)
            Object.assign(existing, member, { deviceId: undefined, mediaNonce: undefined,
                readyEpoch: undefined });
        else
            group.members.push(member);
        store.event(server, b.peerId, 'call.group.incoming', { groupId: group.groupId });
        return ok(view(group, account.id));
    });
}

module.exports = register;
