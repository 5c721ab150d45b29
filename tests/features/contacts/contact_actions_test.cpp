#include "api/model/register_user.h"
#include "api/operations/accounts_api.h"
#include "api/operations/contacts_api.h"
#include "api/serializer_registry.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_actions.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/data/contacts_gateway.h"
#include "features/contacts/domain/contact.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonObject>
#include <QUuid>
#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace contacts;

namespace {

const QString kContact = QStringLiteral("7a8b9c0d-1e2f-4a3b-8c4d-000000000001");

// One server is shared by the tests, so its log and scripted answers outlast a test; that is why
// SetUp resets it.
StandInServer &server()
{
    return StandInServer::shared();
}

class ContactActionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears what the previous test left; `removals()` is compared with absolute numbers such
        // as 1 and 2.
        server().reset();
        server().addAccount(QString::fromStdString(me.id),
            QString::fromUtf8(me.deviceSecret.text()), {{"nickname", "me"}});
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(me));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        // The steps object is changed in place. The actions read further down run these same
        // steps, which is how a removal ends up in `ran`.
        auto steps = container.read(contactRemovalStepsProvider);
        // Both steps are lambda coroutines: `this` is read through the closure object, so the
        // closure has to stay stored in `steps` while a step is running.
        steps->removeCallKey
            = [this](std::string account, std::string contact) -> QCoro::Task<void> {
            // Recorded before the throw, so a step that fails still shows up in `ran`.
            ran.push_back("callKey " + account + " " + contact);
            if (failCallKey)
                throw std::runtime_error("keychain unavailable");
            co_return;
        };
        steps->pausePeer = [this](std::string contact) -> QCoro::Task<void> {
            ran.push_back("pause " + contact);
            if (failPause)
                throw std::runtime_error("chat engine unavailable");
            // A ContactFailure carries text meant for the user, which `remove` returns as it is;
            // the runtime_error above ends in the general kNotUpdated text instead.
            if (refusePause)
                throw ContactFailure("Сначала завершите регистрацию.");
            co_return;
        };
        actions = container.read(contactActionsProvider);
        // Counts replacements of the list holder, not changes of the state inside it: the first
        // load, which ends in the next line, leaves `reloads` at 0.
        listWatch = container.listen<ContactList>(contactsProvider, [this](auto) { ++reloads; });
        settledList();
    }

    // No load of the list may reach the server after the test: it would count in the next one.
    void TearDown() override { settledList(); }

    void settledList()
    {
        // The holder is read anew on each call, as an invalidation may have put another one in
        // place.
        const auto list = container.read(contactsProvider);
        EXPECT_TRUE(spinUntil([&] { return !list->state().isLoading(); }));
    }

    void answerRemoval(int status, const QJsonObject &body)
    {
        // The wildcard stands for the contact id, so the answer fits whichever contact is removed
        // next.
        server().answerNext(
            QStringLiteral("DELETE"), QStringLiteral("/api/v1/contacts/*"), status, body);
    }
    // DELETEs received since the last reset, whatever the server answered to them.
    int removals()
    {
        return server().log(QStringLiteral("DELETE"), QStringLiteral("/api/v1/contacts/*")).size();
    }

    // Registered as the program does it, so that other accounts can find it.
    void signUp(const accounts::StoredAccount &account, const std::string &nickname)
    {
        api::AccountsApi api(container.read(core::httpClientProvider), api::standardSerializers());
        const auto answer
            = settle(api.registerUser(api::make<api::RegisterUserRequest>([&](auto &b) {
                  b.set(&api::RegisterUserRequest::accountId, account.id)
                      .set(&api::RegisterUserRequest::nickname, nickname)
                      .set(&api::RegisterUserRequest::deviceSecret,
                          std::string(account.deviceSecret.text()));
              })));
        // ASSERT leaves this helper and not the test that called it: a failed sign-up is reported,
        // but the test goes on.
        ASSERT_TRUE(answer.succeeded() && answer.value->record && answer.value->record->ok);
    }
    // `from` asks, `to` accepts: both are contacts of each other on the server.
    void befriend(const accounts::StoredAccount &from, const accounts::StoredAccount &to)
    {
        const auto client = container.read(core::httpClientProvider);
        api::ContactsApi api(client, api::standardSerializers());
        // The asking side makes up the request id, and the other side accepts by that same id, so
        // a fresh one is needed for each call.
        const auto requestId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        const auto sent
            = settle(api.sendContactRequest(requestId, {to.id, std::nullopt}, auth(from)));
        ASSERT_TRUE(sent.succeeded() && sent.value->record && sent.value->record->ok);
        const auto accepted = settle(api.acceptContactRequest(requestId, auth(to)));
        ASSERT_TRUE(accepted.succeeded() && accepted.value->record && accepted.value->record->ok);
    }
    // The secret travels with the single call, so one HTTP client can speak for either account.
    static api::CallOptions auth(const accounts::StoredAccount &account)
    {
        api::CallOptions options;
        options.headers.set(
            "Authorization", QByteArray::fromStdString(account.deviceSecret.bearer()));
        return options;
    }
    // Whether the server lists `id` as a contact of this account.
    bool listedOnServer(const QString &id)
    {
        // Asks the server through the gateway and not through the list holder, so the check
        // neither depends on a reload nor adds to `reloads`.
        const auto listed = settle(container.read(contactsGatewayProvider)->list());
        // EXPECT and an early return, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(listed.succeeded());
        if (!listed.succeeded())
            return false;
        return std::any_of(listed.value->begin(), listed.value->end(),
            [&](const Contact &contact) { return contact.id == id; });
    }

    accounts::StoredAccount me = accounts::StoredAccount::pending("me", std::nullopt)
                                     .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
    core::state::Container container;
    std::shared_ptr<ContactActions> actions;
    // Declared after `container`, so it is destroyed first and the subscription ends while the
    // container still exists.
    core::state::Subscription listWatch;
    std::vector<std::string> ran;
    // The flags are read when a step runs, so a test can make one attempt fail and let the next
    // one pass.
    bool failCallKey = false;
    bool failPause = false;
    bool refusePause = false;
    int reloads = 0;
};

} // namespace

TEST_F(ContactActionsTest, RemovesOnTheServerThenLocallyAndReloadsTheList)
{
    answerRemoval(200, {{"ok", true}});
    // Holds the answer back, so that the first removal is still under way when the second one is
    // tried.
    server().delayNext(QStringLiteral("DELETE"), QStringLiteral("/api/v1/contacts/*"), 200);
    auto first = actions->remove(kContact);
    // No event loop turn lies between the call and this check: `remove` has to set the busy mark
    // before it first waits.
    EXPECT_TRUE(actions->busy()->count(kContact));
    const auto second = settle(actions->remove(kContact));
    // The second call ends at once with the busy text and sends nothing, which is why one DELETE
    // is counted below.
    EXPECT_EQ(*second.value, QString::fromUtf8(ContactActions::kBusy));
    const auto done = settle(std::move(first));
    ASSERT_TRUE(done.succeeded());
    // `remove` reports through its value: nullopt is success, a string is the message for the
    // user.
    EXPECT_EQ(*done.value, std::nullopt);
    EXPECT_EQ(removals(), 1);
    const std::string contact = kContact.toStdString();
    EXPECT_EQ(
        ran, (std::vector<std::string> {"callKey " + me.id + " " + contact, "pause " + contact}));
    EXPECT_TRUE(actions->busy()->empty());
    EXPECT_EQ(reloads, 1);
}

// With a 429 the chain stops at its first link: no local step runs, the list isn't reloaded, and
// the busy mark is taken off so that the user can try again.
TEST_F(ContactActionsTest, ARefusalLeavesTheContactAndItsDataAlone)
{
    answerRemoval(429, {{"ok", false}});
    const auto refused = settle(actions->remove(kContact));
    EXPECT_EQ(*refused.value, QStringLiteral("Слишком много запросов. Подождите минуту."));
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(actions->busy()->empty());
    EXPECT_EQ(reloads, 0);
}

TEST_F(ContactActionsTest, AFailedLocalStepSkipsTheNextAndARetryGoesOnWithoutTheServer)
{
    const std::string contact = kContact.toStdString();
    const std::string callKey = "callKey " + me.id + " " + contact;
    const std::string pause = "pause " + contact;
    // Each row is one failing attempt. In "pausing fails" the server answers 200, the call key
    // step passes and the pause step throws, so `ran` holds both entries and the result is
    // kNotUpdated.
    const struct
    {
        const char *name;
        bool callKey, pause, refuse;
        std::vector<std::string> ran;
        const char *result;
    } cases[] = {
        {"the call key fails: no pause", true, false, false, {callKey},
            ContactActions::kNotUpdated},
        {"pausing fails", false, true, false, {callKey, pause}, ContactActions::kNotUpdated},
        {"a step's own failure", false, false, true, {callKey, pause},
            "Сначала завершите регистрацию."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so DELETEs and reloads are compared with their numbers at
        // the start of the row.
        const int asked = removals();
        answerRemoval(200, {{"ok", true}});
        failCallKey = c.callKey;
        failPause = c.pause;
        refusePause = c.refuse;
        ran.clear();
        const int before = reloads;
        const auto partly = settle(actions->remove(kContact));
        EXPECT_EQ(*partly.value, QString::fromUtf8(c.result));
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(reloads, before) << "the contact stays listed, so the user can finish";
        EXPECT_TRUE(actions->busy()->empty());

        // The retry has no scripted answer, as it should send no DELETE. It runs both local steps
        // from the start, even the call key step that had passed before, so the steps must bear
        // being repeated.
        failCallKey = failPause = refusePause = false;
        ran.clear();
        const auto finished = settle(actions->remove(kContact));
        EXPECT_EQ(*finished.value, std::nullopt);
        EXPECT_EQ(removals(), asked + 1) << "the server is not asked again";
        EXPECT_EQ(ran, (std::vector<std::string> {callKey, pause}));
        EXPECT_EQ(reloads, before + 1);
        // Lets the reload of the finished removal end before the next row begins.
        settledList();
    }
}

// The server took a removal whose local steps failed, and the user let it be. The same person
// becomes a contact again later: removing them now goes to the server, or they would be back at
// the next reload.
TEST_F(ContactActionsTest, AContactAgainAfterAnUnfinishedRemovalIsRemovedOnTheServer)
{
    // Both registered as people are, so that a request can go from one to the other.
    server().reset();
    // The reset above also dropped the account that SetUp had added, so `me` is registered again
    // here.
    signUp(me, "anna");
    const auto vera = accounts::StoredAccount::pending("vera", std::nullopt)
                          .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
    signUp(vera, "vera");
    const QString veraId = QString::fromStdString(vera.id);
    befriend(me, vera);
    ASSERT_TRUE(listedOnServer(veraId));

    failCallKey = true;
    const auto partly = settle(actions->remove(veraId));
    EXPECT_EQ(*partly.value, QString::fromUtf8(ContactActions::kNotUpdated));
    EXPECT_EQ(removals(), 1);
    EXPECT_FALSE(listedOnServer(veraId));

    failCallKey = false;
    // This time the other side asks, which makes the two contacts again after the unfinished
    // removal.
    befriend(vera, me);
    ASSERT_TRUE(listedOnServer(veraId));
    ran.clear();
    const auto removed = settle(actions->remove(veraId));
    EXPECT_EQ(*removed.value, std::nullopt);
    // One DELETE for each removal. Had the second one been taken for a retry of the first, the
    // count would still be 1 and the contact would stay on the server.
    EXPECT_EQ(removals(), 2);
    EXPECT_FALSE(listedOnServer(veraId));
    const std::string contact = vera.id;
    EXPECT_EQ(
        ran, (std::vector<std::string> {"callKey " + me.id + " " + contact, "pause " + contact}));
    settledList();
}

// A null account stands for an unfinished registration. The call still completes normally, with
// the message as its value and not as an exception.
TEST(ContactActionsWithoutAccount, SayWhatIsMissing)
{
    core::state::Container container;
    container.overrideWithValue(
        accounts::activeAccountProvider, std::shared_ptr<accounts::StoredAccount>());
    container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
        return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
    });
    const auto actions = container.read(contactActionsProvider);
    const auto result = settle(actions->remove(kContact));
    EXPECT_EQ(*result.value, QStringLiteral("Сначала завершите регистрацию."));
}
