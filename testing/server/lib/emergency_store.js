'use strict';
// In-memory state of the emergency area: per account the published device-key certificates,
// the emergency identity, the sealed alert settings with their revision, the shared encrypted
// account store with its version, the recipient pre-key pool, the reservations made for PIN
// attempts, and the emergency inbox. The device-PIN routes hand a panic unlock's material here.
const store = require('./account_store.js');

const kInboxFlagsOrder = ['invalidCursor', 'notFound', 'authorityRequired'];
const kMaxPackets = 500;
const kMaxPacketBytes = 65536;
const kMaxManifestBytes = 131072;

function area(server) {
    if (!server.state.emergencyArea)
        server.state.emergencyArea = { accounts: new Map(), reservations: new Map() };
    return server.state.emergencyArea;
}

function account(server, accountId) {
    const accounts = area(server).accounts;
    if (!accounts.has(accountId)) {
        accounts.set(accountId, {
            certificates: new Map(), // `${deviceId}/${serial}` -> certificate
            identity: null,
            settings: null,
            store: null,
            pool: { keyVersion: 0, keys: new Map(), taken: new Set() }, // keyId -> bundle
            inbox: { sequence: 0, alerts: [] }, // in sequence order
        });
    }
    return accounts.get(accountId);
}

function certificate(server, accountId, deviceId, serial) {
    return account(server, accountId).certificates.get(`${deviceId}/${serial}`) ?? null;
}

// The highest serial published for a device, or null.
function latestCertificate(server, accountId, deviceId) {
    let best = null;
    for (const cert of account(server, accountId).certificates.values()) {
        if (cert.deviceId === deviceId && (!best || cert.serial > best.serial))
            best = cert;
    }
    return best;
}

// A finish request's material: the empty one, or texts and packets of the record's form within
// the limits recipients apply. The packets, or null when the material is malformed.
function materialPackets(material) {
    if (!store.isObject(material))
        return null;
    const { manifest, signature, packets = [] } = material;
    if (typeof manifest !== 'string' || typeof signature !== 'string' || !Array.isArray(packets))
        return null;
    if (manifest === '' && signature === '' && packets.length === 0)
        return [];
    if (!store.strictBase64(manifest, 1, kMaxManifestBytes) || !store.strictBase64(signature, 64, 64)
        || packets.length > kMaxPackets)
        return null;
    const seen = new Set();
    for (const p of packets) {
        if (!store.isObject(p) || !store.isUuid(p.recipientId) || seen.has(p.recipientId)
            || !Number.isSafeInteger(p.keyVersion) || p.keyVersion < 1 || p.signalType !== 3
            || !store.strictBase64(p.ciphertext, 1, kMaxPacketBytes))
            return null;
        seen.add(p.recipientId);
    }
    return packets;
}

// Puts an entry at the end of the inbox under the next sequence number.
function append(server, accountId, entry) {
    const inbox = account(server, accountId).inbox;
    inbox.alerts = inbox.alerts.filter((a) => a.alertId !== entry.alertId);
    inbox.sequence += 1;
    entry.sequence = inbox.sequence;
    inbox.alerts.push(entry);
    return entry;
}

function settingsRevisionOf(manifestBase64) {
    try {
        const parsed = JSON.parse(Buffer.from(manifestBase64, 'base64').toString('utf8'));
        return Array.isArray(parsed) && Number.isSafeInteger(parsed[4]) && parsed[4] > 0 ? parsed[4] : null;
    } catch {
        return null;
    }
}

// A panic unlock's material: one inbox entry per packet, with the sending device's latest
// certificate, and an "emergency.alert" event to each recipient. Without a certificate of the
// sending device nothing can be verified, so nothing is delivered.
function deliverPanic(server, { accountId, deviceId, material }) {
    const packets = Array.isArray(material?.packets) ? material.packets : [];
    const cert = latestCertificate(server, accountId, deviceId);
    const revision = settingsRevisionOf(material?.manifest ?? '') ?? account(server, accountId).settings?.revision;
    if (!cert || !revision)
        return [];
    const delivered = [];
    for (const packet of packets) {
        const entry = append(server, packet.recipientId, {
            alertId: store.newId(), senderId: accountId, senderDeviceId: deviceId,
            acceptedAt: store.iso(store.now()), sequence: 0, settingsRevision: revision,
            signerSerial: cert.serial, keyVersion: packet.keyVersion, signalType: packet.signalType,
            ciphertext: packet.ciphertext, manifest: material.manifest, signature: material.signature,
            signerPublicKey: cert.publicKey, signerCertificate: cert.certificate,
            signerRootVersion: cert.rootVersion, signerRootSignature: cert.rootSignature,
            saved: false, deleted: false,
        });
        delivered.push(entry);
        store.event(server, packet.recipientId, 'emergency.alert', {});
    }
    return delivered;
}

module.exports = {
    area, account, certificate, latestCertificate, append, deliverPanic, materialPackets,
    kInboxFlagsOrder,
};
