'use strict';
// server.js as a test harness runs it: the ready line, TLS under the test CA only, and a clean
// stop (temporary directory gone) when stdin closes or on SIGTERM.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const { client, spawnServer, exited } = require('../test-support/helpers');

function handshake(port, options) {
    return new Promise((resolve) => {
        const socket = tls.connect({ host: '127.0.0.1', port, ...options }, () => {
            resolve({ ok: true, subjectAltName: socket.getPeerCertificate().subjectaltname });
            socket.end();
        });
        socket.on('error', (err) => resolve({ ok: false, code: err.code }));
    });
}

for (const how of ['stdin closes', 'SIGTERM']) {
    test(`serves TLS under its own CA and stops cleanly when ${how}`, async () => {
        const { child, line, ready } = await spawnServer();
        try {
            assert.deepEqual(Object.keys(ready).sort(), ['ca', 'origin']);
            assert.equal(line, JSON.stringify(ready), 'one compact JSON line');
            assert.match(ready.origin, /^https:\/\/127\.0\.0\.1:\d+$/);
            const port = Number(new URL(ready.origin).port);
            const ca = fs.readFileSync(ready.ca);

            const trusted = await handshake(port, { ca });
            assert.ok(trusted.ok);
            assert.match(trusted.subjectAltName, /IP Address:127\.0\.0\.1/);
            assert.match(trusted.subjectAltName, /DNS:localhost/);
            assert.ok((await handshake(port, { ca, servername: 'localhost' })).ok);
            const untrusted = await handshake(port, {});
            assert.equal(untrusted.ok, false);
            assert.equal(untrusted.code, 'UNABLE_TO_VERIFY_LEAF_SIGNATURE');

            const health = await client(ready.origin, ready.ca)('GET', '/api/v1/health');
            assert.equal(health.status, 200);
            assert.equal(health.body.status, 'ok');

            if (how === 'stdin closes')
                child.stdin.end();
            else
                child.kill('SIGTERM');
            const end = await exited(child);
            assert.deepEqual(end, { code: 0, signal: null });
            assert.equal(fs.existsSync(path.dirname(ready.ca)), false, 'temporary directory removed');
        } finally {
            child.kill('SIGKILL');
        }
    });
}
