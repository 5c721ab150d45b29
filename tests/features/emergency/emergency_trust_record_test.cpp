/*
 * Checks that a trust record decodes only when it is well formed and its signatures hold, by
 * feeding hand-built JSON to trust_record::decode. The helpers turn restored key material into the
 * positional arrays a record is made of: certificates and a declaration form a peer entry, and
 * peer entries go into a record. One table pairs each record with whether it must be readable, and
 * readable ones are encoded again and compared with the input.
 */
#include "emergency_keys_fixture.h"
#include "features/emergency/data/emergency_trust_record.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/trust/emergency_key_trust.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace emergency {
namespace {

using namespace testing;
using Json = nlohmann::ordered_json;

const std::string kPeer = kOtherAccount;

Json declarationOf(const EmergencyIdentityDeclaration &d)
{
    // A field is known only by its position, so this order has to match the one decode reads.
    return Json::array({d.accountId, d.rootVersion, d.rootPublicKey, d.recipientKeyVersion,
        d.identityKey, d.payload, d.signature});
}

Json certificateOf(const EmergencyDeviceKeyCertificate &c)
{
    return Json::array(
        {c.deviceId, c.serial, c.rootVersion, c.publicKey, c.certificate, c.rootSignature});
}

// A peer of kPeer's account with `count` certificates of distinct devices.
Json peerEntry(std::size_t count)
{
    const auto pair = recipientPair(7);
    const auto keys = EmergencyOwnKeys::instance();
    Json certificates = Json::array();
    EmergencyIdentityDeclaration declaration;
    // Runs at least once so that a count of 0 still yields a declaration. Only the device and its
    // seed change between rounds, and the last round's declaration stands for the whole peer.
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        const auto suffix = std::to_string(100000000000 + i);
        const std::string device = "aaaaaaaa-bbbb-4ccc-8ddd-" + suffix.substr(suffix.size() - 12);
        const auto m = keys->restore(kPeer, device, filled(11), pair.view(), filled(12),
            filled(static_cast<std::uint8_t>(20 + i)), 1, 1);
        declaration = m->declaration();
        if (i < count)
            certificates.push_back(certificateOf(m->certificate()));
    }
    return Json::array({kPeer, declarationOf(declaration), certificates});
}

Json record(Json peers, Json observation = nullptr, std::int64_t sequence = 1)
{
    // Slot 3 is the sequence, slot 4 the peers and slot 5 the observation, which is null when
    // there is none.
    return Json::array({"vesk/emergency-trust/2", kAccount, kDevice, sequence, std::move(peers),
        std::move(observation)});
}

TEST(EmergencyTrustRecord, ReadsOnlyWellFormedVerifiedRecords)
{
    const auto trust = EmergencyKeyTrust::instance();
    const auto one = peerEntry(2);
    auto badCertificate = one;
    // Slot 2 of the entry holds the certificates, so this alters the serial of the second one; the
    // untouched first one must not save the record.
    badCertificate[2][1][1] = 2; // serial 2 is not what the root signed
    auto foreignDeclaration = one;
    // Only the entry's own id changes. The declaration inside still names kPeer, so the two
    // disagree.
    foreignDeclaration[0] = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
    const auto key = b64(filled(9));
    auto v2Short = record(Json::array());
    // Drops the observation slot itself, which is not the same as a null observation.
    v2Short.erase(5);

    const struct
    {
        const char *why;
        Json record;
        bool readable;
    } cases[] = {
        {"a verified peer", record(Json::array({one})), true},
        {"32 certificates", record(Json::array({peerEntry(32)})), true},
        {"an observation", record(Json::array(), Json::array({2, 3, key, key})), true},
        {"33 certificates", record(Json::array({peerEntry(33)})), false},
        {"a peer listed twice", record(Json::array({one, one})), false},
        {"a certificate that fails its rules", record(Json::array({badCertificate})), false},
        {"a declaration of another account", record(Json::array({foreignDeclaration})), false},
        {"sequence 0", record(Json::array(), nullptr, 0), false},
        {"observation generation 0", record(Json::array(), Json::array({0, 3, key, key})), false},
        {"observation digest all zero",
            record(Json::array(), Json::array({2, 3, key, b64(filled(0))})), false},
        {"version 2 without an observation slot", v2Short, false},
        {"another device's record",
            Json::array(
                {"vesk/emergency-trust/2", kAccount, kOtherDevice, 1, Json::array(), nullptr}),
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // dump adds no whitespace, which the byte comparison relies on, and text has to outlive
        // the span taken over it.
        const auto text = c.record.dump();
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
        if (c.readable) {
            const auto snapshot = trust_record::decode(bytes, kAccount, kDevice, *trust);
            // What is read is written back byte for byte.
            EXPECT_EQ(trust_record::encode(kAccount, kDevice, snapshot), text);
        } else {
            EXPECT_ANY_THROW(trust_record::decode(bytes, kAccount, kDevice, *trust));
        }
    }
}

} // namespace
} // namespace emergency
