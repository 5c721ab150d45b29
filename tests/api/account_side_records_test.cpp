// The account-side records through the registry: every record round trips in its member order,
// every error-flag record starts false and keeps its order, secrets stay out of the text form,
// and the build check names what is missing.
#include "api/model/avatar.h"
#include "api/model/blocked_users.h"
#include "api/model/contact_requests.h"
#include "api/model/contacts.h"
#include "api/model/device_links.h"
#include "api/model/devices.h"
#include "api/model/diagnostics.h"
#include "api/model/photo.h"
#include "api/model/profile_request_key.h"
#include "api/model/push_registration.h"
#include "api/model/record_hash.h"
#include "api/model/record_text.h"
#include "api/model/register_user.h"
#include "api/model/user_profile.h"
#include "api/model/user_search.h"
#include "api/serializer_registry.h"
#include "record_io.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace api;

namespace {

using api::test::read;
using api::test::write;

// Erases the record type so that cases for different records fit in one vector. The template
// instantiation in trip() is the last place that knows R; after that the loop only handles a name,
// a callable and a text.
struct RoundTrip
{
    // Comes from R::kName, the same name the registry lists, so the test can look the record up
    // there and label its failures with it.
    std::string name;
    std::function<void(const std::string &)> check;
    // May still hold the $ID and $T placeholders: the test passes it through sub() before calling
    // check, so check itself never sees a placeholder.
    std::string json;
};

// Reads the text, writes it back unchanged, and reads an equal record with an equal hash.
template <class R> RoundTrip trip(std::string json)
{
    // The lambda captures nothing and gets the text as an argument, so moving json into the last
    // member does not pull it out from under the check.
    return {std::string(R::kName),
        [](const std::string &text) {
            const R first = read<R>(text);
            // Compares text, not values, so each case must be spelled just as the record writes
            // it: members in order, no spaces, a null where the record writes one, and no key
            // where it leaves an empty member out. For example, avatarId appears as null in a
            // UserSearchItem while an empty requestId is absent.
            EXPECT_EQ(write(first), text);
            // Reads from the written text to get a second, separate object. The equality and hash
            // checks below then compare contents, not one object with itself.
            const R second = read<R>(write(first));
            EXPECT_TRUE(first == second);
            EXPECT_EQ(hashOf(first), hashOf(second));
            // A builder seeded from a record and built without changes has to give the record
            // back. A member that the builder forgets to copy shows up here, although reading and
            // writing would both pass.
            EXPECT_TRUE(Builder<R>(first).build() == first);
        },
        std::move(json)};
}

constexpr auto kId = "0b7e3f5e-2d6c-4f1a-9a35-3c1d2e4f5a6b";
// A leap day with three fractional digits and a Z. The text comparison demands that time members
// come back in this very form; expiresAt in kRequest does the same with six digits.
constexpr auto kTime = "2024-02-29T21:00:00.000Z";

// Fills in the placeholders. Running it twice is harmless, since the first pass leaves none
// behind; this lets some cases call it while they are built and others leave it to the test.
std::string sub(std::string text)
{
    for (const auto &[from, to] :
        {std::pair<std::string, std::string> {"$ID", kId}, {"$T", kTime}}) {
        // Each search starts again at the beginning of the text, so the loop ends only because
        // neither replacement contains its own placeholder. A value for $T that itself held "$T"
        // would loop forever.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, from.size(), to);
    }
    return text;
}

const std::string kProfile
    = R"({"id":"$ID","nickname":"alice","displayName":"Алиса","createdAt":"$T","avatarId":"$ID"})";
const std::string kKey
    = R"({"keyId":"$ID","publicKey":"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=","protocolVersion":1})";
const std::string kGreeting
    = R"({"protocolVersion":1,"senderKeyId":"$ID","recipientKeyId":"$ID",)"
      R"("nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","ciphertext":"3q2+7w=="})";
// Exactly one flag is true, in the middle of the list. The text serves three cases: the errors
// record by itself and, nested, the answers to blocking a user and to a contact request.
const std::string kRequestErrors
    = R"({"invalidUser":false,"invalidGreeting":false,"requestUnavailable":false,)"
      R"("requestConflict":true,"alreadyContact":false,"keyStale":false,)"
      R"("limitReached":false,"retryLater":false,"invalidCursor":false})";
// Built from kGreeting and kKey when the program starts. Strings in one file are initialised from
// top to bottom, so this one must stay below both. It covers a nested record that is present
// (senderKey) and one that is null (recipientKey), plus a time with microseconds.
const std::string kRequest
    = R"({"id":"$ID","senderId":"$ID","recipientId":"$ID","nickname":"bob",)"
      R"("displayName":null,"avatarId":null,"status":"pending","createdAt":"$T",)"
      R"("expiresAt":"2024-03-30T21:00:00.000001Z","consentId":null,"greeting":)"
    + kGreeting + R"(,"senderKey":)" + kKey + R"(,"recipientKey":null})";
// Mixes a null optional text (appVersion) with an optional time that is set (pinLockedUntil), so
// both forms are covered wherever the device is embedded: alone, in the list answer and in the
// single-device answer.
const std::string kDevice
    = R"({"id":"$ID","name":"Mac","platform":"macos","appVersion":null,"createdAt":"$T",)"
      R"("lastSeenAt":"$T","current":true,"pinLockedUntil":"$T"})";
const std::string kLink
    = R"({"id":"$ID","direction":"existingShowsQr","state":"joined","newPublicKey":"a2V5",)"
      R"("existingPublicKey":"a2V5","newDeviceName":"Mac","newPlatform":"macos",)"
      R"("payload":null,"expiresAt":"$T"})";

// One entry for each record, in any order. A new record needs an entry here as well as a higher
// count in the test below. Entries may skip sub() even when they hold a placeholder, as the
// ContactRequestResponse one does with $T, because the test applies it again.
std::vector<RoundTrip> roundTrips()
{
    // Binary members (avatars, photos, keys, greetings) are Base64 texts that the records carry
    // as they came, padding and all: judging them is the callers' business.
    return {
        trip<RegisterUserRequest>(
            sub(R"({"accountId":"$ID","nickname":"alice","displayName":"Алиса",)"
                R"("deviceSecret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                R"("deviceName":"Mac","platform":"macos"})")),
        trip<RegisterUserResponse>(
            sub(R"({"account":{"id":"$ID","nickname":"alice","displayName":null,)"
                R"("createdAt":"$T"},"ok":true})")),
        trip<RegisteredAccount>(
            sub(R"({"id":"$ID","nickname":"alice","displayName":"A","createdAt":"$T"})")),
        trip<RegistrationErrors>(
            R"({"invalidAccountId":false,"invalidNickname":true,"invalidDisplayName":false,)"
            R"("invalidDeviceSecret":false,"invalidDeviceName":false,"invalidPlatform":false,)"
            R"("nicknameTaken":false,"attemptConflict":false,"nicknameReserved":true})"),
        trip<UserSearchItem>(
            sub(R"({"id":"$ID","nickname":"bob","displayName":null,"avatarId":"$ID",)"
                R"("relationshipStatus":"incoming","requestId":"$ID","consentId":"$ID"})")),
        trip<SearchUsersErrors>(R"({"invalidQuery":true})"),
        trip<SearchUsersResponse>(
            sub(R"({"users":[{"id":"$ID","nickname":"bob","displayName":null,)"
                R"("avatarId":null,"relationshipStatus":"none"}],"hasMore":true,"ok":true})")),
        trip<UserProfile>(sub(kProfile)),
        trip<GetProfileResponse>(sub(R"({"profile":)" + kProfile + R"(,"ok":true})")),
        trip<UpdateDisplayNameRequest>(R"({"displayName":"Алиса"})"),
        trip<UpdateDisplayNameResponse>(
            R"({"profile":null,"errors":{"invalidDisplayName":true},"ok":false})"),
        trip<UpdateDisplayNameErrors>(R"({"invalidDisplayName":false})"),
        trip<RequestProfileKey>(sub(kKey)),
        trip<PublishProfileRequestKeyRequest>(
            sub(R"({"keyId":"$ID","publicKey":"a2V5","protocolVersion":1,)"
                R"("expectedCurrentKeyId":"$ID"})")),
        trip<ProfileRequestKeyResponse>(sub(R"({"key":)" + kKey + R"(,"ok":true})")),
        trip<ProfileRequestKeyErrors>(
            R"({"invalidKey":false,"keyConflict":true,"keyUnavailable":false})"),
        trip<RevokeProfileRequestKeyResponse>(R"({"ok":true})"),
        trip<UpdateAvatarRequest>(R"({"image":"/9j/4AAQSkZJRg=="})"),
        trip<UpdateAvatarResponse>(sub(R"({"profile":)" + kProfile + R"(,"ok":true})")),
        trip<UpdateAvatarErrors>(R"({"invalidImage":true})"),
        trip<DeleteAvatarResponse>(sub(R"({"profile":)" + kProfile + R"(,"ok":true})")),
        trip<GetAvatarResponse>(R"({"image":"/9j/4AAQSkZJRg==","ok":true})"),
        trip<GetAvatarErrors>(R"({"notFound":true})"),
        trip<UploadPhotoRequest>(R"({"ciphertext":"AQIDBA==","keyGeneration":3})"),
        trip<UploadPhotoResponse>(sub(R"({"photo":{"photoId":"$ID","size":512041},"ok":true})")),
        trip<UploadPhotoErrors>(R"({"invalidPhoto":false,"photoConflict":false,"storageFull":true,)"
                                R"("rateLimited":false,"keyChanged":true})"),
        trip<UploadedPhoto>(sub(R"({"photoId":"$ID","size":45})")),
        trip<GetPhotoResponse>(
            sub(R"({"photo":{"photoId":"$ID","ciphertext":"AQIDBA=="},"ok":true})")),
        trip<GetPhotoErrors>(R"({"notFound":false})"),
        trip<EncryptedPhoto>(sub(R"({"photoId":"$ID","ciphertext":"AQ=="})")),
        trip<ContactItem>(
            sub(R"({"id":"$ID","nickname":"bob","displayName":null,"canMessage":true,)"
                R"("consentId":"$ID","avatarId":"$ID","addedAt":"$T"})")),
        trip<ContactsResponse>(
            sub(R"({"contacts":[{"id":"$ID","nickname":"bob","displayName":"Боб",)"
                R"("canMessage":false}],"ok":true})")),
        trip<RemoveContactResponse>(R"({"ok":false})"),
        trip<BlockedUserItem>(
            sub(R"({"id":"$ID","nickname":"bob","displayName":null,"avatarId":null})")),
        trip<BlockedUsersResponse>(
            sub(R"({"users":[{"id":"$ID","nickname":"bob","displayName":"B",)"
                R"("avatarId":"$ID"}],"hasMore":true,"nextCursor":"c2","ok":true})")),
        trip<BlockUserResponse>(R"({"errors":)" + kRequestErrors + R"(,"ok":false})"),
        trip<SendContactRequestRequest>(sub(R"({"userId":"$ID","greeting":)" + kGreeting + "}")),
        trip<EncryptedGreeting>(sub(kGreeting)),
        trip<ContactRequestItem>(sub(kRequest)),
        trip<ContactRequestErrors>(kRequestErrors),
        trip<ContactRequestResponse>(
            R"({"request":null,"errors":)" + kRequestErrors + R"(,"retryAt":"$T","ok":false})"),
        trip<ContactRequestsResponse>(sub(R"({"requests":[)" + kRequest
            + R"(],"hasMore":true,"nextCursor":"c",)"
              R"("ok":true})")),
        trip<ContactRequestMetadata>(sub(R"({"incomingIds":["$ID","$ID"],"ok":true})")),
        trip<ContactRequestStatus>(R"({"exists":true,"ok":true})"),
        trip<DeviceItem>(sub(kDevice)),
        trip<DevicesResponse>(sub(R"({"devices":[)" + kDevice + R"(],"ok":true})")),
        trip<DeviceResponse>(sub(R"({"device":)" + kDevice
            + R"(,"errors":{"invalidDevice":false,"notFound":true},)"
              R"("ok":false})")),
        trip<DeviceErrors>(R"({"invalidDevice":true,"notFound":false})"),
        trip<UpdateDeviceRequest>(R"({"name":"Рабочий Mac","platform":"macos"})"),
        trip<CreateLinkRequest>(
            R"({"direction":"newShowsQr","publicKey":"a2V5","deviceName":"Mac","platform":"macos"})"),
        trip<JoinLinkRequest>(R"({"publicKey":"a2V5","deviceName":"Mac","platform":"macos"})"),
        trip<ApproveLinkRequest>(R"({"payload":"c2VhbGVk"})"),
        trip<CompleteLinkRequest>(
            R"({"secretHash":"aGFzaA==","deviceName":"Mac","platform":"macos",)"
            R"("pinProtocolVersion":1})"),
        trip<ClaimLinkRequest>(R"({"publicKey":"a2V5"})"),
        trip<LinkStatus>(sub(kLink)),
        trip<LinkResponse>(sub(R"({"link":)" + kLink + R"(,"pollSecret":"cG9sbA","ok":true})")),
        trip<LinkErrors>(
            R"({"invalidLink":false,"notFound":false,"invalidState":false,"expired":true,)"
            R"("limitReached":false,"secretTaken":false,"protectionRequired":true})"),
        trip<ClientDiagnosticRequest>(sub(
            R"({"installationId":"$ID","appVersion":"1.2.3","buildNumber":"45",)"
            R"("platform":"macos","stage":"startup","code":"E1","frames":[)"
            R"({"file":"src/app/app_entry.cpp","method":"AppEntry.start","line":3,"column":0},{}]})")),
        trip<ClientDiagnosticFrame>(R"({"file":"src/app/app_entry.cpp","line":12})"),
        trip<BindDiagnosticInstallationRequest>(sub(R"({"installationId":"$ID"})")),
        trip<PushRegistration>(
            R"({"token":"t","platform":"apns","supportsBackgroundCalls":true,"messages":false,)"
            R"("requests":true,"emergency":false,"supportsServiceChat":false})"),
        trip<PushRegistrationResponse>(R"({"ok":true})"),
    };
}

TEST(AccountSideRecords, EveryRecordRoundTripsInMemberOrder)
{
    const auto trips = roundTrips();
    // The sum 23 + 14 + 13 + 7 + 2 + 3 = 62 makes a dropped or added entry visible. It is an
    // EXPECT, so a wrong count is reported and the records are still checked.
    EXPECT_EQ(trips.size(), 62u)
        << "23 accounts, 14 contacts, 13 devices, 7 photos, 2 push, 3 diagnostics";
    const auto names = standardSerializers().names();
    for (const auto &t : trips) {
        SCOPED_TRACE(t.name);
        // The count must be exactly one: zero means the record was never registered, two means it
        // was registered twice. Looking only for presence would miss the second case.
        EXPECT_EQ(std::count(names.begin(), names.end(), t.name), 1) << "registered once";
        // Substitutes the placeholders in entries that were added raw; for the others this changes
        // nothing.
        t.check(sub(t.json));
    }
}

TEST(AccountSideRecords, BinaryMembersCarryTheirBase64TextUnchanged)
{
    // Records neither decode nor judge Base64: the photo and avatar clients check lengths and
    // the canonical form, so the records must hand them the text exactly as the server sent it.
    const std::string largest(682724, 'A'); // the Base64 length of a 512041-byte photo
    // Covers a full group, correct padding, missing padding, nonzero spare bits, the URL-safe
    // alphabet, an empty text and the largest photo. "AR==" is the telling one: it decodes to the
    // same byte as "AQ==", so a record that decoded and encoded again would return "AQ==" and
    // fail. The largest length is 512041 / 3 rounded up to 170681 groups, times 4 = 682724
    // characters.
    const std::string texts[] = {"AQID", "AQ==", "AQ", "AR==", "-_8=", "", largest};
    for (const auto &text : texts) {
        // Cuts the trace to eight characters so that a failure on the largest text does not print
        // hundreds of thousands. Shorter texts, and the empty one, are simply shown whole.
        SCOPED_TRACE(text.substr(0, 8));
        // Dumping a Json string yields the quoted literal, so the same bytes can be spliced into
        // both the input and the expected output.
        const Json value = text;
        // The input puts ok before image, while the expected output below has image first: the
        // record's member order decides, not the order in which the answer arrived.
        const auto avatar = read<GetAvatarResponse>(R"({"ok":true,"image":)" + value.dump() + "}");
        EXPECT_EQ(avatar.image, text);
        EXPECT_EQ(write(avatar), R"({"image":)" + value.dump() + R"(,"ok":true})");
        // The photoId is just "p", which the record accepts: it does not insist on the form of an
        // id when reading.
        const auto photo
            = read<EncryptedPhoto>(R"({"photoId":"p","ciphertext":)" + value.dump() + "}");
        EXPECT_EQ(photo.ciphertext, text);
        // The two request records are only written here, not read, because this is the direction
        // in which the client uses them. The braces fill their members in declaration order.
        EXPECT_EQ(write(UploadPhotoRequest {text, 1}),
            R"({"ciphertext":)" + value.dump() + R"(,"keyGeneration":1})");
        EXPECT_EQ(write(UpdateAvatarRequest {text}), R"({"image":)" + value.dump() + "}");
    }
}

// Like RoundTrip, hides the record type behind a callable, so that records with different flags
// can share one loop.
struct FlagRecord
{
    std::string name;
    std::vector<std::string> flags; // in member order
    std::function<std::string(const std::string &)> rewrite; // read as the record, written back
};

// The flag names are typed out by hand in the cases rather than taken from the record. That makes
// them an independent statement of the expected order; reordering the members of E without
// changing its list fails the test.
template <class E> FlagRecord flagRecord(std::vector<std::string> flags)
{
    return {std::string(E::kName), std::move(flags),
        [](const std::string &text) { return write(read<E>(text)); }};
}

TEST(AccountSideRecords, ErrorFlagsDefaultToFalseAndAreWrittenInMemberOrder)
{
    const FlagRecord records[] = {
        flagRecord<RegistrationErrors>({"invalidAccountId", "invalidNickname", "invalidDisplayName",
            "invalidDeviceSecret", "invalidDeviceName", "invalidPlatform", "nicknameTaken",
            "attemptConflict", "nicknameReserved"}),
        flagRecord<SearchUsersErrors>({"invalidQuery"}),
        flagRecord<UpdateDisplayNameErrors>({"invalidDisplayName"}),
        flagRecord<ProfileRequestKeyErrors>({"invalidKey", "keyConflict", "keyUnavailable"}),
        flagRecord<UpdateAvatarErrors>({"invalidImage"}),
        flagRecord<GetAvatarErrors>({"notFound"}),
        flagRecord<UploadPhotoErrors>(
            {"invalidPhoto", "photoConflict", "storageFull", "rateLimited", "keyChanged"}),
        flagRecord<GetPhotoErrors>({"notFound"}),
        flagRecord<ContactRequestErrors>(
            {"invalidUser", "invalidGreeting", "requestUnavailable", "requestConflict",
                "alreadyContact", "keyStale", "limitReached", "retryLater", "invalidCursor"}),
        flagRecord<DeviceErrors>({"invalidDevice", "notFound"}),
        flagRecord<LinkErrors>({"invalidLink", "notFound", "invalidState", "expired",
            "limitReached", "secretTaken", "protectionRequired"}),
    };
    for (const auto &r : records) {
        SCOPED_TRACE(r.name);
        // Builds the expected text with one flag true and the others false. An empty name matches
        // no flag, so withOnly("") is the all-false text. It depends on Json keeping keys in
        // insertion order; for DeviceErrors, withOnly("notFound") gives
        // {"invalidDevice":false,"notFound":true}.
        const auto withOnly = [&](const std::string &set) {
            Json out = Json::object();
            for (const auto &flag : r.flags)
                out[flag] = flag == set;
            return out.dump();
        };
        EXPECT_EQ(r.rewrite("{}"), withOnly("")) << "an empty object reads all false";
        // For GetAvatarErrors the input is {"Unknown":true,"notFound":null} and the result must be
        // {"notFound":false}. Using flags[0] means that every list above needs at least one name.
        EXPECT_EQ(r.rewrite(R"({"Unknown":true,")" + r.flags[0] + R"(":null})"), withOnly(""))
            << "null reads as false, unknown keys are skipped";
        // Sets one flag at a time, so a key that is bound to the wrong member, or to two members,
        // is caught; setting them all at once would hide that.
        for (const auto &flag : r.flags) {
            SCOPED_TRACE(flag);
            EXPECT_EQ(r.rewrite(R"({")" + flag + R"(":true})"), withOnly(flag));
        }
        // The server's order is not kept: callers take the first true flag in member order.
        Json reversed = Json::object();
        // All flags are true in both texts, so a mismatch can only come from order or from a lost
        // flag. Records with a single flag pass this step trivially.
        for (auto it = r.flags.rbegin(); it != r.flags.rend(); ++it)
            reversed[*it] = true;
        Json all = Json::object();
        for (const auto &flag : r.flags)
            all[flag] = true;
        EXPECT_EQ(r.rewrite(reversed.dump()), all.dump());
    }
}

TEST(AccountSideRecords, TheTextFormMasksSecrets)
{
    const struct
    {
        // Holds the finished text form, made while the array is being built; the loop only
        // searches it.
        std::string text;
        std::string member;
        std::string secret;
    } cases[] = {
        {toText(make<RegisterUserRequest>([](auto &b) {
             // Leaves out deviceName and platform, which the builder allows. Only members that may
             // not be null have to be set before the record can be built.
             b.set(&RegisterUserRequest::accountId, std::string(kId))
                 .set(&RegisterUserRequest::nickname, std::string("alice"))
                 .set(&RegisterUserRequest::deviceSecret, std::string("c2QdftE5BJNkpjhsCQ=="));
         })),
            "deviceSecret", "c2QdftE5BJNkpjhsCQ=="},
        {toText(read<LinkResponse>(R"({"ok":true,"pollSecret":"poll-secret-text"})")), "pollSecret",
            "poll-secret-text"},
        {toText(read<CompleteLinkRequest>(
             R"({"secretHash":"hash-of-secret","deviceName":"M","platform":"macos"})")),
            "secretHash", "hash-of-secret"},
        {toText(read<PushRegistration>(R"({"token":"push-token-text","platform":"apns"})")),
            "token", "push-token-text"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        // The member's name must still be there: the secret is to be masked, not the whole member
        // dropped, so that a log shows that it was set.
        EXPECT_NE(c.text.find(c.member), std::string::npos) << c.text;
        // Searches the entire text, so the secret may not turn up under another member either.
        EXPECT_EQ(c.text.find(c.secret), std::string::npos) << c.text;
    }
    // The counterpart to the cases above: a text form that hid everything would pass them, so an
    // ordinary member must remain readable.
    const auto shown = toText(read<RegisterUserRequest>(sub(
        R"({"accountId":"$ID","nickname":"alice","deviceSecret":"x","deviceName":"Mac-Mini"})")));
    EXPECT_NE(shown.find("Mac-Mini"), std::string::npos) << "other members are shown";
}

TEST(AccountSideRecords, BuildingNamesTheMissingMember)
{
    const struct
    {
        const char *why;
        // Deferred in a callable so that the exception is thrown inside the try block below.
        // Building the records directly in the array would throw before the loop starts.
        std::function<void()> build;
        std::string message;
    } cases[] = {
        {"registration without a nickname",
            [] {
                // Only nickname is missing among the members that must be set; deviceName and
                // platform are absent too, but the message must not name them.
                make<RegisterUserRequest>([](auto &b) {
                    b.set(&RegisterUserRequest::accountId, std::string(kId))
                        .set(&RegisterUserRequest::deviceSecret, std::string("s"));
                });
            },
            R"(Tried to construct class "RegisterUserRequest" with null for non-nullable field "nickname".)"},
        {"a device update without a platform",
            [] {
                make<UpdateDeviceRequest>(
                    [](auto &b) { b.set(&UpdateDeviceRequest::name, std::string("Mac")); });
            },
            R"(Tried to construct class "UpdateDeviceRequest" with null for non-nullable field "platform".)"},
        {"a contact request whose greeting lacks its nonce",
            [] {
                make<SendContactRequestRequest>([](auto &b) {
                    b.set(&SendContactRequestRequest::userId, std::string(kId));
                    // Fills the greeting through the outer record's own nested builder, leaving
                    // out only the nonce. The inner failure surfaces when the outer record is
                    // built and is wrapped: the expected message names the outer class and field
                    // first, then repeats the inner message in full.
                    b.nested(&SendContactRequestRequest::greeting)
                        .set(&EncryptedGreeting::protocolVersion, std::int64_t {1})
                        .set(&EncryptedGreeting::senderKeyId, std::string(kId))
                        .set(&EncryptedGreeting::recipientKeyId, std::string(kId))
                        .set(&EncryptedGreeting::ciphertext, std::string("AA=="));
                });
            },
            R"(Tried to build class "SendContactRequestRequest" but nested builder for field "greeting" threw: )"
            R"(Tried to construct class "EncryptedGreeting" with null for non-nullable field "nonce".)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        try {
            c.build();
            // Reached only if nothing was thrown. Without it, a record that builds despite the gap
            // would pass silently.
            ADD_FAILURE() << "built";
        } catch (const BuildFailure &e) {
            // Compares the whole message, so changes to its wording, and not only to the class or
            // field name, have to be made here too. The conversion to std::string makes it a
            // comparison of contents, not of pointers.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
