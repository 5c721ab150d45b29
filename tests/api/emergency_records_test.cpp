// The emergency records through the registry: keys and identities, pre-keys and
// readiness, settings and the shared store, and the inbox round trip in member
// order; nullable payloads are written as null, absent lists read as empty,
// flags default to false, and texts at the sizes the callers allow are carried
// unchanged.
#include "api/model/chats_key_bundle.h"
#include "api/model/emergency_inbox.h"
#include "api/model/emergency_keys.h"
#include "api/model/emergency_prekeys.h"
#include "api/model/emergency_settings.h"
#include "record_cases.h"

#include <gtest/gtest.h>

using namespace api;
using namespace api::test;

namespace {

// A plain literal with no placeholder in it, as kKey32 is too. sub() searches its text again from
// the start after each replacement, so a value that held its own placeholder would keep it
// looping.
constexpr auto kId = "0b7e3f5e-2d6c-4f1a-9a35-3c1d2e4f5a6b";
// 44 Base64 characters with one padding sign stand for 32 bytes (44 / 4 * 3 - 1), so the text has
// the form of a 32-byte key wherever $K appears.
constexpr auto kKey32 = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // The search resumes behind the inserted text, at + to.size(), so a `to` that contains `from`
    // is not replaced a second time and the loop ends. `from` must not be empty: an empty search
    // text matches at every position and the loop would not stop.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Fills the placeholders of the record texts below: $ID, $T and $K become one fixed id, time and
// key. Callers join the texts first and call this once on the result, so placeholders inside
// nested records are filled as well.
std::string sub(std::string text)
{
    // The first pair spells out its type because a braced list of bare braces gives the loop no
    // element type to deduce; the two pairs after it convert to that type. None of the values
    // contains a placeholder, so the order of the pairs does not change the result.
    for (const auto &[from, to] : {std::pair<std::string, std::string> {"$ID", kId},
             {"$T", "2024-02-29T21:00:00.000Z"}, {"$K", kKey32}}) {
        // Unlike replaced(), this search starts again at the beginning after each replacement,
        // which ends because the inserted value does not contain `from`.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, from.size(), to);
    }
    return text;
}

// Still a template: it holds $ID and $K and has to pass through sub() before it is read. Its
// members stand in the order in which the record writes them, since a round trip compares text;
// moving one here breaks each case that embeds it.
const std::string kCertificate
    = R"({"deviceId":"$ID","serial":12,"rootVersion":1,"publicKey":"$K",)"
      R"("certificate":"WyJ2Il0=","rootSignature":"$K"})";
// rootVersion is 1 and recipientKeyVersion 2, so reading one number into the other member would
// change the written text.
const std::string kIdentity = R"({"accountId":"$ID","rootVersion":1,"rootPublicKey":"$K",)"
                              R"("recipientKeyVersion":2,"recipientIdentity":"BQ==",)"
                              R"("declaration":"WyJ2Il0=","signature":"$K"})";
// Holds no placeholder, so cases may use it without sub(). The one true flag, keyUnavailable,
// proves that a set flag survives among seven false ones, and the same text is the expected result
// further down for an answer that names that flag alone.
const std::string kKeyFlags
    = R"({"invalidKey":false,"authorityRequired":false,"keyConflict":false,)"
      R"("keyUnavailable":true,"contactUnavailable":false,"attemptUnavailable":false,)"
      R"("revisionConflict":false,"limitReached":false})";
const std::string kBundle = R"({"registrationId":16380,"identityKey":"BQ==","preKey":"BQ==",)"
                            R"("signedPreKey":"BQ==","signedPreKeySignature":"$K",)"
                            R"("kyberPreKey":"AQID","kyberPreKeySignature":"$K"})";
// Must stay above kSettings, whose initializer joins it in. Strings in one source file are
// initialized from top to bottom, so with the order reversed kSettings would read a string that is
// not yet constructed.
const std::string kTarget = R"({"recipientId":"$ID","consentId":"$ID","keyVersion":1})";
// The recipients list holds one target, so the settings cases also cover a list of records nested
// in a record.
const std::string kSettings = R"({"revision":1,"ciphertext":"AQID","manifest":"WyJ2Il0=",)"
                              R"("signature":"$K","signerDeviceId":"$ID","signerSerial":3,)"
                              R"("recipients":[)"
    + kTarget + "]}";
// keyGeneration is 2147483647, the largest signed 32-bit number, to show that the upper end is
// carried without change. There is no placeholder here, so the store cases skip sub().
const std::string kStore = R"({"keyGeneration":2147483647,"version":1,"ciphertext":"AQID"})";
// A live alert with all its texts present. "WyJ2Il0=" occurs twice, as manifest and as
// signerCertificate, so a replacement aimed at one of them has to include the text around it.
const std::string kAlert = R"({"alertId":"$ID","senderId":"$ID","senderDeviceId":"$ID",)"
                           R"("acceptedAt":"$T","sequence":7,"settingsRevision":1,)"
                           R"("signerSerial":1,"keyVersion":1,"signalType":3,)"
                           R"("ciphertext":"AQID","manifest":"WyJ2Il0=","signature":"$K",)"
                           R"("signerPublicKey":"$K","signerCertificate":"WyJ2Il0=",)"
                           R"("signerRootVersion":1,"signerRootSignature":"$K",)"
                           R"("saved":false,"deleted":false})";
// The same alert record after deletion: the six texts are null, while ids, time, sequence and
// version numbers stay. signerRootVersion therefore remains a required number even here. Sequence
// 8 follows the 7 of kAlert, so both fit on one page in order.
const std::string kTombstone = R"({"alertId":"$ID","senderId":"$ID","senderDeviceId":"$ID",)"
                               R"("acceptedAt":"$T","sequence":8,"settingsRevision":1,)"
                               R"("signerSerial":1,"keyVersion":1,"signalType":3,)"
                               R"("ciphertext":null,"manifest":null,"signature":null,)"
                               R"("signerPublicKey":null,"signerCertificate":null,)"
                               R"("signerRootVersion":1,"signerRootSignature":null,)"
                               R"("saved":true,"deleted":true})";
const std::string kInboxFlags
    = R"({"invalidCursor":false,"notFound":true,"authorityRequired":false})";

// Each text is read into its record and has to come back identical, which checks the member names,
// their order and the treatment of null together. The optional second argument names a case where
// the record type alone does not tell why it is listed.
TEST(EmergencyRecords, EveryRecordRoundTripsInMemberOrder)
{
    // Two kinds of unset member show up in these texts. A payload such as certificate, settings,
    // store or page is written as null, whereas errors is left out altogether: a successful keys
    // answer is just {"ok":true}. In the page case nextCursor is 8, the sequence of the last alert
    // listed.
    runCases({
        roundTrip<EmergencyDeviceCertificate>(sub(kCertificate)),
        roundTrip<PublishEmergencyDeviceKeyRequest>(sub(R"({"certificate":)" + kCertificate + "}")),
        roundTrip<EmergencyKeysResponse>(R"({"ok":true})"),
        roundTrip<EmergencyKeysResponse>(
            R"({"errors":)" + kKeyFlags + R"(,"ok":false})", "a refused publication"),
        roundTrip<EmergencyDeviceKeyResponse>(
            sub(R"({"certificate":)" + kCertificate + R"(,"ok":true})")),
        roundTrip<EmergencyDeviceKeyResponse>(
            R"({"certificate":null,"errors":)" + kKeyFlags + R"(,"ok":false})",
            "nothing published"),
        roundTrip<EmergencyIdentityEnvelope>(sub(kIdentity)),
        roundTrip<PublishEmergencyIdentityRequest>(
            sub(R"({"expectedRootVersion":0,"expectedRecipientKeyVersion":0,"identity":)"
                + kIdentity + "}")),
        roundTrip<EmergencyIdentityResponse>(sub(R"({"identity":)" + kIdentity + R"(,"ok":true})")),
        roundTrip<RevokeEmergencyDeviceKeyRequest>(
            sub(R"({"deviceId":"$ID","serial":1,"rootVersion":1,"rootSignature":"$K"})")),
        roundTrip<ChatKeyBundle>(sub(kBundle)),
        roundTrip<ReservedEmergencyPreKey>(sub(
            R"({"recipientId":"$ID","keyVersion":1,"keyId":2147483647,"bundle":)" + kBundle + "}")),
        roundTrip<EmergencyPublicPreKey>(sub(R"({"keyId":2147483646,"bundle":)" + kBundle + "}")),
        roundTrip<PublishEmergencyPreKeysRequest>(sub(
            R"({"keyVersion":1,"storeVersion":4,"keys":[{"keyId":1,"bundle":)" + kBundle + "}]}")),
        roundTrip<EmergencyPreparationResponse>(
            sub(R"({"settings":)" + kSettings + R"(,"settingsCertificate":)" + kCertificate
                + R"(,"keys":[{"recipientId":"$ID","keyVersion":1,"keyId":5,"bundle":)" + kBundle
                + R"(}],"ok":true})")),
        roundTrip<EmergencyPreparationResponse>(
            R"({"settings":null,"settingsCertificate":null,"keys":null,"ok":false})",
            "a refused preparation writes the three payloads as null and no "
            "errors"),
        roundTrip<EmergencyRecipientReadinessResponse>(
            R"({"keyVersion":0,"availableKeys":256,"ok":true})"),
        roundTrip<EmergencyTarget>(sub(kTarget)),
        roundTrip<EmergencySettingsEnvelope>(sub(kSettings)),
        roundTrip<EmergencySettingsResponse>(
            sub(R"({"settings":)" + kSettings + R"(,"notConfigured":false,"ok":true})")),
        roundTrip<EmergencySettingsResponse>(
            R"({"settings":null,"errors":{"invalidInput":false,"authorityRequired":false,)"
            R"("revisionConflict":true,"contactUnavailable":false,"keyUnavailable":false},)"
            R"("notConfigured":false,"ok":false})",
            "a settings refusal"),
        roundTrip<UpdateEmergencySettingsRequest>(
            sub(R"({"expectedRevision":0,"settings":)" + kSettings + "}")),
        roundTrip<EmergencyAccountStoreEnvelope>(kStore),
        roundTrip<EmergencyAccountStoreResponse>(R"({"store":)" + kStore + R"(,"ok":true})"),
        roundTrip<EmergencyAccountStoreResponse>(
            R"({"store":null,"errors":{"invalidStore":false,"authorityRequired":false,)"
            R"("keyChanged":false,"storeUnavailable":true,"versionConflict":false},"ok":false})",
            "no copy yet"),
        roundTrip<PutEmergencyAccountStoreRequest>(
            R"({"keyGeneration":1,"expectedVersion":0,"version":1,"ciphertext":"AQID"})"),
        roundTrip<EncryptedPanicAlert>(sub(kAlert)),
        roundTrip<EncryptedPanicAlert>(sub(kTombstone), "a tombstone writes its texts as null"),
        roundTrip<EmergencyPageResponse>(sub(R"({"page":{"alerts":[)" + kAlert + "," + kTombstone
            + R"(],"nextCursor":8,"hasMore":false},"ok":true})")),
        roundTrip<EmergencyPageResponse>(
            R"({"page":null,"errors":)" + kInboxFlags + R"(,"ok":false})", "a page refusal"),
        roundTrip<PanicAlertActionResponse>(R"({"errors":)" + kInboxFlags + R"(,"ok":false})"),
        roundTrip<PanicAlertActionResponse>(R"({"ok":true})"),
    });
}

// Here the text read and the text written differ, so each case gives both. They cover what a round
// trip cannot show: members that are missing, null, unknown or in another order on input, and the
// one complete form they are written in.
TEST(EmergencyRecords, AbsentNullAndDefaultMembersReadAsTheRulesSay)
{
    // The largest texts the callers accept travel unchanged.
    const std::string packet(87384, 'A');
    // Both lengths are multiples of four, as padded Base64 text requires: 87384 is 4 * 21846 and
    // 174764 is 4 * 43691. Different letters fill the two texts, so exchanging them would be
    // noticed.
    const std::string manifest(174764, 'B');
    // The inner call swaps the ciphertext, the one place where "AQID" stands. The outer call
    // searches for the manifest value together with the following "signature" name, because the
    // value alone would also match signerCertificate; the replacement puts that name back.
    const std::string largest = replaced(replaced(sub(kAlert), "\"AQID\"", "\"" + packet + "\""),
        "\"WyJ2Il0=\",\"signature\"", "\"" + manifest + "\",\"signature\"");
    // The first text of a case is the input and the second the expected output. The unknown member
    // "extra" disappears, and the identity answer gives ok before errors but is written with ok
    // last. In the offset case midnight on 1 March at +03:00 is 21:00 on 29 February in UTC, so
    // the conversion crosses a leap day and a month.
    runCases({
        readsAs<EmergencyIdentityResponse>("an identity answer without identity",
            R"({"ok":false,"errors":{"keyUnavailable":true}})",
            R"({"identity":null,"errors":)" + kKeyFlags + R"(,"ok":false})"),
        readsAs<EmergencyKeyErrors>("a null flag reads as false", R"({"invalidKey":null})",
            R"({"invalidKey":false,"authorityRequired":false,"keyConflict":false,)"
            R"("keyUnavailable":false,"contactUnavailable":false,"attemptUnavailable":false,)"
            R"("revisionConflict":false,"limitReached":false})"),
        readsAs<EmergencySettingsResponse>("a settings answer of ok alone", R"({"ok":true})",
            R"({"settings":null,"notConfigured":false,"ok":true})"),
        readsAs<EmergencySettingsErrors>("settings flags are all written",
            R"({"keyUnavailable":null})",
            R"({"invalidInput":false,"authorityRequired":false,"revisionConflict":false,)"
            R"("contactUnavailable":false,"keyUnavailable":false})"),
        readsAs<EmergencySettingsEnvelope>("an envelope without recipients",
            R"({"revision":1,"ciphertext":"c","manifest":"m","signature":"s",)"
            R"("signerDeviceId":"d","signerSerial":1,"extra":[1]})",
            R"({"revision":1,"ciphertext":"c","manifest":"m","signature":"s",)"
            R"("signerDeviceId":"d","signerSerial":1,"recipients":[]})"),
        readsAs<PublishEmergencyPreKeysRequest>("a pre-key upload without keys",
            R"({"keyVersion":1,"storeVersion":0})",
            R"({"keyVersion":1,"storeVersion":0,"keys":[]})"),
        readsAs<EmergencyPageResponse>("a page without alerts, or with alerts null",
            R"({"page":{"alerts":null,"nextCursor":0,"hasMore":false},"ok":true})",
            R"({"page":{"alerts":[],"nextCursor":0,"hasMore":false},"ok":true})"),
        readsAs<EmergencyPageResponse>(
            "ok with page null reads", R"({"page":null,"ok":true})", R"({"page":null,"ok":true})"),
        readsAs<EmergencyInboxErrors>("inbox errors with no flags", "{}",
            R"({"invalidCursor":false,"notFound":false,"authorityRequired":false})"),
        readsAs<EncryptedPanicAlert>("an acceptance time with an offset reads in UTC",
            replaced(sub(kAlert), "2024-02-29T21:00:00.000Z", "2024-03-01T00:00:00+03:00"),
            sub(kAlert)),
        readsAs<EncryptedPanicAlert>(
            "the largest packet and manifest the callers accept", largest, largest),
    });
}

// These texts must fail to read, and the failure has to mention each name listed with the case.
// The names run from the outer record inwards to the member, though a level between them may be
// left out, as EmergencySettingsEnvelope is in the settings case.
TEST(EmergencyRecords, AnswersThatMustNotReadNameTheRecordAndMember)
{
    // Built from kAlert by cutting out one member, so the missing signerRootVersion is the entry's
    // single fault.
    const std::string withoutRootVersion = [] {
        std::string text = sub(kAlert);
        // The erased piece includes its trailing comma, which keeps the rest valid JSON; otherwise
        // the case would fail for its syntax and not for the missing member. The piece must match
        // kAlert exactly, since erase() throws std::out_of_range when find() returns npos.
        text.erase(text.find(R"("signerRootVersion":1,)"),
            std::string(R"("signerRootVersion":1,)").size());
        return text;
    }();
    // The store case lists two records and no member, because its version is present but has the
    // wrong type. The page case shows that one bad alert refuses the whole answer instead of being
    // skipped.
    runCases({
        refused<EmergencyKeysResponse>(
            "keys answer without ok", R"({"errors":{}})", {"EmergencyKeysResponse", "ok"}),
        refused<EmergencyDeviceKeyResponse>("certificate without rootSignature",
            sub(R"({"certificate":{"deviceId":"$ID","serial":1,"rootVersion":1,)"
                R"("publicKey":"$K","certificate":"AA=="},"ok":true})"),
            {"EmergencyDeviceKeyResponse", "EmergencyDeviceCertificate", "rootSignature"}),
        refused<EmergencyRecipientReadinessResponse>("readiness without availableKeys",
            R"({"keyVersion":1,"ok":true})",
            {"EmergencyRecipientReadinessResponse", "availableKeys"}),
        refused<ReservedEmergencyPreKey>("a bundle without kyberPreKeySignature",
            sub(R"({"recipientId":"$ID","keyVersion":1,"keyId":1,"bundle":{"registrationId":1,)"
                R"("identityKey":"BQ==","preKey":"BQ==","signedPreKey":"BQ==",)"
                R"("signedPreKeySignature":"$K","kyberPreKey":"AQID"}})"),
            {"ReservedEmergencyPreKey", "ChatKeyBundle", "kyberPreKeySignature"}),
        refused<EmergencyPublicPreKey>(
            "a pre-key without its bundle", R"({"keyId":1})", {"EmergencyPublicPreKey", "bundle"}),
        refused<EmergencySettingsResponse>("settings whose recipient lacks keyVersion",
            sub(R"({"settings":{"revision":1,"ciphertext":"c","manifest":"m","signature":"s",)"
                R"("signerDeviceId":"d","signerSerial":1,"recipients":[{"recipientId":"$ID",)"
                R"("consentId":"$ID"}]},"notConfigured":false,"ok":true})"),
            {"EmergencySettingsResponse", "EmergencyTarget", "keyVersion"}),
        refused<EmergencyAccountStoreResponse>("a store version given as text",
            R"({"store":{"keyGeneration":1,"version":"1","ciphertext":"c"},"ok":true})",
            {"EmergencyAccountStoreResponse", "EmergencyAccountStoreEnvelope"}),
        refused<EmergencyPageResponse>("one entry without signerRootVersion fails the page",
            R"({"page":{"alerts":[)" + withoutRootVersion
                + R"(],"nextCursor":7,"hasMore":false},"ok":true})",
            {"EmergencyPageResponse", "EncryptedPanicAlert", "signerRootVersion"}),
        refused<EmergencyPageResponse>("a page without nextCursor",
            R"({"page":{"alerts":[],"hasMore":false},"ok":true})",
            {"EmergencyPageResponse", "EmergencyPage", "nextCursor"}),
        refused<PanicAlertActionResponse>(
            "an action answer without ok", "{}", {"PanicAlertActionResponse", "ok"}),
    });
}

// Covers records assembled through builders instead of read from JSON. A required nested record
// that is incomplete fails the outer build, and the message wraps the inner one, giving outer
// class, field, inner class and inner member.
TEST(EmergencyRecords, NestedBuildFailuresNameTheOuterRecordAndMember)
{
    // settings is not touched at all, yet its builder still runs when the request is built and
    // stops at revision, the envelope's first member.
    EXPECT_EQ(buildFailure([] {
        make<UpdateEmergencySettingsRequest>([](UpdateEmergencySettingsRequestBuilder &b) {
            b.set(&UpdateEmergencySettingsRequest::expectedRevision, 0);
        });
    }),
        "Tried to build class \"UpdateEmergencySettingsRequest\" but "
        "nested builder for field "
        "\"settings\" threw: Tried to construct class "
        "\"EmergencySettingsEnvelope\" with null "
        "for non-nullable field \"revision\".");
    // "(built)" is the result of buildFailure when nothing fails. keys is left unset here, and
    // unlike a missing nested record a missing list is no error.
    EXPECT_EQ(buildFailure([] {
        make<PublishEmergencyPreKeysRequest>([](PublishEmergencyPreKeysRequestBuilder &b) {
            b.set(&PublishEmergencyPreKeysRequest::keyVersion, 1)
                .set(&PublishEmergencyPreKeysRequest::storeVersion, 0);
        });
    }),
        "(built)")
        << "an untouched list builds empty";
    EXPECT_EQ(buildFailure([] {
        make<EmergencyPublicPreKey>([](EmergencyPublicPreKeyBuilder &b) {
            b.set(&EmergencyPublicPreKey::keyId, 1);
            // Setting registrationId moves the failure on to the next required member, so the
            // message names identityKey.
            b.nested(&EmergencyPublicPreKey::bundle).set(&ChatKeyBundle::registrationId, 1);
        });
    }),
        "Tried to build class \"EmergencyPublicPreKey\" but nested builder "
        "for field \"bundle\" "
        "threw: Tried to construct class \"ChatKeyBundle\" with null for "
        "non-nullable field "
        "\"identityKey\".");
    // A nullable nested record behaves differently from the required ones above: left untouched,
    // it stays null and its required members are not asked for. ok is the one value that has to be
    // supplied.
    const auto settings = make<EmergencySettingsResponse>(
        [](EmergencySettingsResponseBuilder &b) { b.set(&EmergencySettingsResponse::ok, true); });
    // notConfigured was not set and is written as false, settings is written as null, and the
    // unset errors member does not appear.
    EXPECT_EQ(write(settings), R"({"settings":null,"notConfigured":false,"ok":true})");
}

} // namespace
