'use strict';
// In-memory state of the calls area of the stand-in: one-to-one calls, call history, pairwise
// call keys, group calls, and the TURN relay the server hands credentials out for. The route
// modules calls.js, group_calls.js and sfu_calls.js share it; a control reset empties it.
const crypto = require('node:crypto');
const store = require('./account_store');

const kStateKey = 'callArea';
const kRingMs = 60 * 1000; // a call nobody answers is missed after this
const kMaxSealed = 256 * 1024; // offers, answers, frames, certificates, invitations
const kMaxReason = 64;
const kMaxGroupSize = 4;

function freshState() {
    return {
        calls: {}, // callId -> { id, callerId, callerDevice, calleeId, acceptedBy, offer, answer, state, createdAt, acceptedAt, endedAt, reason }
        history: {}, // accountId -> [entry], oldest first
        nextHistoryId: {}, // accountId -> the next entry id
        keys: {}, // "owner|peer" -> certificate
        groups: {}, // groupId -> group
        relay: null, // { urls, secret, ttlSeconds } once a test announced one
    };
}

function area(server) {
    if (!server.state[kStateKey])
        server.state[kStateKey] = freshState();
    return server.state[kStateKey];
}

// A sealed text as the records carry it: a non-empty string of bounded size.
function sealed(value, max = kMaxSealed) {
    return typeof value === 'string' && value.length > 0 && value.length <= max;
}

function invalidRequest(server, fields) {
    return server.error(400, 'invalidRequest', fields ? { fields } : {});
}

function nowMs() {
    return Date.now();
}

// A call that rang too long ends as missed when it is next looked at.
function settle(server, call) {
    if (call.state === 'ringing' && nowMs() - Date.parse(call.createdAt) > kRingMs)
        finish(server, call, 'timeout');
    return call;
}

function activeCalls(server) {
    return Object.values(area(server).calls).map((c) => settle(server, c))
        .filter((c) => c.state === 'ringing' || c.state === 'accepted');
}

function joinedGroups(server, accountId) {
    return Object.values(area(server).groups).filter((g) => !g.ended
        && g.members.some((m) => m.accountId === accountId && m.status === 'joined'));
}

// In a one-to-one call that rings or runs, or joined to a running group call.
function isBusy(server, accountId, exceptCallId = null) {
    return activeCalls(server).some((c) => c.id !== exceptCallId
        && (c.callerId === accountId || c.calleeId === accountId))
        || joinedGroups(server, accountId).length > 0;
}

function resultOf(call, reason) {
    if (call.state === 'accepted')
        return reason === 'failed' ? 'interrupted' : 'completed';
    switch (reason) {
    case 'declined': return 'declined';
    case 'busy': return 'busy';
    case 'failed': return 'failed';
    default: return 'missed';
    }
}

function addHistory(server, accountId, entry) {
    const a = area(server);
    const id = a.nextHistoryId[accountId] || 1;
    a.nextHistoryId[accountId] = id + 1;
    if (!a.history[accountId])
        a.history[accountId] = [];
    const added = { id, ...entry };
    a.history[accountId].push(added);
    return added;
}

// Ends the call once: both parties get a history entry, the event "call.ended" and a history
// event ("calls.missed" for the callee of a call nobody took up, "calls.history" otherwise).
function finish(server, call, reason) {
    if (call.state === 'ended')
        return;
    const result = resultOf(call, reason);
    const accepted = call.state === 'accepted';
    call.state = 'ended';
    call.reason = reason;
    call.endedAt = new Date().toISOString();
    const common = { callId: call.id, startedAt: call.createdAt, acceptedAt: call.acceptedAt || null,
        endedAt: call.endedAt, result };
    addHistory(server, call.callerId, { ...common, peerId: call.calleeId, outgoing: true, read: true });
    const entry = addHistory(server, call.calleeId,
        { ...common, peerId: call.callerId, outgoing: false, read: accepted });
    for (const accountId of [call.callerId, call.calleeId])
        store.event(server, accountId, 'call.ended', { callId: call.id, reason });
    // Each party's chat lists and open chat learn of the new entry; the callee of a call it never
    // took up is told of the missed call instead.
    store.event(server, call.callerId, 'calls.history', { peerId: call.calleeId });
    if (result === 'missed')
        store.event(server, call.calleeId, 'calls.missed', { peerId: call.callerId, callHistoryId: entry.id });
    else
        store.event(server, call.calleeId, 'calls.history', { peerId: call.callerId });
}

// TURN REST credentials: "<expiry unix seconds>:<account id>" and Base64 of its HMAC-SHA1 under
// the secret the relay was started with.
function iceServers(server, accountId) {
    const relay = area(server).relay;
    if (!relay)
        return [];
    const expiry = Math.floor(nowMs() / 1000) + relay.ttlSeconds;
    const username = `${expiry}:${accountId}`;
    const credential = crypto.createHmac('sha1', relay.secret).update(username).digest('base64');
    return [{ urls: [...relay.urls], username, credential }];
}

module.exports = {
    area, sealed, invalidRequest, settle, activeCalls, isBusy, finish, iceServers,
    kMaxSealed, kMaxReason, kMaxGroupSize, kRingMs,
};
