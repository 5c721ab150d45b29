'use strict';
// Shared setup of the account-side route tests: registered users and authorised calls against
// an in-process stand-in.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');

function newSecret() {
    return crypto.randomBytes(32).toString('base64');
}

function bearer(secret) {
    return { authorization: `Bearer ${secret}` };
}

// Registers a user and returns { id, nickname, secret, headers, call(method, path, json) }.
async function signUp(s, nickname, extra = {}) {
    const id = crypto.randomUUID();
    const secret = newSecret();
    const a = await s.request('POST', '/api/v1/users', {
        json: { accountId: id, nickname, deviceSecret: secret, deviceName: 'Mac', platform: 'macos', ...extra },
    });
    assert.equal(a.status, 200);
    assert.equal(a.body.ok, true, `registration of ${nickname}: ${a.text}`);
    return user(s, { id, nickname, secret });
}

function user(s, { id, nickname, secret }) {
    const headers = bearer(secret);
    const call = (method, path, json, more = {}) => s.request(method, path,
        { headers: { ...headers, ...more }, ...(json === undefined ? {} : { json }) });
    return { id, nickname, secret, headers, call };
}

// Frames pushed to accounts, recorded by wrapping the server's event hub.
function recordEvents(server) {
    const frames = [];
    const send = server.events.send.bind(server.events);
    server.events.send = (accountId, frame) => {
        frames.push({ accountId, frame });
        return send(accountId, frame);
    };
    return frames;
}

module.exports = { newSecret, bearer, signUp, user, recordEvents };
