/*
 * Checks how the device list is loaded, repaired and held. A load fetches the account's devices
 * and, when the current one is called "localhost", asks the server to rename it to the suggested
 * name; a failed rename leaves the list usable, while a malformed list fails the load as a whole.
 * Most tests register an account of their own and script single server answers just before the
 * load that is to receive them. The last one goes through the state container instead and follows
 * the list as the active account changes.
 */
#include "api/model/register_user.h"
#include "api/operations/accounts_api.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "device_link_fixture.h"
#include "features/accounts/application/account_providers.h"
#include "features/devices/application/devices_providers.h"

using namespace devices;
using namespace devices::test;

namespace {

// Stands in for the source of the suggested name, so the expected result doesn't depend on the
// machine running the test.
QCoro::Task<QString> suggested()
{
    co_return QStringLiteral("Ноутбук");
}

// Adds accounts with a chosen device name to the link fixture, and a load that returns its
// outcome, so that a test can examine a failure as a value.
class DevicesListTest : public DeviceLinkTest
{
protected:
    // An account whose only device the server knows as `name`.
    TestAccount registered(const std::string &name)
    {
        // The counter keeps nicknames apart when one test registers several accounts: vera1, vera2
        // and so on.
        TestAccount account {
            api::test::newUuid(), "vera" + std::to_string(++m_count), api::test::randomBase64(32)};
        api::AccountsApi accounts(client(), api::standardSerializers());
        const auto answer = testing_support::settle(
            accounts.registerUser(api::make<api::RegisterUserRequest>([&](auto &b) {
                b.set(&api::RegisterUserRequest::accountId, account.id)
                    .set(&api::RegisterUserRequest::nickname, account.nickname)
                    .set(&api::RegisterUserRequest::deviceSecret, account.secret)
                    .set(&api::RegisterUserRequest::deviceName, name)
                    .set(&api::RegisterUserRequest::platform, std::string("linux"));
            })));
        // EXPECT is used because GoogleTest's ASSERT macros return without a value, which a
        // function returning an account can't do.
        EXPECT_TRUE(answer.succeeded());
        return account;
    }

    testing_support::Outcome<DeviceList> load(const TestAccount &account)
    {
        return testing_support::settle(
            loadDevices(client(), accounts::DeviceSecret::fromText(account.secret), suggested));
    }

private:
    int m_count = 0;
};

} // namespace

// The name is matched whole and without regard to case: "LocalHost" is replaced, while
// "localhost.local" merely begins with the word and stays.
TEST_F(DevicesListTest, RenamesOnlyACurrentDeviceKnownAsLocalhost)
{
    const struct
    {
        const char *name;
        const char *shown;
    } cases[] = {
        {"localhost", "Ноутбук"},
        {"LocalHost", "Ноутбук"},
        {"localhost.local", "localhost.local"},
        {"Mac", "Mac"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto account = registered(c.name);
        const auto listed = load(account);
        ASSERT_TRUE(listed.succeeded());
        ASSERT_EQ(listed.value->size(), 1u);
        EXPECT_EQ(listed.value->front().name, c.shown);
        // The server keeps the new name.
        const auto again = load(account);
        ASSERT_TRUE(again.succeeded());
        EXPECT_EQ(again.value->front().name, c.shown);
    }
    const auto renames = server().log("PUT", "/api/v1/devices/current");
    // Four cases with two loads each give eight loads but two renames. The second load of a
    // "localhost" case finds the new name on the server and has nothing left to change.
    ASSERT_EQ(renames.size(), 2);
    EXPECT_EQ(renames[0].toObject().value("body").toObject(),
        (QJsonObject {{"name", "Ноутбук"}, {"platform", "linux"}}));
}

TEST_F(DevicesListTest, KeepsTheListWhenTheRenameIsRefusedOrLost)
{
    const auto account = registered("localhost");
    // The list request itself still succeeds; just the rename that follows it gets the 503, so the
    // load must fall back to the name it had already fetched.
    server().answerNext("PUT", "/api/v1/devices/current", 503, QJsonObject {{"ok", false}});
    const auto refused = load(account);
    ASSERT_TRUE(refused.succeeded());
    EXPECT_EQ(refused.value->front().name, "localhost");
    // Here the rename gets no answer at all, unlike the 503 above, and the load must still return
    // the list.
    server().dropNext("PUT", "/api/v1/devices/current", 4);
    const auto lost = load(account);
    ASSERT_TRUE(lost.succeeded());
    EXPECT_EQ(lost.value->front().name, "localhost");
}

TEST_F(DevicesListTest, RefusesAnswersNoServerOfOursGives)
{
    const auto account = registered("Mac");
    const auto listed = load(account);
    ASSERT_TRUE(listed.succeeded());
    // A real entry is turned back into JSON as the template for the bad answers, so its other
    // fields have the form that the loader accepts.
    auto entry = QJsonDocument::fromJson(
        QByteArray::fromStdString(
            api::standardSerializers().serialize(listed.value->front()).dump()))
                     .object();
    QJsonArray many;
    // Each of the 65 entries gets a fresh id, so repeated ids can't be the reason for the refusal.
    // Afterwards entry keeps the last of them and is still valid as a base for the cases below.
    for (int i = 0; i < 65; ++i) {
        entry["id"] = QString::fromStdString(api::test::newUuid());
        many.append(entry);
    }
    auto foreign = entry;
    foreign["id"] = "../accounts";
    // The third group starts with the version digit, 9 here, and standard UUIDs go no higher than
    // 8. The fourth group starts with 8, a valid variant, so the version is what is wrong with
    // this id.
    auto badVersion = entry;
    badVersion["id"] = "0f1e2d3c-4b5a-9978-8796-a5b4c3d2e1f0";
    // The version digit is a valid 4 this time. The fourth group starts with c, binary 1100,
    // whereas the standard variant needs the leading bits 10, which means 8, 9, a or b.
    auto badVariant = entry;
    badVariant["id"] = "0f1e2d3c-4b5a-4978-c796-a5b4c3d2e1f0";
    auto allZero = entry;
    allZero["id"] = "00000000-0000-0000-0000-000000000000";
    const struct
    {
        const char *why;
        QJsonObject body;
    } cases[] = {
        {"not ok", {{"ok", false}, {"devices", QJsonArray {}}}},
        {"more devices than an account holds", {{"ok", true}, {"devices", many}}},
        {"an id that is no identifier", {{"ok", true}, {"devices", QJsonArray {foreign}}}},
        {"an id of version 9", {{"ok", true}, {"devices", QJsonArray {entry, badVersion}}}},
        {"an id of a foreign variant", {{"ok", true}, {"devices", QJsonArray {badVariant}}}},
        {"the all-zero id", {{"ok", true}, {"devices", QJsonArray {allZero}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The status is 200 throughout, so the refusal has to come from checking the body. In the
        // version 9 case a good entry comes first, which shows that one bad id rejects the list
        // instead of being dropped from it.
        server().answerNext("GET", "/api/v1/devices", 200, c.body);
        const auto outcome = load(account);
        const auto failure = outcome.failure<core::FormatError>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->detail(), "Неверный ответ сервера.");
    }
}

// An id the server writes in upper case is the same device: the list takes it and keeps it in
// lower case, and the rename answer of the same device in either case replaces its entry.
TEST_F(DevicesListTest, TakesIdsInEitherCaseAndKeepsThemInLowerCase)
{
    const auto toJson = [](const auto &record) {
        return QJsonDocument::fromJson(
            QByteArray::fromStdString(api::standardSerializers().serialize(record).dump()))
            .object();
    };
    const auto upper = [](const std::string &id) { return QString::fromStdString(id).toUpper(); };
    const struct
    {
        const char *why;
        bool listUpper, renameUpper;
    } cases[] = {
        {"listed in upper case", true, false},
        {"renamed in upper case", false, true},
        {"both", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto account = registered("localhost");
        // This load supplies both a valid entry to alter and the id in the form the list keeps,
        // which the final comparison uses.
        const auto first = load(account);
        ASSERT_TRUE(first.succeeded());
        auto entry = toJson(first.value->front());
        const std::string id = first.value->front().id;
        // The server still knows the device as "localhost", so the load renames it again.
        entry["name"] = "localhost";
        if (c.listUpper)
            entry["id"] = upper(id);
        server().answerNext("GET", "/api/v1/devices", 200,
            QJsonObject {{"ok", true}, {"devices", QJsonArray {entry}}});
        // Without a scripted answer the server replies to the rename itself. The first case
        // therefore pairs an upper-case list with the server's own rename answer, and the second
        // does the reverse.
        if (c.renameUpper) {
            auto renamed = entry;
            renamed["id"] = upper(id);
            renamed["name"] = "Ноутбук";
            server().answerNext("PUT", "/api/v1/devices/current", 200,
                QJsonObject {{"ok", true}, {"device", renamed}});
        }
        const auto listed = load(account);
        ASSERT_TRUE(listed.succeeded());
        // One entry means that the renamed record took the place of the listed one and wasn't
        // added as a second device.
        ASSERT_EQ(listed.value->size(), 1u);
        EXPECT_EQ(listed.value->front().id, id);
        EXPECT_EQ(listed.value->front().name, "Ноутбук");
    }
}

TEST_F(DevicesListTest, TheHolderFollowsTheActiveAccount)
{
    core::state::Container container;
    container.overrideWithValue(core::httpClientProvider, client());
    // The outer pointer is shared with the provider's lambda, so assigning through it changes what
    // the provider returns. The container can't notice such an assignment, hence the invalidate()
    // after it.
    auto active = std::make_shared<std::shared_ptr<accounts::StoredAccount>>();
    container.overrideWith(
        accounts::activeAccountProvider, [active](core::state::Ref &) { return *active; });
    // With no active account the pointer is null, and the result is a successful empty list, not
    // an error.
    const auto empty = testing_support::settle(container.read(devicesProvider)->value());
    ASSERT_TRUE(empty.succeeded());
    EXPECT_TRUE((*empty.value)->empty());

    // Signing in rebuilds the list for the account.
    *active = std::make_shared<accounts::StoredAccount>(*account);
    container.invalidate(accounts::activeAccountProvider);
    const auto listed = testing_support::settle(container.read(devicesProvider)->value());
    ASSERT_TRUE(listed.succeeded());
    ASSERT_EQ((*listed.value)->size(), 1u);
    EXPECT_TRUE((*listed.value)->front().current);

    // A reset loads the list again.
    container.invalidate(devicesProvider);
    const auto again = testing_support::settle(container.read(devicesProvider)->value());
    ASSERT_TRUE(again.succeeded());
    // Two requests in all: one after signing in and one after the reset. The load without an
    // account therefore sent none.
    EXPECT_EQ(server().log("GET", "/api/v1/devices").size(), 2);
}
