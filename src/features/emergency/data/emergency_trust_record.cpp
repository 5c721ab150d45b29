/*
 * Converts a trust snapshot to canonical JSON text and back. Encoding lays peers, declarations and
 * certificates out as nested arrays in which position alone gives a value its meaning, so the list
 * builders and decodePeers must change together. Decoding checks size, shape, label and owner
 * first, then hands declarations and certificates to the trust rules; a failure throws instead of
 * giving a partial snapshot. The portable form carries the same peer list and is read through the
 * same decoder.
 */
#include "features/emergency/data/emergency_trust_record.h"

#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "features/emergency/domain/canonical_json.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/trust/emergency_key_trust.h"

#include <limits>
#include <set>

namespace emergency::trust_record {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char *kLabel1 = "vesk/emergency-trust/1";
constexpr const char *kLabel2 = "vesk/emergency-trust/2";
constexpr const char *kPortableLabel = "vesk/emergency-peer-trust/1";

[[noreturn]] void malformed(const char *detail)
{
    throw EmergencyFormatError("Данные повреждены или имеют неверный формат.", detail);
}

// Takes whole numbers that fit a signed 64-bit value: 9223372036854775807 passes,
// 9223372036854775808 is refused instead of wrapping to a negative, and 1.0 is refused as a float.
std::int64_t integer(const Json &value)
{
    if (value.is_number_unsigned()
        && value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    // is_number_integer is also true for unsigned values, so without the second test one too large
    // for the branch above would be converted here.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    malformed("trust integer");
}

// The reference points into value, so it must not outlive the parsed document.
const std::string &text(const Json &value)
{
    if (!value.is_string())
        malformed("trust text");
    return value.get_ref<const std::string &>();
}

Json parse(std::span<const std::uint8_t> bytes)
{
    try {
        return core::parseBoundedJson<Json>(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception &) {
        malformed("trust json");
    }
}

Json declarationList(const EmergencyIdentityDeclaration &d)
{
    return Json::array({d.accountId, d.rootVersion, d.rootPublicKey, d.recipientKeyVersion,
        d.identityKey, d.payload, d.signature});
}

Json certificateList(const EmergencyDeviceKeyCertificate &c)
{
    return Json::array(
        {c.deviceId, c.serial, c.rootVersion, c.publicKey, c.certificate, c.rootSignature});
}

Json peersList(const EmergencyTrustPeers &peers)
{
    Json list = Json::array();
    // std::map orders by bytes, which for identifiers is the code-unit order.
    for (const auto &[id, peer] : peers) {
        Json certificates = Json::array();
        // The map's device key is not written; decoding rebuilds it from the deviceId inside the
        // certificate.
        for (const auto &[device, certificate] : peer.certificates)
            certificates.push_back(certificateList(certificate->certificate));
        list.push_back(
            Json::array({id, declarationList(peer.identity->declaration), certificates}));
    }
    return list;
}

bool canonicalKey(const std::string &value)
{
    // Base64 of 32 bytes with padding is 44 characters, 11 groups of 4. Testing the length first
    // also keeps long text from being decoded.
    if (value.size() != 44)
        return false;
    const auto bytes = core::base64::decode(value);
    return bytes && bytes->size() == 32 && !allZero(*bytes);
}

EmergencyTrustPeers decodePeers(const Json &list, const EmergencyKeyTrust &trust)
{
    if (!list.is_array() || list.size() > kMaxPeers)
        malformed("trust peers");
    EmergencyTrustPeers peers;
    for (const auto &entry : list) {
        if (!entry.is_array() || entry.size() != 3 || !entry[1].is_array() || !entry[2].is_array()
            || entry[2].size() > kMaxCertificates)
            malformed("trust peer");
        const auto &id = text(entry[0]);
        // Without this test emplace would silently keep the first of two entries with the same id.
        if (peers.count(id))
            malformed("trust peer repeated");
        const auto &d = entry[1];
        if (d.size() != 7)
            malformed("trust declaration");
        const EmergencyIdentityDeclaration declaration {text(d[0]), integer(d[1]), text(d[2]),
            integer(d[3]), text(d[4]), text(d[5]), text(d[6])};
        validateEmergencyId(id);
        EmergencyTrustPeer peer;
        // No earlier identity is passed, so the declaration is judged without comparison to a
        // pinned one; the store makes that comparison when it accepts or merges.
        peer.identity = trust.acceptAuthenticatedDeclaration(declaration, id);
        for (const auto &c : entry[2]) {
            if (!c.is_array() || c.size() != 6)
                malformed("trust certificate");
            const EmergencyDeviceKeyCertificate certificate {
                text(c[0]), integer(c[1]), integer(c[2]), text(c[3]), text(c[4]), text(c[5])};
            if (peer.certificates.count(certificate.deviceId))
                malformed("trust certificate repeated");
            // Needs the identity accepted above, because the certificate is verified against it.
            peer.certificates[certificate.deviceId]
                = trust.verifyDeviceCertificate(certificate, certificate.deviceId, *peer.identity);
        }
        peers.emplace(id, std::move(peer));
    }
    return peers;
}

} // namespace

std::string encode(const std::string &accountId, const std::string &deviceId,
    const EmergencyTrustSnapshot &snapshot)
{
    // Stays null without an observation, which keeps a version 2 record at the six entries decode
    // requires.
    Json observation = nullptr;
    if (const auto &o = snapshot.accountObservation)
        observation = Json::array({o->generation, o->version, o->rootPublicKey, o->digest});
    return canonicalJson(Json::array({kLabel2, accountId, deviceId, snapshot.sequence,
        peersList(*snapshot.peers), observation}));
}

EmergencyTrustSnapshot decode(std::span<const std::uint8_t> bytes, const std::string &accountId,
    const std::string &deviceId, const EmergencyKeyTrust &trust)
{
    if (bytes.size() > kMaxRecordBytes)
        malformed("trust record size");
    const auto record = parse(bytes);
    if (!record.is_array() || record.empty() || !record[0].is_string())
        malformed("trust record");
    const bool v2 = record[0] == kLabel2;
    // Label and length must agree: a version 1 label with six entries is refused, and so is
    // version 2 with five.
    if (!(v2 && record.size() == 6) && !(record[0] == kLabel1 && record.size() == 5))
        malformed("trust record label");
    if (text(record[1]) != accountId || text(record[2]) != deviceId)
        malformed("trust record owner");
    EmergencyTrustSnapshot snapshot;
    snapshot.sequence = integer(record[3]);
    if (snapshot.sequence <= 0)
        malformed("trust sequence");
    snapshot.peers = std::make_shared<const EmergencyTrustPeers>(decodePeers(record[4], trust));
    // A version 1 record has no sixth entry, so its observation stays empty.
    if (v2 && !record[5].is_null()) {
        const auto &o = record[5];
        if (!o.is_array() || o.size() != 4)
            malformed("trust observation");
        EmergencyAccountObservation observation {
            integer(o[0]), integer(o[1]), text(o[2]), text(o[3])};
        if (observation.generation < 1 || observation.generation > 2147483647
            || observation.version < 1 || !canonicalKey(observation.rootPublicKey)
            || !canonicalKey(observation.digest))
            malformed("trust observation bounds");
        snapshot.accountObservation = std::move(observation);
    }
    return snapshot;
}

// Leaves out device and sequence, so equal peer sets of one account give equal text; the store
// relies on that to detect changes.
std::string encodePortable(const std::string &accountId, const EmergencyTrustPeers &peers)
{
    return canonicalJson(Json::array({kPortableLabel, accountId, peersList(peers)}));
}

EmergencyTrustPeers decodePortable(std::span<const std::uint8_t> bytes,
    const std::string &accountId, const std::string &deviceId, const EmergencyKeyTrust &trust)
{
    if (bytes.size() > kMaxRecordBytes)
        malformed("portable trust size");
    const auto form = parse(bytes);
    if (!form.is_array() || form.size() != 3 || form[0] != kPortableLabel || form[1] != accountId
        || !form[2].is_array())
        malformed("portable trust");
    // Read as a version-1 record, so every peer is verified exactly as in a local one.
    const auto asRecord = canonicalJson(Json::array({kLabel1, accountId, deviceId, 1, form[2]}));
    // Sequence 1 passes the positive test, and the ids in the wrapper are the ones decode compares
    // with, so the account named in the form has to be checked above.
    auto snapshot
        = decode({reinterpret_cast<const std::uint8_t *>(asRecord.data()), asRecord.size()},
            accountId, deviceId, trust);
    const auto again = encodePortable(accountId, *snapshot.peers);
    // Extra spaces or peers out of order end here. Sizes are compared first because std::equal
    // reads as many input bytes as again has. The cast matters where char is signed: 0xC3 would be
    // -61 there and not equal 195.
    if (again.size() != bytes.size()
        || !std::equal(again.begin(), again.end(), bytes.begin(),
            [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }))
        malformed("portable trust not canonical");
    return *snapshot.peers;
}

} // namespace emergency::trust_record
