'use strict';
// The diagnostics routes: reports with and without a device, installation binding.
const test = require('node:test');
const assert = require('node:assert/strict');
const { inProcess } = require('../test-support/helpers');
const { signUp } = require('../test-support/account_fixtures');

let s;
test.before(async () => {
    s = await inProcess();
});
test.after(() => s.stop());
test.beforeEach(() => s.request('POST', '/__control/reset'));

const report = {
    installationId: '0b6f3f1e-8a4c-4d2b-9e1f-3c5a7b9d1e2f', appVersion: '1.2.3', buildNumber: '45',
    platform: 'linux', stage: 'pin_load', code: 'STORAGE_LOAD_FAILED',
};

test('reports are kept and answered with 204, from a device only with its secret', async () => {
    const alice = await signUp(s, 'alice');
    assert.equal((await s.request('POST', '/api/v1/diagnostics', { json: report })).status, 204);
    const framed = { ...report, frames: [{ file: 'src/core/a.cpp', method: 'core.a', line: 3, column: 0 }] };
    assert.equal((await alice.call('POST', '/api/v1/diagnostics/device', framed)).status, 204);
    assert.equal((await s.request('POST', '/api/v1/diagnostics/device', { json: report })).status, 401);
    const kept = s.server.state.diagnostics.reports;
    assert.deepEqual(kept.map((r) => [r.deviceId === null, r.body.frames?.length]), [[true, undefined], [false, 1]]);
});

test('malformed reports and bindings are refused', async () => {
    const alice = await signUp(s, 'alice');
    for (const bad of [{ ...report, installationId: 'x' }, { ...report, stage: 'other' },
        { ...report, buildNumber: '1234567890' }, { ...report, frames: [] }, { ...report, code: undefined }])
        assert.equal((await s.request('POST', '/api/v1/diagnostics', { json: bad })).status, 400);
    const binding = '/api/v1/diagnostics/device/installation';
    assert.equal((await alice.call('PUT', binding, { installationId: report.installationId })).status, 204);
    assert.equal((await alice.call('PUT', binding, { installationId: 'nope' })).status, 400);
    assert.equal((await s.request('PUT', binding, { json: { installationId: report.installationId } })).status, 401);
    assert.equal(s.server.state.diagnostics.bindings.length, 1);
});
