'use strict';
// Photos routes: sealed blobs under client-chosen ids, their checks and refusal flags.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { signUp } = require('../test-support/account_fixtures');
const store = require('../lib/account_store');

const kUploadFlags = ['invalidPhoto', 'photoConflict', 'storageFull', 'rateLimited', 'keyChanged'];

let s;
test.before(async () => {
    s = await inProcess();
});
test.after(() => s.stop());
test.beforeEach(() => {
    s.server.reset();
    store.setPinGuard(s.server, null);
});

function blob(length = 100, first = 0x01) {
    const bytes = crypto.randomBytes(length);
    bytes[0] = first;
    return bytes.toString('base64');
}

function flagsOf(body) {
    return Object.entries(body.errors || {}).filter(([, v]) => v).map(([k]) => k);
}

test('an uploaded photo is confirmed with its byte size and read back by any account', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const photoId = crypto.randomUUID();
    const ciphertext = blob(512041);
    const up = await alice.call('PUT', `/api/v1/photos/${photoId}`, { ciphertext, keyGeneration: 3 });
    assert.deepEqual(up.body, { photo: { photoId, size: 512041 }, ok: true });
    const again = await alice.call('PUT', `/api/v1/photos/${photoId}`, { ciphertext, keyGeneration: 3 });
    assert.deepEqual(again.body, up.body, 'the same upload again is confirmed');
    const got = await bob.call('GET', `/api/v1/photos/${photoId}`);
    assert.deepEqual(got.body, { photo: { photoId, ciphertext }, ok: true });
    const missing = await bob.call('GET', `/api/v1/photos/${crypto.randomUUID()}`);
    assert.deepEqual(missing.body, { photo: null, errors: { notFound: true }, ok: false });
});

test('upload refusals', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const taken = crypto.randomUUID();
    const ciphertext = blob();
    await alice.call('PUT', `/api/v1/photos/${taken}`, { ciphertext, keyGeneration: 1 });
    const cases = [
        { why: 'upper-case id', id: crypto.randomUUID().toUpperCase(), flag: 'invalidPhoto' },
        { why: '44 bytes', body: { ciphertext: blob(44) }, flag: 'invalidPhoto' },
        { why: 'one byte too many', body: { ciphertext: blob(512042) }, flag: 'invalidPhoto' },
        { why: 'wrong version byte', body: { ciphertext: blob(100, 0x02) }, flag: 'invalidPhoto' },
        { why: 'padding bits set', body: { ciphertext: blob(101).replace(/.=$/, 'B=') }, flag: 'invalidPhoto' },
        { why: 'generation 0', body: { keyGeneration: 0 }, flag: 'invalidPhoto' },
        { why: 'generation 1.5', body: { keyGeneration: 1.5 }, flag: 'invalidPhoto' },
        { why: 'generation as text', body: { keyGeneration: '1' }, flag: 'invalidPhoto' },
        { why: 'the id with other content', id: taken, flag: 'photoConflict' },
        { why: 'the id of another account\'s photo', id: taken, as: bob, body: { ciphertext }, flag: 'photoConflict' },
    ];
    for (const c of cases) {
        const a = await (c.as || alice).call('PUT', `/api/v1/photos/${c.id || crypto.randomUUID()}`,
            { ciphertext: blob(), keyGeneration: 1, ...c.body });
        assert.deepEqual(Object.keys(a.body), ['photo', 'errors', 'ok'], c.why);
        assert.deepEqual(Object.keys(a.body.errors), kUploadFlags, c.why);
        assert.deepEqual([a.body.photo, flagsOf(a.body)], [null, [c.flag]], c.why);
    }

    store.setKeyGeneration(s.server, alice.id, 2);
    const stale = await alice.call('PUT', `/api/v1/photos/${crypto.randomUUID()}`, { ciphertext: blob(), keyGeneration: 1 });
    assert.deepEqual(flagsOf(stale.body), ['keyChanged']);
    const current = await alice.call('PUT', `/api/v1/photos/${crypto.randomUUID()}`, { ciphertext: blob(), keyGeneration: 2 });
    assert.equal(current.body.ok, true);
});

test('a PIN guard can hold photos back with 403 pinRequired', async () => {
    const alice = await signUp(s, 'alice');
    store.setPinGuard(s.server, (req, accountId, purpose) => purpose !== 'photo' || req.headers['x-pin-grant'] !== undefined);
    const id = crypto.randomUUID();
    const refused = await alice.call('GET', `/api/v1/photos/${id}`);
    assert.deepEqual([refused.status, refused.body.code], [403, 'pinRequired']);
    const allowed = await alice.call('GET', `/api/v1/photos/${id}`, undefined, { 'x-pin-grant': 'g' });
    assert.equal(allowed.status, 200);
});
