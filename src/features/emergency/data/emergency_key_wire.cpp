/*
 * Copies identity declarations and device certificates between wire records and domain types in
 * both directions. Two names change on the way: the wire's recipientIdentity is identityKey here,
 * and its declaration is payload.
 */
#include "features/emergency/data/emergency_key_wire.h"

namespace emergency {

EmergencyIdentityDeclaration EmergencyKeyWire::identity(const api::EmergencyIdentityEnvelope &w)
{
    EmergencyIdentityDeclaration d;
    d.accountId = w.accountId;
    d.rootVersion = w.rootVersion;
    d.rootPublicKey = w.rootPublicKey;
    d.recipientKeyVersion = w.recipientKeyVersion;
    d.identityKey = w.recipientIdentity;
    d.payload = w.declaration;
    d.signature = w.signature;
    return d;
}

EmergencyDeviceKeyCertificate EmergencyKeyWire::certificate(
    const api::EmergencyDeviceCertificate &w)
{
    EmergencyDeviceKeyCertificate c;
    c.deviceId = w.deviceId;
    c.serial = w.serial;
    c.rootVersion = w.rootVersion;
    c.publicKey = w.publicKey;
    c.certificate = w.certificate;
    c.rootSignature = w.rootSignature;
    return c;
}

api::EmergencyIdentityEnvelope EmergencyKeyWire::envelope(const EmergencyIdentityDeclaration &d)
{
    return {d.accountId, d.rootVersion, d.rootPublicKey, d.recipientKeyVersion, d.identityKey,
        d.payload, d.signature};
}

api::EmergencyDeviceCertificate EmergencyKeyWire::wire(const EmergencyDeviceKeyCertificate &c)
{
    // Filled by position, so the order must follow the wire record's members; publicKey,
    // certificate and rootSignature are neighbouring strings, and swapping them would still
    // compile.
    return {c.deviceId, c.serial, c.rootVersion, c.publicKey, c.certificate, c.rootSignature};
}

} // namespace emergency
