'use strict';
// The push registration route.
const test = require('node:test');
const assert = require('node:assert/strict');
const { inProcess } = require('../test-support/helpers');
const { signUp } = require('../test-support/account_fixtures');
const store = require('../lib/account_store');

let s;
test.before(async () => {
    s = await inProcess();
});
test.after(() => s.stop());

test('a push registration is kept per device; one it cannot use is answered with ok false', async () => {
    const alice = await signUp(s, 'alice');
    const good = { token: 'tok', platform: 'apns', supportsBackgroundCalls: false, messages: true, supportsServiceChat: true };
    assert.deepEqual((await alice.call('PUT', '/api/v1/notifications/push', good)).body, { ok: true });
    const [device] = store.devices(s.server, alice.id);
    assert.deepEqual(store.area(s.server).push[device.id].messages, true);
    for (const bad of [{ ...good, token: '' }, { ...good, platform: undefined }, { ...good, requests: 'yes' }])
        assert.deepEqual((await alice.call('PUT', '/api/v1/notifications/push', bad)).body, { ok: false });
    const anonymous = await s.request('PUT', '/api/v1/notifications/push', { json: good });
    assert.equal(anonymous.status, 401);
});
