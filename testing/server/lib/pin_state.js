'use strict';
// PIN state shared by the PIN route modules and the areas whose requests a PIN gates: the
// legacy account PIN (salt, proof, lock), the device-PIN records (revision, configuration,
// attempts, grants) and the questions other areas ask of them ("does this request carry
// authority for this device?").
const crypto = require('node:crypto');
const opaque = require('./opaque_server.js');

const kLegacyFailures = 5;
const kLegacyLockSeconds = 60;

function devicePin(server) {
    if (!server.state.devicePin) {
        server.state.devicePin = {
            setup: opaque.createServerSetup(),
            devices: new Map(), attempts: new Map(), tickets: new Map(), grants: new Map(),
            panics: [], // emergency material received with a panic unlock, for tests to read
        };
    }
    return server.state.devicePin;
}

// accountId -> { salt, proof, failures, lockedUntil, retired: [proof] }
function legacyPins(server) {
    if (!server.state.legacyPin)
        server.state.legacyPin = new Map();
    return server.state.legacyPin;
}

function legacyPin(server, accountId) {
    return legacyPins(server).get(accountId) ?? null;
}

const sameText = (a, b) => {
    const x = Buffer.from(String(a));
    const y = Buffer.from(String(b));
    return x.length === y.length && crypto.timingSafeEqual(x, y);
};

// Checks "X-Pin-Proof" against the account's legacy PIN: null when it holds, else the refusal
// code ("pinInvalid", "pinChanged" for the proof of an earlier PIN, "pinLocked"). Wrong proofs
// count towards a lock.
function checkLegacyProof(server, req, accountId) {
    const pin = legacyPin(server, accountId);
    const proof = req.headers['x-pin-proof'];
    if (!pin)
        return 'pinInvalid';
    if (pin.lockedUntil > Date.now())
        return 'pinLocked';
    if (typeof proof === 'string' && sameText(proof, pin.proof)) {
        pin.failures = 0;
        return null;
    }
    if (typeof proof === 'string' && pin.retired.some((old) => sameText(proof, old)))
        return 'pinChanged';
    pin.failures += 1;
    if (pin.failures >= kLegacyFailures) {
        pin.failures = 0;
        pin.lockedUntil = Date.now() + kLegacyLockSeconds * 1000;
        return 'pinLocked';
    }
    return 'pinInvalid';
}

// The device-PIN record of an account's device, made on first use.
function deviceRecord(server, accountId, deviceId) {
    const devices = devicePin(server).devices;
    const key = `${accountId}/${deviceId}`;
    if (!devices.has(key)) {
        devices.set(key, {
            accountId, deviceId, revision: 0, configured: false, credentialId: null, slots: null,
            failures: 0, lockedUntil: 0, removalKeys: new Map(),
        });
    }
    return devices.get(key);
}

// A device still on the legacy road: the account has a legacy PIN, or is a legacy account
// without one (added with "legacy": true), and this device has never been configured.
function migrationRequired(server, device) {
    if (device.revision !== 0)
        return false;
    const account = server.accounts.get(device.accountId);
    return legacyPin(server, device.accountId) !== null || account?.legacy === true;
}

// The live grant of the request's "X-Pin-Grant" for this device record, or null.
function liveGrant(server, req, device) {
    const text = req.headers['x-pin-grant'];
    const grant = typeof text === 'string' ? devicePin(server).grants.get(text) : null;
    return grant && grant.device === device && grant.expiresAt > Date.now() ? grant : null;
}

// Whether a PIN-gated request of this device may go on: a live grant, or a device in
// unprotected mode (configured once, no PIN now) that sends none.
function pinAuthority(server, req, device) {
    if (req.headers['x-pin-grant'] !== undefined && req.headers['x-pin-proof'] !== undefined)
        return false;
    if (liveGrant(server, req, device))
        return true;
    return req.headers['x-pin-grant'] === undefined && device.revision > 0 && !device.configured;
}

module.exports = {
    devicePin, legacyPins, legacyPin, checkLegacyProof, deviceRecord, migrationRequired, liveGrant,
    pinAuthority,
};
