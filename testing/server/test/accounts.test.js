'use strict';
// Accounts routes: registration, profile and display name, user search, request keys, avatars.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { inProcess } = require('../test-support/helpers');
const { newSecret, bearer, signUp } = require('../test-support/account_fixtures');

const kRegistrationFlags = ['invalidAccountId', 'invalidNickname', 'invalidDisplayName', 'invalidDeviceSecret',
    'invalidDeviceName', 'invalidPlatform', 'nicknameTaken', 'attemptConflict', 'nicknameReserved'];

let s;
test.before(async () => {
    s = await inProcess();
});
test.after(() => s.stop());
test.beforeEach(() => s.server.reset());

function registration(fields = {}) {
    return { accountId: crypto.randomUUID(), nickname: 'alice', displayName: 'Алиса', deviceSecret: newSecret(),
        deviceName: 'Mac', platform: 'macos', ...fields };
}

function onlyFlag(errors, flag) {
    assert.deepEqual(Object.keys(errors), kRegistrationFlags, 'every flag, in member order');
    assert.deepEqual(Object.entries(errors).filter(([, v]) => v).map(([k]) => k), [flag]);
}

test('registration creates the account and repeats answer with the same account', async () => {
    const body = registration();
    const first = await s.request('POST', '/api/v1/users', { json: body });
    assert.equal(first.status, 200);
    assert.deepEqual(Object.keys(first.body), ['account', 'ok']);
    assert.deepEqual(Object.keys(first.body.account), ['id', 'nickname', 'displayName', 'createdAt']);
    assert.deepEqual([first.body.account.id, first.body.account.nickname, first.body.account.displayName, first.body.ok],
        [body.accountId, 'alice', 'Алиса', true]);
    assert.match(first.body.account.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    const again = await s.request('POST', '/api/v1/users', { json: body });
    assert.deepEqual(again.body, first.body, 'a resumed registration finds the same account');

    const profile = await s.request('GET', '/api/v1/profile', { headers: bearer(body.deviceSecret) });
    assert.deepEqual(profile.body, { profile: { ...first.body.account, avatarId: null }, ok: true });

    const withoutName = registration({ nickname: 'bob', displayName: undefined });
    const bob = await s.request('POST', '/api/v1/users', { json: withoutName });
    assert.equal(bob.body.account.displayName, null);
    const nullName = registration({ nickname: 'carol', displayName: null, deviceName: null });
    const carol = await s.request('POST', '/api/v1/users', { json: nullName });
    assert.deepEqual([carol.body.ok, carol.body.account.displayName], [true, null], 'null reads as absent');
});

test('registration refusals carry every flag with the one that applies', async () => {
    await signUp(s, 'Taken');
    const earlier = registration({ nickname: 'first' });
    await s.request('POST', '/api/v1/users', { json: earlier });
    const cases = [
        { why: 'upper-case account id', fields: { accountId: crypto.randomUUID().toUpperCase() }, flag: 'invalidAccountId' },
        { why: 'all-zero account id', fields: { accountId: '00000000-0000-0000-0000-000000000000' }, flag: 'invalidAccountId' },
        { why: 'missing account id', fields: { accountId: undefined }, flag: 'invalidAccountId' },
        { why: 'nickname of one letter', fields: { nickname: 'a' }, flag: 'invalidNickname' },
        { why: 'nickname with a trailing joiner', fields: { nickname: 'ab_' }, flag: 'invalidNickname' },
        { why: 'nickname as a number', fields: { nickname: 12 }, flag: 'invalidNickname' },
        { why: 'display name of 65 letters', fields: { displayName: 'я'.repeat(65) }, flag: 'invalidDisplayName' },
        { why: 'display name with a line feed', fields: { displayName: 'A\nB' }, flag: 'invalidDisplayName' },
        { why: 'device secret of 31 bytes', fields: { deviceSecret: crypto.randomBytes(31).toString('base64') }, flag: 'invalidDeviceSecret' },
        { why: 'device secret without padding', fields: { deviceSecret: newSecret().replace('=', '') }, flag: 'invalidDeviceSecret' },
        { why: 'empty device name', fields: { deviceName: '' }, flag: 'invalidDeviceName' },
        { why: 'unknown platform', fields: { platform: 'amiga' }, flag: 'invalidPlatform' },
        { why: 'nickname taken in another letter case', fields: { nickname: 'tAKEN' }, flag: 'nicknameTaken' },
        { why: 'reserved nickname', fields: { nickname: 'VESK' }, flag: 'nicknameReserved' },
        { why: 'same id, other secret', fields: { accountId: earlier.accountId, nickname: 'first' }, flag: 'attemptConflict' },
        { why: 'same id, other nickname', fields: { ...earlier, nickname: 'second' }, flag: 'attemptConflict' },
        { why: 'secret of another account', fields: { deviceSecret: earlier.deviceSecret, nickname: 'third' }, flag: 'invalidDeviceSecret' },
    ];
    for (const c of cases) {
        const a = await s.request('POST', '/api/v1/users', { json: registration(c.fields) });
        assert.equal(a.status, 200, c.why);
        assert.deepEqual(Object.keys(a.body), ['account', 'errors', 'ok'], c.why);
        assert.deepEqual([a.body.account, a.body.ok], [null, false], c.why);
        onlyFlag(a.body.errors, c.flag);
    }
    const notObject = await s.request('POST', '/api/v1/users', { json: [1] });
    assert.deepEqual([notObject.status, notObject.body.code], [400, 'invalidRequest']);
});

test('the display name is set, refused when malformed, and removed by an empty body', async () => {
    const alice = await signUp(s, 'alice');
    const set = await alice.call('PUT', '/api/v1/profile/display-name', { displayName: 'Алиса К.' });
    assert.deepEqual(Object.keys(set.body), ['profile', 'ok']);
    assert.equal(set.body.profile.displayName, 'Алиса К.');
    for (const bad of [' padded', '', 'x'.repeat(65), 'tab\there', 7]) {
        const a = await alice.call('PUT', '/api/v1/profile/display-name', { displayName: bad });
        assert.deepEqual(a.body, { profile: null, errors: { invalidDisplayName: true }, ok: false }, String(bad));
    }
    const removed = await alice.call('PUT', '/api/v1/profile/display-name', {});
    assert.equal(removed.body.profile.displayName, null);
    const unknown = await s.request('GET', '/api/v1/profile', { headers: bearer(newSecret()) });
    assert.deepEqual([unknown.status, unknown.body.code], [401, 'unauthorized']);
});

test('search finds nickname prefixes in any letter case, leaves the caller out and pages at 20', async () => {
    const me = await signUp(s, 'finder');
    for (let i = 0; i < 22; ++i)
        await signUp(s, `Fin${String(i).padStart(2, '0')}`);
    await signUp(s, 'other');
    const a = await me.call('GET', '/api/v1/users?query=fin');
    assert.equal(a.body.users.length, 20);
    assert.equal(a.body.hasMore, true);
    assert.ok(a.body.users.every((u) => u.nickname.toLowerCase().startsWith('fin') && u.id !== me.id));
    assert.deepEqual(Object.keys(a.body.users[0]), ['id', 'nickname', 'displayName', 'avatarId', 'relationshipStatus']);
    assert.equal(a.body.users[0].relationshipStatus, 'none');
    const few = await me.call('GET', '/api/v1/users?query=fin2');
    assert.deepEqual([few.body.users.map((u) => u.nickname), few.body.hasMore], [['Fin20', 'Fin21'], false]);
    for (const q of ['f', 'fin..', '1fin', '']) {
        const bad = await me.call('GET', `/api/v1/users?query=${encodeURIComponent(q)}`);
        assert.deepEqual(bad.body, { users: [], hasMore: false, errors: { invalidQuery: true }, ok: false }, q);
    }
    const none = await me.call('GET', '/api/v1/users');
    assert.equal(none.body.errors.invalidQuery, true, 'no query at all');
});

test('request keys: publish, republish, rotate with the expected key, conflicts and revocation', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const key = (id = crypto.randomUUID()) => ({ keyId: id, publicKey: crypto.randomBytes(32).toString('base64'), protocolVersion: 1 });
    const k1 = key();
    const k2 = key();
    const flagsOf = (a) => Object.entries(a.body.errors || {}).filter(([, v]) => v).map(([k]) => k);

    const none = await bob.call('GET', `/api/v1/users/${alice.id}/request-key`);
    assert.deepEqual(none.body, { key: null, errors: { invalidKey: false, keyConflict: false, keyUnavailable: true }, ok: false });

    const steps = [
        { why: 'first key, nothing expected', body: k1, ok: true, key: k1 },
        { why: 'the same key again, expecting itself', body: { ...k1, expectedCurrentKeyId: k1.keyId }, ok: true, key: k1 },
        { why: 'an interrupted first publication repeated', body: k1, ok: true, key: k1 },
        { why: 'rotation expecting no key', body: k2, flag: 'keyConflict', key: k1 },
        { why: 'rotation expecting another key', body: { ...k2, expectedCurrentKeyId: crypto.randomUUID() }, flag: 'keyConflict', key: k1 },
        { why: 'protocol version 2', body: { ...key(), protocolVersion: 2, expectedCurrentKeyId: k1.keyId }, flag: 'invalidKey', key: k1 },
        { why: '31-byte public key', body: { ...key(), publicKey: crypto.randomBytes(31).toString('base64') }, flag: 'invalidKey', key: k1 },
        { why: 'upper-case key id', body: { ...key(crypto.randomUUID().toUpperCase()), expectedCurrentKeyId: k1.keyId }, flag: 'invalidKey', key: k1 },
        { why: 'rotation expecting the current key', body: { ...k2, expectedCurrentKeyId: k1.keyId }, ok: true, key: k2 },
        { why: 'an old key id again', body: { ...k1, expectedCurrentKeyId: k2.keyId }, flag: 'invalidKey', key: k2 },
    ];
    for (const c of steps) {
        const a = await alice.call('PUT', '/api/v1/profile/request-key', c.body);
        assert.equal(a.body.ok, Boolean(c.ok), c.why);
        assert.deepEqual(a.body.key, c.key, c.why);
        assert.deepEqual(flagsOf(a), c.flag ? [c.flag] : [], c.why);
    }
    const fetched = await bob.call('GET', `/api/v1/users/${alice.id}/request-key`);
    assert.deepEqual(fetched.body, { key: k2, ok: true });

    const revokeOld = await alice.call('POST', `/api/v1/profile/request-keys/${k1.keyId}/revoke`);
    assert.deepEqual(revokeOld.body, { ok: true });
    const revokeCurrent = await alice.call('POST', `/api/v1/profile/request-keys/${k2.keyId}/revoke`);
    assert.deepEqual(revokeCurrent.body, { ok: true });
    const again = await alice.call('POST', `/api/v1/profile/request-keys/${k2.keyId}/revoke`);
    assert.deepEqual(again.body, { ok: true }, 'a resumed revocation succeeds');
    const unknown = await alice.call('POST', `/api/v1/profile/request-keys/${crypto.randomUUID()}/revoke`);
    assert.deepEqual(flagsOf(unknown), ['invalidKey']);
    const gone = await bob.call('GET', `/api/v1/users/${alice.id}/request-key`);
    assert.deepEqual(flagsOf(gone), ['keyUnavailable'], 'no current key after revoking it');
    const revived = await alice.call('PUT', '/api/v1/profile/request-key', k2);
    assert.deepEqual(flagsOf(revived), ['invalidKey'], 'a revoked key stays revoked');
    const fresh = key();
    assert.equal((await alice.call('PUT', '/api/v1/profile/request-key', fresh)).body.ok, true);
    const malformed = await bob.call('GET', '/api/v1/users/not-a-uuid/request-key');
    assert.equal(malformed.status, 400);
});

test('avatars: a JPEG or PNG replaces the old one, anything else is refused, removal clears it', async () => {
    const alice = await signUp(s, 'alice');
    const bob = await signUp(s, 'bob');
    const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), crypto.randomBytes(100)]).toString('base64');
    const png = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), crypto.randomBytes(100)]).toString('base64');

    const first = await alice.call('PUT', '/api/v1/profile/avatar', { image: jpeg });
    assert.deepEqual(Object.keys(first.body), ['profile', 'ok']);
    const firstId = first.body.profile.avatarId;
    assert.match(firstId, /^[0-9a-f-]{36}$/);
    const got = await bob.call('GET', `/api/v1/users/${alice.id}/avatars/${firstId}`);
    assert.deepEqual(got.body, { image: jpeg, ok: true });

    const second = await alice.call('PUT', '/api/v1/profile/avatar', { image: png });
    assert.notEqual(second.body.profile.avatarId, firstId);
    const notFound = { image: null, errors: { notFound: true }, ok: false };
    const cases = [
        { why: 'the replaced avatar', path: `/api/v1/users/${alice.id}/avatars/${firstId}` },
        { why: 'another user', path: `/api/v1/users/${bob.id}/avatars/${second.body.profile.avatarId}` },
        { why: 'unknown id', path: `/api/v1/users/${alice.id}/avatars/${crypto.randomUUID()}` },
    ];
    for (const c of cases)
        assert.deepEqual((await bob.call('GET', c.path)).body, notFound, c.why);

    const refused = { profile: null, errors: { invalidImage: true }, ok: false };
    const tooBig = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff]), Buffer.alloc(262142)]).toString('base64');
    for (const [why, image] of [['not an image', crypto.randomBytes(50).toString('base64')], ['over 256 KiB', tooBig],
        ['not Base64', '@@@@'], ['empty', ''], ['a number', 5]])
        assert.deepEqual((await alice.call('PUT', '/api/v1/profile/avatar', { image })).body, refused, why);

    const removed = await alice.call('DELETE', '/api/v1/profile/avatar');
    assert.deepEqual(Object.keys(removed.body), ['profile', 'ok']);
    assert.equal(removed.body.profile.avatarId, null);
    assert.deepEqual((await bob.call('GET', `/api/v1/users/${alice.id}/avatars/${second.body.profile.avatarId}`)).body, notFound);
    assert.equal((await alice.call('DELETE', '/api/v1/profile/avatar')).body.ok, true, 'removing no avatar is no error');
});
