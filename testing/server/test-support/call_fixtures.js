'use strict';
// Shared setup of the call route tests: mutual contacts, and the names of the set flags.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

// A contact request from a to b, accepted by b: both may then call each other.
async function befriend(a, b) {
    const id = crypto.randomUUID();
    const sent = await a.call('PUT', `/api/v1/contact-requests/${id}`, { userId: b.id });
    assert.equal(sent.body.ok, true, sent.text);
    const accepted = await b.call('POST', `/api/v1/contact-requests/${id}/accept`);
    assert.equal(accepted.body.ok, true, accepted.text);
}

// The true flags of an answer's errors record, in its order; the answer must be a refusal.
function flagsOf(body) {
    assert.equal(body.ok, false, JSON.stringify(body));
    return Object.entries(body.errors || {}).filter(([, v]) => v === true).map(([k]) => k);
}

module.exports = { befriend, flagsOf };
