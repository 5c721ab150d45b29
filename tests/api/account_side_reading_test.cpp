// Reading and writing the account-side records by their rules: answers that must fail (a required
// member missing or null, a wrong type), answers that read leniently (absent lists, nulls, unknown
// keys), and the exact written form callers rely on.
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
#include "api/model/register_user.h"
#include "api/model/user_profile.h"
#include "api/model/user_search.h"
#include "api/serializer_registry.h"
#include "core/time/utc_time.h"
#include "record_io.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace api;

namespace {

using api::test::read;
using api::test::write;

// The failure text of reading, or "(read)" when it read.
template <class R> std::function<std::string()> failureOf(std::string text)
{
    // The text is captured by value and nothing is read yet: the table only holds the closure, and
    // the reading happens when the test loop calls it, inside that case's trace. A string literal
    // passed in is thus still there long after failureOf has returned.
    return [text] {
        try {
            // The record itself is thrown away; only whether reading throws, and with what text,
            // matters here.
            read<R>(text);
        } catch (const SerializationFailure &e) {
            // Only this one exception type becomes text. One of an unrelated type leaves the
            // closure and GoogleTest reports it as a failure of the test, so a case cannot pass by
            // failing for another reason, such as the date parser's error checked on its own
            // below.
            return std::string(e.what());
        }
        // Reached only when read returned normally. The marker holds none of the names the cases
        // look for, and the loop compares against it first, so a record that read by mistake is
        // told apart from one that failed.
        return std::string("(read)");
    };
}

constexpr auto kProfile
    = R"({"id":"u","nickname":"alice","displayName":null,"createdAt":"2024-01-01T00:00:00Z",)"
      R"("avatarId":null})";

// Each row pairs a JSON text with the names its failure must carry. For a member that is missing
// or null the list ends in the member's key; for a value of the wrong type it ends in the record
// that holds it, as with a size of 1.0 or a canMessage of 1. A null in a required member counts as
// missing, so "ok":null is expected to name ok.
TEST(AccountSideReading, AnswersMissingARequiredMemberOrOfTheWrongTypeFail)
{
    const struct
    {
        const char *why;
        // Hides the record type of the row, so that rows for different records fit in one array.
        std::function<std::string()> failure;
        // The order counts: the loop looks for each name from the place where the one before it
        // was found. A record nested in an answer therefore comes after the answer's own name.
        std::vector<std::string> named; // what the failure text must name, outermost first
    } cases[] = {
        {"registration answer whose account lacks createdAt",
            failureOf<RegisterUserResponse>(
                R"({"ok":true,"account":{"id":"u","nickname":"n","displayName":null}})"),
            {"RegisterUserResponse", "RegisteredAccount", "createdAt"}},
        {"search answer without hasMore",
            failureOf<SearchUsersResponse>(R"({"users":[],"ok":true})"),
            {"SearchUsersResponse", "hasMore"}},
        {"search item without nickname",
            failureOf<SearchUsersResponse>(R"({"users":[{"id":"u"}],"hasMore":false,"ok":true})"),
            {"SearchUsersResponse", "UserSearchItem", "nickname"}},
        {"profile answer without profile", failureOf<GetProfileResponse>(R"({"ok":true})"),
            {"GetProfileResponse", "profile"}},
        {"profile answer with profile null",
            failureOf<GetProfileResponse>(R"({"profile":null,"ok":true})"),
            {"GetProfileResponse", "profile"}},
        {"profile without createdAt",
            failureOf<GetProfileResponse>(R"({"profile":{"id":"u","nickname":"n"},"ok":true})"),
            {"GetProfileResponse", "createdAt"}},
        {"display-name answer without ok",
            failureOf<UpdateDisplayNameResponse>(R"({"profile":null})"),
            {"UpdateDisplayNameResponse", "ok"}},
        {"key answer whose key lacks protocolVersion",
            failureOf<ProfileRequestKeyResponse>(
                R"({"key":{"keyId":"k","publicKey":"p"},"ok":true})"),
            {"ProfileRequestKeyResponse", "RequestProfileKey", "protocolVersion"}},
        {"avatar answer with ok null",
            failureOf<GetAvatarResponse>(R"({"image":"AA==","ok":null})"),
            {"GetAvatarResponse", "ok"}},
        {"avatar removal with profile null",
            failureOf<DeleteAvatarResponse>(R"({"profile":null,"ok":true})"),
            {"DeleteAvatarResponse", "profile"}},
        {"photo size as 1.0",
            failureOf<UploadPhotoResponse>(R"({"photo":{"photoId":"p","size":1.0},"ok":true})"),
            {"UploadPhotoResponse", "UploadedPhoto"}},
        {"photo size as text", failureOf<UploadedPhoto>(R"({"photoId":"p","size":"45"})"),
            {"UploadedPhoto"}},
        {"photo without ciphertext",
            failureOf<GetPhotoResponse>(R"({"photo":{"photoId":"p"},"ok":true})"),
            {"GetPhotoResponse", "EncryptedPhoto", "ciphertext"}},
        {"contacts without ok", failureOf<ContactsResponse>(R"({"contacts":[]})"),
            {"ContactsResponse", "ok"}},
        {"contact without canMessage",
            failureOf<ContactsResponse>(
                R"({"contacts":[{"id":"u","nickname":"n","displayName":null}],"ok":true})"),
            {"ContactsResponse", "ContactItem", "canMessage"}},
        {"contact with canMessage as 1",
            failureOf<ContactItem>(
                R"({"id":"u","nickname":"n","displayName":null,"canMessage":1})"),
            {"ContactItem"}},
        {"a null contact", failureOf<ContactsResponse>(R"({"contacts":[null],"ok":true})"),
            {"ContactsResponse"}},
        {"blocked users not a list", failureOf<BlockedUsersResponse>(R"({"users":"x","ok":true})"),
            {"BlockedUsersResponse"}},
        {"blocked user without nickname",
            failureOf<BlockedUsersResponse>(R"({"users":[{"id":"u"}],"ok":true})"),
            {"BlockedUsersResponse", "BlockedUserItem", "nickname"}},
        {"request without expiresAt",
            failureOf<ContactRequestResponse>(
                R"({"request":{"id":"r","senderId":"a","recipientId":"b",)"
                R"("nickname":"n","status":"pending","createdAt":"2024-01-01T00:00:00Z"},)"
                R"("ok":true})"),
            {"ContactRequestResponse", "ContactRequestItem", "expiresAt"}},
        {"greeting version as text",
            failureOf<EncryptedGreeting>(
                R"({"protocolVersion":"1","senderKeyId":"a","recipientKeyId":"b",)"
                R"("nonce":"n","ciphertext":"c"})"),
            {"EncryptedGreeting"}},
        {"status without exists", failureOf<ContactRequestStatus>(R"({"ok":true})"),
            {"ContactRequestStatus", "exists"}},
        {"metadata with a number for an id",
            failureOf<ContactRequestMetadata>(R"({"incomingIds":[1],"ok":true})"),
            {"ContactRequestMetadata"}},
        {"devices without ok", failureOf<DevicesResponse>(R"({"devices":[]})"),
            {"DevicesResponse", "ok"}},
        {"device with current as text",
            failureOf<DeviceItem>(
                R"({"id":"d","name":"n","platform":"macos","createdAt":"2024-01-01T00:00:00Z",)"
                R"("lastSeenAt":"2024-01-01T00:00:00Z","current":"true"})"),
            {"DeviceItem"}},
        {"link answer without ok", failureOf<LinkResponse>(R"({"errors":{}})"),
            {"LinkResponse", "ok"}},
        {"link without expiresAt",
            failureOf<LinkResponse>(
                R"({"link":{"id":"l","direction":"newShowsQr","state":"joined"},"ok":true})"),
            {"LinkResponse", "LinkStatus", "expiresAt"}},
        {"push answer without ok", failureOf<PushRegistrationResponse>("{}"),
            {"PushRegistrationResponse", "ok"}},
        {"report without code",
            failureOf<ClientDiagnosticRequest>(
                R"({"installationId":"i","appVersion":"1.0.0","buildNumber":"1",)"
                R"("platform":"macos","stage":"s"})"),
            {"ClientDiagnosticRequest", "code"}},
        {"report with a frame whose line is text",
            failureOf<ClientDiagnosticRequest>(
                R"({"installationId":"i","appVersion":"1.0.0","buildNumber":"1",)"
                R"("platform":"macos","stage":"s","code":"c","frames":[{"line":"3"}]})"),
            {"ClientDiagnosticRequest", "ClientDiagnosticFrame"}},
        {"a record given as text", failureOf<BindDiagnosticInstallationRequest>(R"("i")"),
            {"BindDiagnosticInstallationRequest"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string text = c.failure();
        // Stops the whole test, not just this case: the marker has no names to look for, so the
        // checks below would only add noise. Rows after a record that wrongly reads are not run.
        ASSERT_NE(text, "(read)");
        // Where the next search starts. For the first row it moves to the start of
        // RegisterUserResponse, then of RegisteredAccount, and createdAt must follow from there;
        // the same names in reverse order would not pass.
        std::size_t at = 0;
        for (const auto &name : c.named) {
            const auto found = text.find(name, at);
            EXPECT_NE(found, std::string::npos) << name << " in " << text;
            // A name that is not found leaves the position alone, so the remaining names are still
            // checked from the last match instead of from npos, where every search would fail.
            at = found == std::string::npos ? at : found;
        }
    }
    // Kept out of the table because failureOf turns only SerializationFailure into text. The id
    // and nickname are present here, so the date is what reading stumbles over.
    EXPECT_THROW(read<UserProfile>(R"({"id":"u","nickname":"n","createdAt":"yesterday"})"),
        core::TimeFormatError)
        << "an unreadable date-time passes the date parser's own failure";
}

// The counterpart of the failing cases: what may be absent, null or unknown without an exception,
// and which default then stands in the record. Several records are written again to show whether
// an empty member comes out as null, as its default or not at all.
TEST(AccountSideReading, AbsentListsNullsAndUnknownKeysReadLeniently)
{
    // The first user has a null relationshipStatus and the second has none, so both ways to the
    // default are covered. Unknown keys stand at both levels: extra inside a user, more beside the
    // list.
    const auto search = read<SearchUsersResponse>(
        R"({"users":[{"id":"u","nickname":"bob","relationshipStatus":null,"displayName":"B","Nickname":"x"},)"
        R"({"id":"v","nickname":"bo","avatarId":"a","extra":[1]}],"hasMore":false,"ok":true,"more":{}})");
    // Must be an ASSERT: the lines below index both users, which would be out of range in a
    // shorter list.
    ASSERT_EQ(search.users.size(), 2u);
    EXPECT_EQ(search.users[0].relationshipStatus, "none");
    EXPECT_EQ(search.users[0].nickname, "bob") << "a key in another letter case is not the member";
    EXPECT_EQ(search.users[1].relationshipStatus, "none");
    EXPECT_EQ(search.users[1].displayName, std::nullopt);
    // A null list gives an empty vector, not a failure, unlike a list member holding text, which
    // fails in the test above.
    EXPECT_TRUE(
        read<SearchUsersResponse>(R"({"users":null,"hasMore":true,"ok":true})").users.empty());

    // Even an answer with ok true reads without its image, so a caller has to check the optional
    // and cannot rely on ok alone.
    const auto avatar = read<GetAvatarResponse>(R"({"ok":true})");
    EXPECT_EQ(avatar.image, std::nullopt);
    EXPECT_EQ(avatar.errors, std::nullopt);
    // A refusal is an ordinary record: ok false with flags set reads without an exception.
    const auto missingAvatar
        = read<GetAvatarResponse>(R"({"ok":false,"errors":{"notFound":true}})");
    EXPECT_EQ(missingAvatar.image, std::nullopt);
    EXPECT_EQ(missingAvatar.errors->notFound, true);

    const auto full = read<UploadPhotoResponse>(R"({"ok":false,"errors":{"storageFull":true}})");
    EXPECT_EQ(full.photo, std::nullopt);
    // The flags are listed in member order, so the third is storageFull. The other four are absent
    // from the JSON and read as false.
    EXPECT_EQ(full.errors, (UploadPhotoErrors {false, false, true, false, false}));
    EXPECT_EQ(read<GetPhotoResponse>(R"({"ok":true})").photo, std::nullopt);

    const auto key = read<ProfileRequestKeyResponse>(R"({"ok":true})");
    EXPECT_EQ(key.key, std::nullopt);
    // The missing key is written as an explicit null, not left out.
    EXPECT_EQ(write(key), R"({"key":null,"ok":true})");

    const auto blocked
        = read<BlockedUsersResponse>(R"({"ok":true,"hasMore":null,"nextCursor":null})");
    EXPECT_TRUE(blocked.users.empty());
    // Both members came in as null but leave differently: hasMore falls back to false and is
    // written, while nextCursor stays empty and is omitted. The keys follow the record's order,
    // not the input's, where ok stood first.
    EXPECT_EQ(write(blocked), R"({"users":[],"hasMore":false,"ok":true})");
    EXPECT_EQ(write(read<BlockedUserItem>(R"({"id":"u","nickname":"n"})")),
        R"({"id":"u","nickname":"n","displayName":null,"avatarId":null})");

    const auto page = read<ContactRequestsResponse>(R"({"ok":true,"nextCursor":null})");
    EXPECT_EQ(page.hasMore, false);
    EXPECT_EQ(write(page), R"({"requests":[],"hasMore":false,"ok":true})");
    EXPECT_TRUE(read<ContactRequestMetadata>(R"({"ok":true})").incomingIds.empty());
    EXPECT_TRUE(read<ContactsResponse>(R"({"ok":true})").contacts.empty());
    EXPECT_TRUE(read<DevicesResponse>(R"({"devices":null,"ok":true})").devices.empty());
    EXPECT_EQ(read<DeviceResponse>(R"({"device":null,"ok":true})").device, std::nullopt);

    const auto odd = read<ContactRequestItem>(
        R"({"id":"r","senderId":"a","recipientId":"b","nickname":"n","status":"archived",)"
        R"("createdAt":"2024-01-01T00:00:00Z","expiresAt":"2024-01-31T00:00:00+02:00"})");
    EXPECT_EQ(odd.status, "archived") << "any status text passes";
    // Times are normalised to UTC with milliseconds: midnight on 31 January at +02:00 becomes
    // 22:00 on 30 January. The optional members that the input lacked are all written as null.
    EXPECT_EQ(write(odd),
        R"({"id":"r","senderId":"a","recipientId":"b","nickname":"n","displayName":null,)"
        R"("avatarId":null,"status":"archived","createdAt":"2024-01-01T00:00:00.000Z",)"
        R"("expiresAt":"2024-01-30T22:00:00.000Z","consentId":null,"greeting":null,)"
        R"("senderKey":null,"recipientKey":null})");

    const auto link = read<LinkStatus>(
        R"({"id":"l","direction":"newShowsQr","state":"waiting","newPublicKey":null,)"
        R"("payload":null,"expiresAt":"2024-01-01T00:00:00Z"})");
    EXPECT_EQ(link.newPublicKey, std::nullopt);
    // Members that came as null (newPublicKey, payload) and members that were absent
    // (existingPublicKey, newDeviceName, newPlatform) are written alike, so a round trip does not
    // keep the difference.
    EXPECT_EQ(write(link),
        R"({"id":"l","direction":"newShowsQr","state":"waiting","newPublicKey":null,)"
        R"("existingPublicKey":null,"newDeviceName":null,"newPlatform":null,"payload":null,)"
        R"("expiresAt":"2024-01-01T00:00:00.000Z"})");
    // An empty errors object still counts as present: the optional holds a record with default
    // flags, and an empty optional would not equal LinkErrors {}.
    EXPECT_EQ(read<LinkResponse>(R"({"errors":{},"ok":false})").errors, LinkErrors {});

    const auto device = read<DeviceItem>(
        R"({"id":"d","name":"n","platform":"macos","createdAt":"2024-01-01T00:00:00Z",)"
        R"("lastSeenAt":"2024-01-01T00:00:00Z","current":false})");
    // The absent appVersion appears as null, and times given in whole seconds gain their
    // milliseconds.
    EXPECT_EQ(write(device),
        R"({"id":"d","name":"n","platform":"macos","appVersion":null,)"
        R"("createdAt":"2024-01-01T00:00:00.000Z","lastSeenAt":"2024-01-01T00:00:00.000Z",)"
        R"("current":false})");

    const auto frame = read<ClientDiagnosticFrame>(R"({"file":"src/app/app_entry.cpp"})");
    EXPECT_EQ(frame,
        (ClientDiagnosticFrame {
            "src/app/app_entry.cpp", std::nullopt, std::nullopt, std::nullopt}));
}

// Compares whole strings, so key order, spacing and the presence of each key are all fixed.
// Adding, moving or renaming a member of one of these records shows up here.
TEST(AccountSideReading, RequestsAreWrittenAsTheServerExpects)
{
    const struct
    {
        const char *why;
        // Filled while the table is built, before the loop starts, so an exception from write
        // would end the test without the case's name in the trace.
        std::string written;
        // Whether an empty optional is dropped or written as null depends on the member: an unset
        // name gives {} in UpdateDisplayNameRequest but "displayName":null in ContactItem. A list
        // that is set but empty is still written, as "frames":[].
        std::string expected;
    } cases[] = {
        {"display name removed", write(UpdateDisplayNameRequest {}), "{}"},
        {"display name set", write(UpdateDisplayNameRequest {"Алиса"}),
            R"({"displayName":"Алиса"})"},
        {"key without an expected key",
            write(PublishProfileRequestKeyRequest {"k", "p", 1, std::nullopt}),
            R"({"keyId":"k","publicKey":"p","protocolVersion":1})"},
        {"key with an expected key", write(PublishProfileRequestKeyRequest {"k", "p", 1, "old"}),
            R"({"keyId":"k","publicKey":"p","protocolVersion":1,"expectedCurrentKeyId":"old"})"},
        {"avatar answer without a picture or errors",
            write(GetAvatarResponse {std::nullopt, std::nullopt, true}),
            R"({"image":null,"ok":true})"},
        {"avatar refusal", write(UpdateAvatarResponse {std::nullopt, UpdateAvatarErrors {}, false}),
            R"({"profile":null,"errors":{"invalidImage":false},"ok":false})"},
        {"photo upload", write(UploadPhotoRequest {"AQID", 3}),
            R"({"ciphertext":"AQID","keyGeneration":3})"},
        {"photo flags unset", write(UploadPhotoErrors {}),
            R"({"invalidPhoto":false,"photoConflict":false,"storageFull":false,"rateLimited":false,"keyChanged":false})"},
        {"request without a greeting", write(SendContactRequestRequest {"u", std::nullopt}),
            R"({"userId":"u"})"},
        {"contact without display name and optional members",
            write(ContactItem {
                "u", "n", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}),
            R"({"id":"u","nickname":"n","displayName":null,"canMessage":false})"},
        {"link created by an existing device",
            write(CreateLinkRequest {"existingShowsQr", "k", {}, {}}),
            R"({"direction":"existingShowsQr","publicKey":"k"})"},
        {"completion without a PIN version",
            write(CompleteLinkRequest {"h", "Mac", "macos", std::nullopt}),
            R"({"secretHash":"h","deviceName":"Mac","platform":"macos"})"},
        {"device errors unset", write(DeviceErrors {}),
            R"({"invalidDevice":false,"notFound":false})"},
        {"report without frames",
            write(ClientDiagnosticRequest {"i", "1.0.0", "7", "macos", "s", "c", std::nullopt}),
            R"({"installationId":"i","appVersion":"1.0.0","buildNumber":"7","platform":"macos","stage":"s","code":"c"})"},
        {"report with an empty frame list",
            write(ClientDiagnosticRequest {
                "i", "1.0.0", "7", "macos", "s", "c", std::vector<ClientDiagnosticFrame> {}}),
            R"({"installationId":"i","appVersion":"1.0.0","buildNumber":"7","platform":"macos","stage":"s","code":"c",)"
            R"("frames":[]})"},
        {"frame without a column", write(ClientDiagnosticFrame {"f", "m", 3, std::nullopt}),
            R"({"file":"f","method":"m","line":3})"},
        {"push registration from a fresh builder", write(make<PushRegistration>([](auto &b) {
             // Only the two texts are set; both supports flags keep the builder's default and are
             // written as false, not left out.
             b.set(&PushRegistration::token, std::string("t"))
                 .set(&PushRegistration::platform, std::string("apns"));
         })),
            R"({"token":"t","platform":"apns","supportsBackgroundCalls":false,"supportsServiceChat":false})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // EXPECT lets the loop go on, so one run shows every record whose written form has
        // changed.
        EXPECT_EQ(c.written, c.expected);
    }
}

} // namespace
