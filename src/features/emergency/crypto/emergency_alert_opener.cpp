/*
 * Accepts an emergency alert in two steps. The first follows a chain from the pinned sender
 * identity through the device certificate and the signed manifest to the hash of the ciphertext,
 * and returns the attempt id it found. The second decrypts the ciphertext with the signal store
 * and compares the payload with the same inbox item. It needs the first step's proof, because the
 * attempt id is part of the sender's address in the store and must appear again in the payload.
 */
#include "features/emergency/crypto/emergency_alert_opener.h"

#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "core/encoding/text_form.h"
#include "features/emergency/crypto/emergency_signal_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/trust/emergency_key_trust.h"

#include <QCryptographicHash>
#include <QString>
#include <nlohmann/json.hpp>
#include <sigproto/errors.h>
#include <sigproto/messages.h>
#include <sigproto/rng.h>
#include <sigproto/session.h>
#include <sodium.h>

namespace emergency {
namespace {

using Json = nlohmann::json;

const char *const kPurpose = "vesk/emergency/1";
const char *const kRecipientDevice = "account-store";

[[noreturn]] void reject(const std::string &detail)
{
    throw EmergencyAlertRejected(detail);
}

// Absent, malformed and empty input are all refused, so callers get at least one byte. The
// dereferences are valid because reject does not return.
std::vector<std::uint8_t> decoded(const std::optional<std::string> &text, const char *what)
{
    if (!text)
        reject(std::string("no ") + what);
    auto bytes = core::base64::decode(*text);
    if (!bytes || bytes->empty())
        reject(std::string("malformed ") + what);
    return std::move(*bytes);
}

std::string sha256Hex(const std::vector<std::uint8_t> &bytes)
{
    const auto digest = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())),
        QCryptographicHash::Sha256);
    // toHex writes lower-case digits, and the manifest has to carry the digest in that same form.
    return digest.toHex().toStdString();
}

// The instruction: at most 8000 UTF-16 code units of well-formed text.
bool acceptableInstruction(const std::string &text)
{
    // QString replaces malformed UTF-8, so such text differs from the original after the round
    // trip. Its size counts UTF-16 units: 4000 characters outside the Basic Multilingual Plane
    // take 8000 and pass, 4001 take 8002 and fail.
    const auto qt = QString::fromStdString(text);
    return qt.size() <= EmergencyAlertOpener::kMaxInstruction && qt.toStdString() == text;
}

} // namespace

QCoro::Task<std::shared_ptr<EmergencyAlertOpener>> EmergencyAlertOpener::create()
{
    // verify relies on the shared EmergencyKeyTrust instance, so that is set up before an opener
    // is handed out.
    co_await EmergencyKeyTrust::create();
    if (sodium_init() < 0)
        throw EmergencyAlertRejected("libsodium");
    co_return std::make_shared<EmergencyAlertOpener>(Token {});
}

EmergencyAlertProof EmergencyAlertOpener::verify(const EmergencyInboxItem &item,
    const std::string &ownAccountId, const PinnedEmergencyIdentity &sender) const
{
    try {
        validateEmergencyId(ownAccountId);
        if (item.deleted || item.signalType != 3)
            reject("deleted or not a PreKey message");
        if (sender.declaration.accountId != item.senderId)
            reject("identity of another account");
        // Missing optional fields become empty strings here, and judging them is left to the
        // certificate check.
        EmergencyDeviceKeyCertificate certificate {item.senderDeviceId, item.signerSerial,
            item.signerRootVersion, item.signerPublicKey.value_or(""),
            item.signerCertificate.value_or(""), item.signerRootSignature.value_or("")};
        const auto verified = EmergencyKeyTrust::instance()->verifyDeviceCertificate(
            certificate, item.senderDeviceId, sender);
        const auto manifest = decoded(item.manifest, "manifest");
        const auto signature = decoded(item.signature, "signature");
        // libsodium reads a 64-byte signature without being told its length, so the size has to be
        // settled before the call below.
        if (manifest.size() > kMaxManifest || signature.size() != crypto_sign_BYTES)
            reject("manifest or signature size");
        const auto key = verified->publicKey();
        if (crypto_sign_verify_detached(
                signature.data(), manifest.data(), manifest.size(), key.data())
            != 0)
            reject("manifest signature");
        // The manifest is parsed only now, after its signature has held.
        const std::string text(manifest.begin(), manifest.end());
        Json parsed;
        try {
            parsed = core::parseBoundedJson<Json>(text);
        } catch (const Json::exception &) {
            reject("manifest not JSON");
        }
        // The manifest must be exactly the text that dump would write, so even one extra space is
        // refused. The size test has to stand before the indexed reads, which need six elements.
        if (!parsed.is_array() || parsed.dump() != text || parsed.size() != 6
            || parsed[0] != kPurpose || parsed[1] != item.senderId
            || parsed[2] != item.senderDeviceId || !parsed[3].is_string()
            || !core::isLowerHex(parsed[3].get_ref<const std::string &>(), 32)
            || parsed[4] != item.settingsRevision || !parsed[5].is_array())
            reject("manifest form");
        // The digest covers the decoded ciphertext, not its Base64 text.
        const auto digest = sha256Hex(decoded(item.ciphertext, "ciphertext"));
        const Json expected
            = Json::array({ownAccountId, kRecipientDevice, item.keyVersion, 3, digest});
        int mine = 0;
        bool matches = false;
        // Entries for other accounts are passed over. Two entries for this account bring the count
        // to 2 and are refused even if both match, so an accepted result always rests on a single
        // entry.
        for (const auto &target : parsed[5]) {
            if (target.is_array() && !target.empty() && target[0] == ownAccountId) {
                ++mine;
                // Comparing the written form is stricter than comparing values: 3.0 equals 3 as a
                // JSON value but is dumped differently.
                matches = target.dump() == expected.dump();
            }
        }
        if (mine != 1 || !matches)
            reject("manifest target");
        return {parsed[3].get<std::string>(), certificate};
    } catch (const EmergencyAlertRejected &) {
        // Keeps the specific detail; the next handler turns other standard exceptions into the
        // same type.
        throw;
    } catch (const std::exception &e) {
        reject(e.what());
    }
}

std::string EmergencyAlertOpener::decrypt(const EmergencyInboxItem &item,
    const EmergencyAlertProof &proof, const std::string &ownAccountId,
    EmergencySignalStore &store) const
{
    try {
        const sigproto::ProtocolAddress local(ownAccountId + "/" + kRecipientDevice, 1);
        // With the attempt in the name, each attempt gets its own session and peer entry, apart
        // from those of other alerts by the same device.
        const sigproto::ProtocolAddress remote(
            item.senderId + "/" + item.senderDeviceId + "/" + proof.attempt, 1);
        const auto message
            = sigproto::PreKeySignalMessage::deserialize(decoded(item.ciphertext, "ciphertext"));
        sigproto::SystemRng rng;
        // One object fills all five store roles, so decryption reads and changes its records
        // directly.
        auto plain = sigproto::decrypt_prekey(
            message, remote, local, {store, store, store, store, store}, rng);
        // The store changes before the payload is judged: an alert refused further down has
        // already lost its session and peer entry.
        store.deleteSession(remote);
        store.forget(remote);
        // The guard that follows is declared after this string, so it runs first and wipes the
        // characters while they still exist.
        std::string text(plain.view().begin(), plain.view().end());
        // The plaintext copy is wiped on every path; the decrypted bytes wipe themselves.
        const std::unique_ptr<std::string, void (*)(std::string *)> wipe(
            &text, [](std::string *t) { sodium_memzero(t->data(), t->size()); });
        // The payload must have exactly ten members, and ten are tested by name, so there is no
        // room for an unknown one. A missing member reads as null, which fails its comparison.
        Json payload;
        try {
            payload = core::parseBoundedJson<Json>(text);
        } catch (const Json::exception &) {
            reject("payload not JSON");
        }
        // The parsed copy holds the instruction only as long as this call.
        if (!payload.is_object() || payload.size() != 10
            || payload.value("purpose", Json()) != kPurpose
            || payload.value("account", Json()) != item.senderId
            || payload.value("device", Json()) != item.senderDeviceId
            || payload.value("attempt", Json()) != proof.attempt
            || payload.value("event", Json()) != proof.attempt
            || payload.value("revision", Json()) != item.settingsRevision
            || payload.value("recipient", Json()) != ownAccountId
            || payload.value("recipientDevice", Json()) != kRecipientDevice
            || payload.value("keyVersion", Json()) != item.keyVersion
            || !payload.value("instruction", Json()).is_string())
            reject("payload form");
        auto instruction = payload["instruction"].get<std::string>();
        if (!acceptableInstruction(instruction))
            reject("instruction");
        return instruction;
    } catch (const EmergencyAlertRejected &) {
        throw;
    } catch (const std::exception &e) {
        reject(e.what());
    }
}

} // namespace emergency
