'use strict';
// Shared setup of the chat, history and service-chat route tests: two users with a consent,
// published chat key bundles and posted messages.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

function b64(n) {
    return crypto.randomBytes(n).toString('base64');
}

// Makes a and b contacts through an accepted request; returns the consent id.
async function befriend(a, b) {
    const requestId = crypto.randomUUID();
    const sent = await a.call('PUT', `/api/v1/contact-requests/${requestId}`, { userId: b.id });
    assert.equal(sent.body.ok, true, sent.text);
    const accepted = await b.call('POST', `/api/v1/contact-requests/${requestId}/accept`);
    assert.equal(accepted.body.ok, true, accepted.text);
    return accepted.body.request.consentId;
}

function bundle(fields = {}) {
    return { registrationId: 77, identityKey: b64(33), preKey: b64(33), signedPreKey: b64(33),
        signedPreKeySignature: b64(64), kyberPreKey: b64(1569), kyberPreKeySignature: b64(64), ...fields };
}

async function publish(u, peer, consentId, keys = bundle()) {
    const r = await u.call('PUT', `/api/v1/chats/${peer.id}/keys`, { consentId, keys });
    assert.equal(r.body.ok, true, r.text);
    return keys;
}

// Contacts with both bundles published, ready to message.
async function chatting(a, b) {
    const consentId = await befriend(a, b);
    await publish(a, b, consentId);
    await publish(b, a, consentId);
    return consentId;
}

function message(consentId, fields = {}) {
    return { messageId: crypto.randomUUID(), messageType: 2, ciphertext: b64(48), consentId, ...fields };
}

async function post(from, to, consentId, fields = {}) {
    const r = await from.call('POST', `/api/v1/chats/${to.id}/messages`, message(consentId, fields));
    assert.equal(r.body.ok, true, r.text);
    return r.body.message;
}

function flagsOf(body) {
    return Object.entries(body.errors || {}).filter(([, v]) => v === true).map(([k]) => k);
}

module.exports = { b64, befriend, bundle, publish, chatting, message, post, flagsOf };
