// The user search screen over its view-model: the relationship action of each found user from
// the answer, the contact list and the account's requests (in that order of precedence), the
// note about the first 20 users, and unblocking that searches again.
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/application/requests_port.h"
#include "features/users/presentation/user_search_screen_model.h"
#include "qml_scene.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <set>

// A statically linked QML plugin is left out of the program unless something refers to it, and
// these macros do so. They must stand outside any namespace.
Q_IMPORT_QML_PLUGIN(App_UsersPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using namespace users;
using app_testing::QmlScene;

namespace {

// One server is shared by the tests in the process, so its accounts, queued answers and log
// outlive a test until SetUp resets them.
StandInServer &server()
{
    return StandInServer::shared();
}

// Gives a fixed id in UUID form for a number, padded with zeros to 12 digits: idOf(2) ends in
// 000000000002. The same number gives the same id, so tests can name a user again later.
QString idOf(int n)
{
    return QStringLiteral("6a7b8c9d-0e1f-4a2b-8c3d-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// A requests port whose answers come from sets that the test fills. Changing a set sends no
// signal, so a test that does it while the screen is up must emit changed() itself.
class ScriptedRequests final : public contacts::RequestsPort
{
public:
    std::set<QString> blockedIds, incomingIds, outgoingIds, busyIds;
    std::vector<QString> unblocked;

    int incomingLoaded() const override { return 0; }
    bool incomingMore() const override { return false; }
    bool busy(const QString &id) const override { return busyIds.count(id) > 0; }
    bool blocked(const QString &id) const override { return blockedIds.count(id) > 0; }
    bool incomingFrom(const QString &id) const override { return incomingIds.count(id) > 0; }
    bool outgoingTo(const QString &id) const override { return outgoingIds.count(id) > 0; }
    QCoro::Task<void> refresh() override { co_return; }
    // Notes the id, whichever way the flag points, and reports success by returning no message. It
    // leaves blockedIds as it is. The id is taken by value because a coroutine can outlive the
    // arguments of its call.
    QCoro::Task<std::optional<QString>> block(QString id, bool) override
    {
        unblocked.push_back(id);
        co_return std::nullopt;
    }
};

const QByteArray kScene = "import App.Users\nUserSearchScreen {}\n";

class UserSearchScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        // The server must know the same id and device secret as the account put into the container
        // below, as the client's requests are made for that account.
        server().addAccount(QString::fromStdString(me.id),
            QString::fromUtf8(me.deviceSecret.text()), {{"nickname", "me"}});
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(me));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
    }

    // The activation time is a constant, so the account does not depend on the clock.
    accounts::StoredAccount me = accounts::StoredAccount::pending("me", std::nullopt)
                                     .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
    core::state::Container container;
    ScriptedRequests requests;
};

} // namespace

TEST_F(UserSearchScreenTest, EachFoundUserGetsTheActionItsRelationshipCallsFor)
{
    // The rows where sources disagree fix the precedence. ua2 is a contact but blocked, so it can
    // be unblocked; ua4 is a contact with an incoming request, so chat wins; ua6 has requests both
    // ways, and the incoming one wins.
    const struct
    {
        const char *nickname;
        const char *relationship;
        bool contact; // listed with canMessage
        bool blocked, incoming, outgoing;
        const char *action;
    } cases[] = {
        {"ua0", "none", false, false, false, false, "request"},
        {"ua1", "blocked", false, false, false, false, "unblock"},
        {"ua2", "none", true, true, false, false, "unblock"}, // a contact one blocked
        {"ua3", "accepted", false, false, false, false, "chat"},
        {"ua4", "none", true, false, true, false, "chat"},
        {"ua5", "incoming", false, false, false, false, "incoming"},
        {"ua6", "none", false, false, true, true, "incoming"},
        {"ua7", "outgoing", false, false, false, false, "outgoing"},
        {"ua8", "none", false, false, false, true, "outgoing"},
    };
    QJsonArray found;
    QJsonArray contacts;
    int n = 0;
    for (const auto &c : cases) {
        // Numbers start at 1, so ua0 has idOf(1) and ua1 has idOf(2), the id used for unblocking
        // below.
        const QString id = idOf(++n);
        // Only the first user has a display name, padded with spaces; the others send null and
        // show their nickname as the title.
        found.append(QJsonObject {{"id", id}, {"nickname", c.nickname},
            {"displayName", n == 1 ? QJsonValue(QStringLiteral("  Уля  ")) : QJsonValue()},
            {"avatarId", QJsonValue()}, {"relationshipStatus", c.relationship}});
        // Consent ids start from 100, which keeps them apart from the user ids 1 to 9.
        if (c.contact)
            contacts.append(QJsonObject {{"id", id}, {"nickname", c.nickname},
                {"displayName", QJsonValue()}, {"canMessage", true}, {"consentId", idOf(100 + n)}});
        if (c.blocked)
            requests.blockedIds.insert(id);
        if (c.incoming)
            requests.incomingIds.insert(id);
        if (c.outgoing)
            requests.outgoingIds.insert(id);
    }
    // Both answers are queued before the model exists, so they are ready whichever request goes
    // out first.
    server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), 200,
        QJsonObject {{"ok", true}, {"contacts", contacts}});
    server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), 200,
        QJsonObject {{"ok", true}, {"users", found}, {"hasMore", true}});

    UserSearchScreenModel model(container, &requests);
    // Declared after the model, so it is destroyed first and the QML never outlives the object it
    // is bound to.
    QmlScene scene(kScene, {480, 760}, {{"screenModel", QVariant::fromValue(&model)}});
    EXPECT_TRUE(model.hint().startsWith(QStringLiteral("Введите начало ника")));
    scene.type(scene.item("nicknameInput"), QStringLiteral("  UA"));
    scene.press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return model.results().size() == 9; }));
    // The search can finish before the contacts do. Until they are in, ua4 would show its incoming
    // request and not chat, so the actions are checked only after both.
    const auto contactList = container.read(contacts::contactsProvider);
    ASSERT_TRUE(spinUntil([&] { return !contactList->state().isLoading(); }));
    n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nickname);
        EXPECT_EQ(model.results()[n++].toMap().value("action").toString(), c.action);
    }
    // The title rule trims the display name; the query went out trimmed and lower-cased.
    EXPECT_EQ(model.results()[0].toMap().value("title").toString(), QStringLiteral("Уля"));
    const auto log = server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/users"));
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last().toObject().value("query").toObject(), (QJsonObject {{"query", "ua"}}));
    scene.settleLayout();
    EXPECT_TRUE(scene.item("searchMore")->isVisible());
    // The nickname stands as it is under a display name, and only there.
    EXPECT_TRUE(scene.item("foundNickname-ua0")->isVisible());
    EXPECT_EQ(scene.item("foundNickname-ua0")->property("text").toString(), QStringLiteral("ua0"));
    // ua1 has no display name, so its title is already the nickname and a second line would repeat
    // it.
    EXPECT_FALSE(scene.item("foundNickname-ua1")->isVisible());
    scene.screenshot("user-search-relationships");

    // Unblocking through the port searches again, so the relationship comes from the server.
    requests.busyIds.insert(idOf(2));
    // Makes the model ask the port again; the busy user's button must then be disabled.
    emit requests.changed();
    scene.settleLayout();
    EXPECT_FALSE(scene.item("foundAction-ua1")->isEnabled());
    requests.busyIds.clear();
    emit requests.changed();
    // The log was copied before the click, so its size is the number of searches up to then. The
    // wait below needs one more.
    const int searches = log.size();
    scene.click(scene.item("foundAction-ua1"));
    ASSERT_TRUE(spinUntil([&] {
        return server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/users")).size()
            > searches;
    }));
    // Exactly one id, that of ua1, which shows that the click acted on its own row and ran once.
    EXPECT_EQ(requests.unblocked, std::vector<QString>({idOf(2)}));
}

TEST_F(UserSearchScreenTest, ARuleBreakingQueryShowsTheRuleWithoutARequest)
{
    UserSearchScreenModel model(container, &requests);
    QmlScene scene(kScene, {480, 640}, {{"screenModel", QVariant::fromValue(&model)}});
    scene.type(scene.item("nicknameInput"), QStringLiteral("v"));
    scene.click(scene.item("searchButton"));
    // Read straight after the click with no waiting, as the rule is checked locally: one letter is
    // below the minimum of two.
    EXPECT_EQ(model.errorText(),
        QStringLiteral("Введите 2–31 символ ника, начиная с латинской буквы. Разделители . - и _ "
                       "не могут идти подряд."));
    // An empty log proves that the query was stopped before the network.
    EXPECT_TRUE(server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/users")).isEmpty());
    EXPECT_TRUE(scene.item("searchMessage")->isVisible());
    scene.screenshot("user-search-rule");
}

// With no click: Tab reaches a found user's "+", which draws its ring and takes Enter as it takes
// Space; Escape goes back as the arrow does.
TEST_F(UserSearchScreenTest, TheKeyboardReachesTheRequestButtonAndEscapeGoesBack)
{
    server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), 200,
        QJsonObject {{"ok", true}, {"contacts", QJsonArray()}});
    server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), 200,
        QJsonObject {{"ok", true},
            {"users",
                QJsonArray {QJsonObject {{"id", idOf(1)}, {"nickname", "ub0"},
                    {"displayName", QJsonValue()}, {"avatarId", QJsonValue()},
                    {"relationshipStatus", "none"}}}},
            {"hasMore", false}});
    UserSearchScreenModel model(container, &requests);
    QmlScene scene(kScene, {480, 640}, {{"screenModel", QVariant::fromValue(&model)}});
    // An item has active focus only while its window is active, so without this the Tab loop could
    // never succeed.
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    // The signals are declared in QML and have no C++ member to point to, so they are named as
    // text. A QML parameter without a fixed type arrives as QVariant.
    QSignalSpy back(scene.root(), SIGNAL(back()));
    QSignalSpy asked(scene.root(), SIGNAL(sendRequestRequested(QVariant)));
    scene.type(scene.item("nicknameInput"), QStringLiteral("ub"));
    scene.press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return model.results().size() == 1; }));
    scene.settleLayout();

    auto *add = scene.item("foundRequest-ub0");
    ASSERT_TRUE(add);
    // Stops as soon as the button has focus. The limit of 8 turns an unreachable button into a
    // failed check, not an endless loop.
    for (int tab = 0; tab < 8 && !add->hasActiveFocus(); ++tab)
        scene.press(Qt::Key_Tab);
    ASSERT_TRUE(add->hasActiveFocus());
    // Found by object name among the button's children, so the ring must keep that name.
    auto *ring = add->findChild<QQuickItem *>("focusRing");
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->isVisible());
    scene.screenshot("user-search-request-focused");
    // Return and Enter are different keys in Qt, the main one and the one on the keypad, so each
    // is tried along with Space.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
        scene.press(key);
    // One request for each key press: three in all, with none lost and none doubled.
    EXPECT_EQ(asked.size(), 3);

    scene.press(Qt::Key_Escape);
    EXPECT_EQ(back.size(), 1);
}
