'use strict';
// Group calls as the group and media-unit routes share them: the state one member sees, joining
// and leaving (each moves the media epoch on, so every device re-keys for the new device set),
// the media unit a test registers, and the tickets that let a device into the unit's room.
const crypto = require('node:crypto');
const store = require('./account_store');
const calls = require('./call_store');

const kTicketMs = 60 * 60 * 1000;

function memberOf(group, accountId) {
    return group.members.find((m) => m.accountId === accountId) || null;
}

function present(group) {
    return group.members.filter((m) => m.status !== 'left');
}

// The state as one member sees it: its own invitation and the roster additions after it.
function view(group, accountId) {
    const me = memberOf(group, accountId);
    const state = {
        groupId: group.groupId,
        hostId: group.hostId,
        invitation: me && me.invitation ? me.invitation : null,
        members: group.members.map((m) => {
            const out = { accountId: m.accountId, status: m.status };
            if (m.status === 'joined' && m.deviceId)
                out.deviceId = m.deviceId;
            if (m.status === 'joined' && m.mediaNonce)
                out.mediaNonce = m.mediaNonce;
            return out;
        }),
        links: [],
        revision: group.revision,
    };
    if (me && me.inviterId)
        state.inviterId = me.inviterId;
    if (me && me.invitationId)
        state.invitationId = me.invitationId;
    state.invitationRevision = me ? me.invitationRevision : 0;
    state.updates = group.updates
        .filter((u) => u.revision > state.invitationRevision)
        .map((u) => ({ updateId: u.updateId, revision: u.revision, inviterId: u.inviterId,
            peerId: u.peerId, offer: u.offers[accountId] ?? null }));
    state.mediaEpoch = group.mediaEpoch;
    return state;
}

// A device joins: a new device set, so a new epoch; its media session starts afresh.
function join(group, member, deviceId) {
    Object.assign(member, { status: 'joined', deviceId, mediaNonce: undefined, readyEpoch: undefined });
    group.mediaEpoch += 1;
}

function leave(group, member) {
    const wasJoined = member.status === 'joined';
    Object.assign(member, { status: 'left', mediaNonce: undefined, readyEpoch: undefined });
    if (wasJoined)
        group.mediaEpoch += 1;
}

// The call ends when fewer than two have not left or nobody is joined any more.
function endIfOver(server, group) {
    const joined = group.members.filter((m) => m.status === 'joined');
    if (present(group).length >= 2 && joined.length > 0)
        return;
    group.ended = true;
    for (const m of group.members)
        store.event(server, m.accountId, 'call.group.ended', { groupId: group.groupId });
}

// The unit saw the ticket's device go without a leave and not come back: its program died. The
// member leaves as if it had said so, and a one-to-one call that moved into this room ends for
// it too, so that neither keeps it busy. Nothing happens once the device joined anew.
function gone(server, token) {
    const holder = checkTicket(server, token);
    if (!holder)
        return false;
    const group = calls.area(server).groups[holder.groupId];
    const member = memberOf(group, holder.accountId);
    leave(group, member);
    const call = group.personal ? calls.area(server).calls[group.groupId] : null;
    if (call && (call.state === 'ringing' || call.state === 'accepted')
        && (call.callerId === member.accountId || call.calleeId === member.accountId))
        calls.finish(server, call, 'failed');
    endIfOver(server, group);
    return true;
}

// The unit a test registered ({ url, secret }), or null: without one nothing moves onto it.
function unit(server) {
    return calls.area(server).sfuUnit || null;
}

function registerUnit(server, url) {
    calls.area(server).sfuUnit = url === null ? null : { url, secret: crypto.randomBytes(32) };
}

function mac(secret, payload) {
    return crypto.createHmac('sha256', secret).update(payload).digest('base64url');
}

// "<payload>.<mac>": the unit checks it with checkTicket and learns who may enter which room.
function ticket(server, group, member) {
    const u = unit(server);
    const payload = Buffer.from(JSON.stringify({
        room: `vesk-${group.groupId}`, groupId: group.groupId, accountId: member.accountId,
        deviceId: member.deviceId, nonce: member.mediaNonce, expiresAt: Date.now() + kTicketMs,
    })).toString('base64url');
    return `${payload}.${mac(u.secret, payload)}`;
}

// The ticket's holder while it is genuine, unexpired, and its device still in the call with the
// same media session; null otherwise.
function checkTicket(server, token) {
    const u = unit(server);
    if (!u || typeof token !== 'string')
        return null;
    const [payload, given, extra] = token.split('.');
    if (!payload || !given || extra !== undefined)
        return null;
    const want = Buffer.from(mac(u.secret, payload));
    if (want.length !== given.length || !crypto.timingSafeEqual(want, Buffer.from(given)))
        return null;
    let holder;
    try {
        holder = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
    } catch {
        return null;
    }
    const group = calls.area(server).groups[holder.groupId];
    const member = group && !group.ended && memberOf(group, holder.accountId);
    if (!member || member.status !== 'joined' || member.deviceId !== holder.deviceId
        || member.mediaNonce !== holder.nonce || holder.expiresAt < Date.now())
        return null;
    return holder;
}

module.exports = {
    memberOf, present, view, join, leave, endIfOver, gone, unit, registerUnit, ticket, checkTicket,
};
