// Two accounts meet through the screens against the stand-in server: one finds the other by
// nickname and sends a request with a greeting, the other reads it decrypted and accepts, both
// homes list the contact, then block, unblock and removal. Screenshots of every state.
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "data/memory_request_vault.h"
#include "features/accounts/application/account_providers.h"
#include "features/contact_requests/application/contact_requests_controller.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_greeting_sync.h"
#include "features/contact_requests/crypto/sodium_request_greeting_crypto.h"
#include "features/contact_requests/data/contact_requests_api.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contact_requests/presentation/contact_requests_screen_model.h"
#include "features/contact_requests/presentation/controller_requests_port.h"
#include "features/contact_requests/presentation/send_request_dialog_model.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/presentation/contacts_screen_model.h"
#include "features/users/presentation/user_search_screen_model.h"
#include "qml_scene.h"
#include "stand_in_server.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

// These macros refer to symbols inside statically linked QML plugins, which makes the linker keep
// them. Without them the engine could not resolve imports such as App.Contacts in the snippets
// below.
Q_IMPORT_QML_PLUGIN(App_ContactsPlugin)
Q_IMPORT_QML_PLUGIN(App_UsersPlugin)
Q_IMPORT_QML_PLUGIN(App_ContactRequestsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(App_ServiceChatPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using namespace contact_requests;
using app_testing::QmlScene;

namespace {

// Both people register on this one instance, which is how a request sent by one reaches the other.
StandInServer &server()
{
    return StandInServer::shared();
}

// Greeting keys stay on this device: sharing them between devices is not what is walked here.
class LocalKeys final : public RequestGreetingSync
{
public:
    // The store must be the one given to the service, so that the key prepared and marked as
    // published here is the key the service works with.
    explicit LocalKeys(std::shared_ptr<RequestGreetingStore> store)
        : m_store(std::move(store))
    { }
    // Finishes at once: the local store is the only place the keys live, so there is nothing to
    // fetch.
    QCoro::Task<void> synchronize() override { co_return; }
    // Hands back the store's own task instead of awaiting it, so a failure there reaches the
    // caller unchanged.
    QCoro::Task<RequestKeyPublication> prepare(bool rotate) override
    {
        return m_store->prepareKeyPublication(rotate);
    }
    QCoro::Task<void> published(std::string keyId) override
    {
        return m_store->markKeyPublished(std::move(keyId));
    }
    // Has no effect on the store; the walk does not revoke a key.
    QCoro::Task<void> revokeCurrent() override { co_return; }

private:
    std::shared_ptr<RequestGreetingStore> m_store;
};

// One account on its own device: its state container, request controller and screen models.
struct Person
{
    // Registers the account, points the container at the server, then builds service, controller,
    // port and home, each on top of the one before. Several callbacks capture this, so a Person
    // must stay at its address while they can still run.
    Person(const char *nickname, const char *displayName)
        : account(accounts::StoredAccount::pending(nickname, displayName)
                      .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000)))
    {
        server().addAccount(QString::fromStdString(account.id),
            QString::fromUtf8(account.deviceSecret.text()),
            {{"nickname", nickname}, {"displayName", QString::fromUtf8(displayName)}});
        // The overrides come before the first read of the container below; the gateway read there
        // depends on the account and the client.
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(account));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        const auto gateway = container.read(contactRequestsGatewayProvider);
        auto store
            = std::make_shared<RequestGreetingStore>(std::make_shared<test::MemoryRequestVault>(),
                account.id, SodiumRequestGreetingCrypto::create());
        // Service and LocalKeys share one store over a fresh in-memory vault, so Vera and Oleg
        // have no keys in common.
        service = std::make_shared<ContactRequestsService>(
            gateway, store, std::make_shared<LocalKeys>(store));
        ContactRequestsController::Links links;
        links.service = [this]() -> QCoro::Task<std::shared_ptr<ContactRequestsService>> {
            auto current = service; // a task's return moves from what it is given
            co_return current;
        };
        links.gateway = gateway;
        // Ties requests to contacts: a change such as an accepted request drops the cached contact
        // list, so it is loaded again. This is also why a home can reload a second time after a
        // refresh.
        links.invalidateContacts = [this] { container.invalidate(contacts::contactsProvider); };
        controller = std::make_shared<ContactRequestsController>(std::move(links));
        port = std::make_unique<ControllerRequestsPort>(controller);
        // The home gets a raw pointer to the port, which sends its actions on to the controller.
        // The port must therefore outlive it.
        home = std::make_unique<contacts::ContactsScreenModel>(container, port.get());
    }

    // Gives a screen model the same controller that the home uses, so a block made at home shows
    // up on the requests screen. The callback captures this, so the Person has to outlive the
    // model.
    RequestScreenLinks screenLinks()
    {
        return {controller, [this]() -> QCoro::Task<std::shared_ptr<ContactRequestsService>> {
                    auto current = service;
                    co_return current;
                }};
    }

    // Titles in the order the home shows them, so a comparison checks the order and the absence of
    // extra lines too.
    QStringList homeTitles()
    {
        QStringList titles;
        for (const auto &line : home->lines())
            titles.append(line.toMap().value("title").toString());
        return titles;
    }

    accounts::StoredAccount account;
    core::state::Container container;
    std::shared_ptr<ContactRequestsService> service;
    std::shared_ptr<ContactRequestsController> controller;
    std::unique_ptr<ControllerRequestsPort> port;
    // Declared after the port so that it is destroyed first, while its raw pointer to the port is
    // still valid.
    std::unique_ptr<contacts::ContactsScreenModel> home;
};

// The screen is the root object here, so the screenModel property passed to QmlScene lands
// directly on it.
const QByteArray kHome = "import App.Contacts\nContactsScreen {}\n";
const QByteArray kSearch = "import App.Users\nUserSearchScreen {}\n";
const QByteArray kRequests = "import App.ContactRequests\nContactRequestsScreen {}\n";
// The dialog is not the root object, so the alias passes the root's dialogModel on to it. Setting
// visible opens it without a call from the test.
const QByteArray kDialog = R"(
import QtQuick
import App.ContactRequests
Item {
    property alias dialogModel: dialog.dialogModel
    SendRequestDialog { id: dialog; visible: true }
}
)";

} // namespace

// The stages build on each other: found, requested, accepted, listed, blocked, unblocked, removed.
// Server and people last for the whole test, while screens and most of their models live only in
// one block. Moving a stage breaks the ones after it.
TEST(ContactsWalkthrough, TwoAccountsMeetBlockUnblockAndPart)
{
    // Must come before the two people are built, because their constructors register the accounts
    // that a reset would clear.
    server().reset();
    Person vera("vera.n", "Вера");
    Person oleg("oleg.p", "Олег");
    // The request-key publisher of each device does this once the account is open.
    ASSERT_TRUE(settle(oleg.service->ensureKey()).succeeded());
    ASSERT_TRUE(settle(vera.service->ensureKey()).succeeded());

    // Vera finds Oleg by the beginning of his nickname.
    {
        // The model is declared before the scene, so the scene is torn down first and its QML
        // never outlives the model it points to. The other blocks keep this order.
        users::UserSearchScreenModel search(vera.container, vera.port.get());
        QmlScene scene(kSearch, {480, 640}, {{"screenModel", QVariant::fromValue(&search)}});
        scene.screenshot("walk-1-search-start");
        // The capital letter is deliberate input: "Ole" has to find the nickname "oleg.p", so the
        // search must ignore case. "vera.n" does not match, which leaves one result.
        scene.type(scene.item("nicknameInput"), QStringLiteral("Ole"));
        scene.click(scene.item("searchButton"));
        // Runs the event loop until the reply has arrived. The assert also guards the index 0 used
        // below.
        ASSERT_TRUE(spinUntil([&] { return search.results().size() == 1; }));
        EXPECT_EQ(search.results()[0].toMap().value("action").toString(), "request");
        EXPECT_EQ(search.results()[0].toMap().value("title").toString(), QStringLiteral("Олег"));
        scene.screenshot("walk-2-search-found");
    }

    // She sends a request with a greeting.
    const RequestPeer olegPeer {oleg.account.id, "oleg.p", "Олег", std::nullopt};
    {
        SendRequestDialogModel dialog(vera.screenLinks(), olegPeer);
        QmlScene scene(kDialog, {480, 640}, {{"dialogModel", QVariant::fromValue(&dialog)}});
        // The dialog first checks for an earlier attempt to send; the answer of storedAttempt() is
        // read only once that check is over.
        ASSERT_TRUE(spinUntil([&] { return !dialog.checking(); }));
        EXPECT_FALSE(dialog.storedAttempt());
        scene.type(scene.item("greetingField"), QStringLiteral("Привет, это Вера с курсов"));
        // The counter goes by characters, not bytes: the greeting has 20 Cyrillic letters, 4
        // spaces and a comma, which makes 25, while in UTF-8 it would take 45 bytes.
        EXPECT_EQ(scene.item("greetingCounter")->property("text").toString(), "25/280");
        scene.screenshot("walk-3-send-dialog");
        // The spy is attached before the click so that the signal cannot be missed.
        QSignalSpy sent(&dialog, &SendRequestDialogModel::sent);
        scene.click(scene.item("sendSubmit"));
        ASSERT_TRUE(spinUntil([&] { return sent.size() == 1; }));
    }

    // Searching again shows the request as sent.
    {
        // A new model carries nothing over from the first search, so "outgoing" has to come from
        // the request's current state. The same person had the action "request" before sending.
        users::UserSearchScreenModel search(vera.container, vera.port.get());
        search.setQuery(QStringLiteral("oleg"));
        search.search();
        ASSERT_TRUE(spinUntil([&] { return search.results().size() == 1; }));
        EXPECT_EQ(search.results()[0].toMap().value("action").toString(), "outgoing");
        QmlScene scene(kSearch, {480, 640}, {{"screenModel", QVariant::fromValue(&search)}});
        scene.screenshot("walk-4-search-sent");
    }

    // Oleg reads the greeting decrypted and accepts.
    {
        ContactRequestsScreenModel requests(oleg.screenLinks(), std::nullopt);
        QmlScene scene(kRequests, {480, 640}, {{"screenModel", QVariant::fromValue(&requests)}});
        ASSERT_TRUE(spinUntil([&] { return requests.incoming().size() == 1; }));
        const auto request = requests.incoming()[0].toMap();
        // The greeting was typed on Vera's side and is read through Oleg's own store, so equal
        // text shows that it was sealed and opened correctly.
        EXPECT_EQ(
            request.value("greeting").toString(), QStringLiteral("Привет, это Вера с курсов"));
        EXPECT_FALSE(request.value("unreadable").toBool());
        EXPECT_EQ(requests.incomingTab(), QStringLiteral("Входящие (1)"));
        scene.screenshot("walk-5-requests-incoming");
        // The button's name contains the request's id, not the account's, so it is built from the
        // entry read above.
        scene.click(scene.item(("accept-" + request.value("id").toString()).toUtf8()));
        ASSERT_TRUE(spinUntil([&] { return requests.incoming().isEmpty(); }));
        scene.screenshot("walk-6-requests-accepted");
    }

    // Both homes list the other as a contact one can write to.
    // Each home is read right after its own wait: spinning for the other may start a reload.
    const std::pair<Person *, QString> homes[]
        = {{&vera, QStringLiteral("Олег")}, {&oleg, QStringLiteral("Вера")}};
    // Each pair names a person and the one title their home must show: Vera's lists "Олег" and
    // Oleg's lists "Вера".
    for (const auto &home : homes) {
        // Named, not bound: clang before 16 cannot capture a structured binding.
        Person *const person = home.first;
        const QString &title = home.second;
        person->home->refresh();
        // The refresh reloads the requests too, and they reload the list once more.
        ASSERT_TRUE(spinUntil([&] {
            // The line count alone is not enough, since it can already be 1 while the second
            // reload is still running.
            return !person->home->refreshing() && !person->home->loading()
                && person->home->lines().size() == 1;
        }));
        EXPECT_TRUE(person->home->lines()[0].toMap().value("canMessage").toBool());
        EXPECT_EQ(person->homeTitles(), QStringList({title}));
    }
    {
        QmlScene wide(kHome, {1000, 640}, {{"screenModel", QVariant::fromValue(oleg.home.get())}});
        // Selects by account id, not by title. The wide scene is 1000 across and the narrow one
        // 420, so the two screenshots show the screen at both widths.
        oleg.home->select(QString::fromStdString(vera.account.id));
        wide.screenshot("walk-7-home-wide");
        QmlScene narrow(kHome, {420, 640}, {{"screenModel", QVariant::fromValue(vera.home.get())}});
        narrow.screenshot("walk-8-home-narrow");
    }

    // Oleg blocks Vera from his home and lifts the block on the requests screen.
    {
        // Watches from before the block is requested; the spy staying empty shows that the home
        // raised no notice on the way.
        QSignalSpy notices(oleg.home.get(), &contacts::ContactsScreenModel::notice);
        oleg.home->perform(QString::fromStdString(vera.account.id), QStringLiteral("block"));
        // The home passes the action through its port to the controller, so the result is awaited
        // in the controller's state.
        ASSERT_TRUE(spinUntil([&] { return oleg.controller->state().blocked.size() == 1; }));
        EXPECT_TRUE(notices.isEmpty());
        ContactRequestsScreenModel requests(oleg.screenLinks(), std::nullopt);
        QmlScene scene(kRequests, {480, 640}, {{"screenModel", QVariant::fromValue(&requests)}});
        // The blocked entry is already in the controller from the step above, so the wait also
        // covers any loading still going on before the tab is clicked.
        ASSERT_TRUE(spinUntil(
            [&] { return !oleg.controller->state().loading && requests.blocked().size() == 1; }));
        // The tab comes first, as the unblock button clicked below belongs to the list of blocked
        // people.
        scene.click(scene.item("blockedTab"));
        scene.screenshot("walk-9-blocked");
        // Here the name carries the account id, unlike the accept button, which uses the request's
        // id.
        scene.click(scene.item(("unblock-" + vera.account.id).c_str()));
        ASSERT_TRUE(spinUntil([&] { return requests.blocked().isEmpty(); }));
        scene.screenshot("walk-10-unblocked");
        oleg.home->refresh();
        // Waits only for the reload to end; how many contacts the home then lists is left to the
        // screenshot and not checked.
        ASSERT_TRUE(spinUntil([&] { return !oleg.home->refreshing() && !oleg.home->loading(); }));
        QmlScene home(kHome, {420, 640}, {{"screenModel", QVariant::fromValue(oleg.home.get())}});
        home.screenshot("walk-11-home-after-block");
    }

    // Vera removes Oleg; her home has no contacts left.
    {
        // The scene is open before the removal, so the screenshot shows a live screen that has
        // followed the change.
        QmlScene scene(kHome, {420, 640}, {{"screenModel", QVariant::fromValue(vera.home.get())}});
        vera.home->perform(QString::fromStdString(oleg.account.id), QStringLiteral("remove"));
        // Waits for the named reason rather than a bare count of lines, so the home has to report
        // that there are no contacts.
        ASSERT_TRUE(spinUntil([&] { return vera.home->empty() == QStringLiteral("noContacts"); }));
        scene.screenshot("walk-12-removed");
    }
}
