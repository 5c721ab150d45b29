// The PIN records through the registry: the legacy PIN, the device-PIN attempts and sessions, the
// configuration road and the alert material round trip in member order; flags default to false;
// payloads are written as null; the free-form errors value is kept as it came; and the build
// check names what is missing, nested members included.
#include "api/model/device_pin.h"
#include "api/model/device_pin_configuration.h"
#include "api/model/emergency_material.h"
#include "api/model/pin.h"
#include "record_cases.h"

#include <gtest/gtest.h>

using namespace api;
using namespace api::test;

namespace {

// The identifier that $ID expands to in the JSON texts. The builder and masking tests also pass it
// directly, so a change here reaches both kinds of use.
constexpr auto kId = "0b7e3f5e-2d6c-4f1a-9a35-3c1d2e4f5a6b";
// The text that $SALT expands to. It fills the salt member of the legacy PIN records, which the
// masking test treats as an ordinary member: only the second value of ConfigurePinRequest, the
// proof, is searched for there.
constexpr auto kSalt = "AAECAwQFBgcICQoLDA0ODw==";
// The text that $K expands to wherever a record carries a key, proof, grant, capability or PIN
// message. The masking test searches printed records for exactly this value, so it must stay
// distinctive enough not to turn up in a record's text by chance.
constexpr auto kKey32 = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";

// Expands the four markers in a JSON text and returns the result; a text without markers comes
// back unchanged. The argument is taken by value because it is edited in place. A new marker must
// not be the beginning of another one, or the order of the pairs would start to matter.
std::string sub(std::string text)
{
    // Only the first pair spells out its type, and the braces after it take the list's element
    // type from that one. Removing the spelled type would leave the loop nothing to deduce from.
    for (const auto &[from, to] : {std::pair<std::string, std::string> {"$ID", kId},
             {"$T", "2024-02-29T21:00:00.000Z"}, {"$SALT", kSalt}, {"$K", kKey32}}) {
        // Each search starts again at the front of the text, so every occurrence is replaced, as
        // with the two $K in "messages":["$K","$K"]. The loop ends only because no replacement
        // contains its own marker; a value holding "$K" under $K would be found again forever.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, from.size(), to);
    }
    return text;
}

// The attempt errors with pinLocked alone set, every flag written and in member order. Three paths
// must arrive at this one text: a refusal that round trips, an input holding only
// {"pinLocked":true}, and a record built by setting that single flag. A flag added to the record
// has to be added here at its own position.
const std::string kAttemptFlags = R"({"invalidInput":false,"revisionConflict":false,)"
                                  R"("attemptUnavailable":false,"pinInvalid":false,)"
                                  R"("pinLocked":true,"protectionRequired":false})";
// The configuration errors with authorityRequired alone set, shared by the ticket refusal and the
// activation refusal. It holds no markers, so those cases can join it into their text without
// calling sub.
const std::string kConfigurationFlags
    = R"({"invalidInput":false,"authorityRequired":true,"revisionConflict":false,)"
      R"("registrationUnavailable":false,"codesEqual":false,"migrationRequired":false,)"
      R"("emergencySetupRequired":false})";
// One packet whose $ID is still unexpanded, so each use has to pass through sub, directly or as
// part of kMaterial.
const std::string kPacket
    = R"({"recipientId":"$ID","keyVersion":2,"signalType":3,"ciphertext":"AQID"})";
// A material holding the same packet twice, which shows that a list keeps duplicates. It is put
// together from kPacket during static initialization, which runs from top to bottom within a
// source file, so kPacket has to stay defined above it. The markers of both are expanded later,
// when a case calls sub on the whole text.
const std::string kMaterial
    = R"({"manifest":"WyJ2ZXNrIl0=","signature":"$K","packets":[)" + kPacket + "," + kPacket + "]}";
// The written form of a material without content: both texts are present but empty, and the list
// is written as [] instead of being left out. It has no markers, so it can be compared with
// written output as it stands.
const std::string kEmptyMaterial = R"({"manifest":"","signature":"","packets":[]})";

// The single text of each case is both the input and the expected output, so it has to be in
// written form already. Payload members such as status, attempt, ticket and revision appear as
// null when empty, while absent errors, panicRequest and removalKey are left out. An "errors":null
// here would not come back, because it is read as none and then dropped.
TEST(PinRecords, EveryRecordRoundTripsInMemberOrder)
{
    // Times need three fraction digits and a Z to survive unchanged, since 2024-01-01T00:00:00Z is
    // written back as 2024-01-01T00:00:00.000Z. Where kMaterial is part of a case, the joining
    // happens inside the call of sub, so that the markers within the packets are expanded too.
    runCases({
        roundTrip<PinStatusResponse>(
            sub(R"({"status":{"configured":true,"salt":"$SALT","lockedUntil":"$T"},"ok":true})")),
        roundTrip<PinStatusResponse>(
            R"({"status":{"configured":false,"salt":null,"lockedUntil":null},"ok":true})",
            "a status without a PIN writes both nulls and no errors"),
        roundTrip<ConfigurePinRequest>(sub(R"({"salt":"$SALT","proof":"$K"})")),
        roundTrip<ConfigurePinResponse>(
            R"({"errors":{"invalidInput":false,"alreadyConfigured":true},"ok":false})"),
        roundTrip<ChangePinRequest>(sub(R"({"salt":"$SALT","proof":"$K"})")),
        roundTrip<ChangePinResponse>(
            R"({"errors":{"invalidInput":false,"notConfigured":true},"ok":false})"),
        roundTrip<RemovePinResponse>(R"({"ok":true})"),
        roundTrip<DevicePinStatusResponse>(
            sub(R"({"status":{"protocolVersion":1,"revision":3,"configured":true,)"
                R"("migrationRequired":false,"lockedUntil":"$T"},"ok":true})")),
        roundTrip<PreparePinAttemptRequest>(R"({"expectedRevision":0})"),
        roundTrip<PreparePinAttemptResponse>(
            sub(R"({"attempt":{"attemptId":"$ID","credentialId":"vesk/pin/1/a/b/c",)"
                R"("revision":1,"expiresAt":"$T"},"ok":true})")),
        roundTrip<PreparePinAttemptResponse>(
            R"({"attempt":null,"errors":)" + kAttemptFlags + R"(,"ok":false})", "a refusal"),
        roundTrip<BeginPinAttemptRequest>(sub(R"({"attemptId":"$ID","message":"$K"})")),
        roundTrip<BeginPinAttemptResponse>(
            sub(R"({"challenge":{"attemptId":"$ID","context":"vesk/pin/1|c|1|a|unlock",)"
                R"("messages":["$K","$K"],"expiresAt":"$T"},"ok":true})")),
        roundTrip<FinishPinAttemptRequest>(
            sub(R"({"attemptId":"$ID","message":"$K","material":)" + kMaterial + "}")),
        roundTrip<FinishPinAttemptRequest>(
            sub(R"({"attemptId":"$ID","message":"$K","material":)" + kEmptyMaterial + "}"),
            "a finish with the empty material"),
        roundTrip<PinAccessResponse>(
            sub(R"({"access":{"grant":"$K","expiresAt":"$T"},"ok":true})")),
        roundTrip<RenewPinSessionRequest>(sub(R"({"grant":"$K"})")),
        roundTrip<ClosePinSessionRequest>(sub(R"({"grant":"$K"})")),
        roundTrip<ClosePinSessionResponse>(R"({"ok":true})"),
        roundTrip<EmergencyPacket>(sub(kPacket)),
        roundTrip<EmergencyMaterial>(sub(kMaterial)),
        roundTrip<PreparePinConfigurationRequest>(
            R"({"expectedRevision":7,"target":"normal-and-panic","purpose":"change"})"),
        roundTrip<PinConfigurationResponse>(
            sub(R"({"ticket":{"registrationId":"$ID","capability":"$K",)"
                R"("credentialId":"vesk/pin/1/a/b/c","revision":1,"expiresAt":"$T",)"
                R"("removalKey":"$K"},"ok":true})")),
        roundTrip<PinConfigurationResponse>(
            R"({"ticket":null,"errors":)" + kConfigurationFlags + R"(,"ok":false})",
            "a configuration refusal"),
        roundTrip<RegisterDevicePinRequest>(
            sub(R"({"registrationId":"$ID","capability":"$K","normalRequest":"$K",)"
                R"("panicRequest":"$K"})")),
        roundTrip<RegisterDevicePinRequest>(
            sub(R"({"registrationId":"$ID","capability":"$K","normalRequest":"$K"})"),
            "a register request without a panic PIN has no panicRequest"),
        roundTrip<RegisterDevicePinResponse>(
            sub(R"({"registration":{"normalResponse":"$K","panicResponse":null},"ok":true})")),
        roundTrip<StageDevicePinRequest>(
            sub(R"({"registrationId":"$ID","capability":"$K","normalUpload":"$K",)"
                R"("normalLoginRequest":"$K","panicUpload":"$K"})")),
        roundTrip<StageDevicePinResponse>(
            sub(R"({"staged":{"context":"vesk/pin/1|c|1|r|activate","normalResponse":"$K",)"
                R"("expiresAt":"$T"},"ok":true})")),
        roundTrip<ActivateDevicePinRequest>(
            sub(R"({"registrationId":"$ID","capability":"$K","confirmation":"$K"})")),
        roundTrip<DevicePinConfigurationResponse>(R"({"revision":4,"ok":true})"),
        roundTrip<DevicePinConfigurationResponse>(
            R"({"revision":null,"errors":)" + kConfigurationFlags + R"(,"ok":false})",
            "an activation refusal"),
        roundTrip<RemoveDevicePinRequest>(
            sub(R"({"expectedRevision":0,"registrationId":"$ID","capability":"$K"})")),
        roundTrip<UnprotectedPinRecoveryResponse>(
            sub(R"({"recovery":{"credentialId":"vesk/pin/1/a/b/c","revision":12,)"
                R"("removalKey":"$K"},"ok":true})")),
    });
}

// These inputs differ from what is written back, so each case gives both texts. Absent and null
// flags both become false, a missing list becomes [], and a missing payload becomes null. Unknown
// members such as "extra" and "unknown" are dropped. The errors of PinStatusResponse are the
// exception to fixed flags: an object, list or plain text is kept as it is, with "z" still ahead
// of "a".
TEST(PinRecords, AbsentNullAndFreeFormMembersReadAsTheRulesSay)
{
    // The two offset cases cross a boundary in opposite directions. 2024-03-01T02:00:00+03:00
    // loses three hours and lands on the leap day, 2024-02-29T23:00:00.000Z, whereas
    // 2024-03-01T00:30:00-01:00 gains one hour and becomes 01:30 on the same day.
    runCases({
        readsAs<PinStatusResponse>("the free-form errors keep an object's key order",
            R"({"status":{"configured":false},"ok":true,"errors":{"z":1,"a":[true,null]}})",
            R"({"status":{"configured":false,"salt":null,"lockedUntil":null},"ok":true,)"
            R"("errors":{"z":1,"a":[true,null]}})"),
        readsAs<PinStatusResponse>("the free-form errors may be a list",
            R"({"status":{"configured":false},"ok":false,"errors":["x",1.5]})",
            R"({"status":{"configured":false,"salt":null,"lockedUntil":null},"ok":false,)"
            R"("errors":["x",1.5]})"),
        readsAs<PinStatusResponse>("the free-form errors may be a text or a number",
            R"({"status":{"configured":false},"ok":false,"errors":"busy"})",
            R"({"status":{"configured":false,"salt":null,"lockedUntil":null},"ok":false,)"
            R"("errors":"busy"})"),
        readsAs<PinStatusResponse>("null errors read as none",
            R"({"status":{"configured":false},"ok":true,"errors":null})",
            R"({"status":{"configured":false,"salt":null,"lockedUntil":null},"ok":true})"),
        readsAs<PinStatusResponse>("a lock time with an offset reads as the UTC instant",
            R"({"status":{"configured":true,"salt":"s","lockedUntil":"2024-03-01T02:00:00+03:00"},)"
            R"("ok":true})",
            R"({"status":{"configured":true,"salt":"s","lockedUntil":"2024-02-29T23:00:00.000Z"},)"
            R"("ok":true})"),
        readsAs<ConfigurePinResponse>("an empty errors object has both flags false",
            R"({"errors":{},"ok":false})",
            R"({"errors":{"invalidInput":false,"alreadyConfigured":false},"ok":false})"),
        readsAs<ChangePinResponse>("a null flag reads as false",
            R"({"errors":{"notConfigured":null,"invalidInput":true},"ok":false})",
            R"({"errors":{"invalidInput":true,"notConfigured":false},"ok":false})"),
        readsAs<ChangePinResponse>(
            "only ok false has no errors record", R"({"ok":false})", R"({"ok":false})"),
        readsAs<RemovePinResponse>("a removal answer's errors are not read",
            R"({"errors":{"pinInvalid":true},"ok":true})", R"({"ok":true})"),
        readsAs<PreparePinAttemptResponse>("attempt errors from an object with one flag",
            R"({"errors":{"pinLocked":true},"ok":false,"extra":1})",
            R"({"attempt":null,"errors":)" + kAttemptFlags + R"(,"ok":false})"),
        readsAs<BeginPinAttemptResponse>("a challenge without messages reads an empty list",
            R"({"challenge":{"attemptId":"a","context":"c","expiresAt":"2024-01-01T00:00:00Z"},)"
            R"("ok":true})",
            R"({"challenge":{"attemptId":"a","context":"c","messages":[],)"
            R"("expiresAt":"2024-01-01T00:00:00.000Z"},"ok":true})"),
        readsAs<DevicePinStatusResponse>("a status with a null lock writes it as null",
            R"({"ok":true,"status":{"lockedUntil":null,"migrationRequired":true,)"
            R"("configured":false,"revision":0,"protocolVersion":1}})",
            R"({"status":{"protocolVersion":1,"revision":0,"configured":false,)"
            R"("migrationRequired":true,"lockedUntil":null},"ok":true})"),
        readsAs<EmergencyMaterial>("a material without packets has none",
            R"({"manifest":"","signature":""})", kEmptyMaterial),
        readsAs<PinConfigurationResponse>("errors null reads as no errors record",
            R"({"ticket":null,"errors":null,"ok":true})", R"({"ticket":null,"ok":true})"),
        readsAs<PinConfigurationErrors>("every configuration flag defaults to false",
            R"({"codesEqual":null,"unknown":true})",
            R"({"invalidInput":false,"authorityRequired":false,"revisionConflict":false,)"
            R"("registrationUnavailable":false,"codesEqual":false,"migrationRequired":false,)"
            R"("emergencySetupRequired":false})"),
        readsAs<RegisterDevicePinResponse>("a registration without a panic response",
            R"({"registration":{"normalResponse":"n"},"ok":true})",
            R"({"registration":{"normalResponse":"n","panicResponse":null},"ok":true})"),
        readsAs<DevicePinConfigurationResponse>("a missing revision reads as none",
            R"({"ok":false})", R"({"revision":null,"ok":false})"),
        readsAs<PinConfigurationResponse>("a ticket's expiry with an offset reads in UTC",
            R"({"ticket":{"registrationId":"r","capability":"c","credentialId":"i",)"
            R"("revision":1,"expiresAt":"2024-03-01T00:30:00-01:00"},"ok":true})",
            R"({"ticket":{"registrationId":"r","capability":"c","credentialId":"i",)"
            R"("revision":1,"expiresAt":"2024-03-01T01:30:00.000Z"},"ok":true})"),
    });
}

// The names in braces run from the outermost record down to the member at fault, for example
// PinStatusResponse, PinStatus, configured. This keeps a nested failure traceable to the answer
// that contained it. Some cases list the record names alone and leave the member open.
TEST(PinRecords, AnswersThatMustNotReadNameTheRecordAndMember)
{
    // Required members have no fallback, unlike flags and lists. Types are not converted either:
    // ok given as the text "true" is refused, and so is a revision of 1.0, although its value is a
    // whole number. A null inside packets is refused too, while a packets member that is missing
    // altogether reads as empty.
    runCases({
        refused<PinStatusResponse>(
            "status answer without status", R"({"ok":true})", {"PinStatusResponse", "status"}),
        refused<PinStatusResponse>("status without configured", R"({"status":{},"ok":true})",
            {"PinStatusResponse", "PinStatus", "configured"}),
        refused<ConfigurePinResponse>(
            "configure answer without ok", R"({"errors":{}})", {"ConfigurePinResponse", "ok"}),
        refused<DevicePinStatusResponse>(
            "device status without status", R"({"ok":true})", {"DevicePinStatusResponse"}),
        refused<PreparePinAttemptResponse>("attempt without expiresAt",
            R"({"attempt":{"attemptId":"a","credentialId":"c","revision":1},"ok":true})",
            {"PreparePinAttemptResponse", "PreparedPinAttempt", "expiresAt"}),
        refused<PinAccessResponse>("access without grant",
            R"({"access":{"expiresAt":"2024-01-01T00:00:00Z"},"ok":true})",
            {"PinAccessResponse", "PinAccess", "grant"}),
        refused<ClosePinSessionResponse>(
            "close answer with ok as text", R"({"ok":"true"})", {"ClosePinSessionResponse"}),
        refused<EmergencyPacket>("packet without keyVersion",
            R"({"recipientId":"r","signalType":3,"ciphertext":"AQID"})",
            {"EmergencyPacket", "keyVersion"}),
        refused<EmergencyMaterial>("a null packet",
            R"({"manifest":"","signature":"","packets":[null]})", {"EmergencyMaterial"}),
        refused<PinConfigurationResponse>("ticket revision as 1.0",
            R"({"ticket":{"registrationId":"r","capability":"c","credentialId":"i",)"
            R"("revision":1.0,"expiresAt":"2024-01-01T00:00:00Z"},"ok":true})",
            {"PinConfigurationResponse", "PinConfigurationTicket"}),
        refused<UnprotectedPinRecoveryResponse>("recovery without removalKey",
            R"({"recovery":{"credentialId":"c","revision":1},"ok":true})",
            {"UnprotectedPinRecoveryResponse", "UnprotectedPinRecovery", "removalKey"}),
    });
}

// Checks the exact failure texts first, then equality, hashing and defaults of records that do
// build. The texts are compared whole, so a change of wording or of member order in the records
// shows up here.
TEST(PinRecords, BuildingChecksRequiredMembersAndDefaults)
{
    // A finish request needs its material, and the material its texts.
    EXPECT_EQ(buildFailure([] {
        // The material is never touched, yet it is required, so its builder is run empty and fails
        // on manifest, its first member. The outer text then wraps the inner one, naming the field
        // and the cause.
        make<FinishPinAttemptRequest>([](FinishPinAttemptRequestBuilder &b) {
            b.set(&FinishPinAttemptRequest::attemptId, kId)
                .set(&FinishPinAttemptRequest::message, kKey32);
        });
    }),
        "Tried to build class \"FinishPinAttemptRequest\" but nested builder for field "
        "\"material\" threw: Tried to construct class \"EmergencyMaterial\" with null for "
        "non-nullable field \"manifest\".");
    EXPECT_EQ(buildFailure([] {
        make<EmergencyMaterial>([](EmergencyMaterialBuilder &b) {
            // An empty text counts as present, because the check looks for null and not for
            // emptiness. The failure therefore moves on to signature.
            b.set(&EmergencyMaterial::manifest, "");
            // The list accessor hands out the builder's own list, so the packet is added in place.
            // Its presence does not make up for the missing signature.
            b.list(&EmergencyMaterial::packets).push_back({"r", 1, 3, "AQID"});
        });
    }),
        "Tried to construct class \"EmergencyMaterial\" with null for non-nullable field "
        "\"signature\".");
    EXPECT_EQ(buildFailure([] {
        // Both signalType and ciphertext are missing here, and the failure names signalType
        // because it comes first in member order.
        make<EmergencyPacket>([](EmergencyPacketBuilder &b) {
            b.set(&EmergencyPacket::recipientId, kId).set(&EmergencyPacket::keyVersion, 1);
        });
    }),
        "Tried to construct class \"EmergencyPacket\" with null for non-nullable field "
        "\"signalType\".");

    // The empty material: both texts present and empty, no packets; an untouched list is empty.
    const auto empty = make<EmergencyMaterial>([](EmergencyMaterialBuilder &b) {
        b.set(&EmergencyMaterial::manifest, "").set(&EmergencyMaterial::signature, "");
    });
    EXPECT_EQ(write(empty), kEmptyMaterial);
    // A material read without a packets member equals one built with the list untouched, so absent
    // and empty packets cannot be told apart after reading.
    EXPECT_EQ(empty, read<EmergencyMaterial>(R"({"manifest":"","signature":""})"));

    // Packets compare in order.
    const EmergencyPacket a {kId, 1, 3, "AQID"};
    const EmergencyPacket b {kId, 2, 3, "BAUG"};
    // Builds a new material on each call, so the comparisons below are between separate objects
    // and can only succeed by value. The inner callback holds packets by reference, which works
    // because the record is finished before this function returns.
    const auto material = [](std::vector<EmergencyPacket> packets) {
        return make<EmergencyMaterial>([&](EmergencyMaterialBuilder &m) {
            m.set(&EmergencyMaterial::manifest, "bQ==").set(&EmergencyMaterial::signature, "cw==");
            m.list(&EmergencyMaterial::packets) = packets;
        });
    };
    EXPECT_EQ(material({a, b}), material({a, b}));
    EXPECT_EQ(hashOf(material({a, b})), hashOf(material({a, b})));
    // The same two packets in the other order make a different material, so code that sorts or
    // regroups packets changes the record's value.
    EXPECT_NE(material({a, b}), material({b, a}));

    // Flag records start false, so a built one writes every flag.
    EXPECT_EQ(write(make<PinAttemptErrors>(
                  [](PinAttemptErrorsBuilder &e) { e.set(&PinAttemptErrors::pinLocked, true); })),
        kAttemptFlags);
    // The empty callback is enough because every member of this record has a default, so nothing
    // is left for the required-member check to refuse.
    EXPECT_EQ(write(make<ConfigurePinErrors>([](auto &) {})),
        R"({"invalidInput":false,"alreadyConfigured":false})");
}

// Each record printed here carries kKey32 in at least one member: a grant, a capability, a removal
// key or a proof.
TEST(PinRecords, SecretsStayOutOfTheTextForm)
{
    const auto grant
        = read<PinAccessResponse>(sub(R"({"access":{"grant":"$K","expiresAt":"$T"},"ok":true})"));
    // This ticket holds the key twice, as capability and as removalKey. Since both have the same
    // value, one search for it in the printed text covers both members.
    const auto ticket = read<PinConfigurationResponse>(
        sub(R"({"ticket":{"registrationId":"$ID","capability":"$K","credentialId":"c",)"
            R"("revision":1,"expiresAt":"$T","removalKey":"$K"},"ok":true})"));
    for (const std::string &text : {toText(grant), toText(ticket),
             toText(ConfigurePinRequest {kSalt, kKey32}), toText(RenewPinSessionRequest {kKey32}),
             toText(RemoveDevicePinRequest {0, kId, kKey32})}) {
        EXPECT_EQ(text.find(kKey32), std::string::npos) << text;
        // Finding the mask shows that a secret member is still listed with its value hidden.
        // Without this check, a text form that dropped such members entirely would pass as well.
        EXPECT_NE(text.find(std::string(kSecretMask)), std::string::npos) << text;
    }
}

} // namespace
