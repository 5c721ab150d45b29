// The home screen over its view-model, with the contact list answered by the stand-in server and
// the request side played by a port the test sets: layouts at their edges, the lines and the
// service chat line, the request count, the message views, and the actions menu.
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/contacts/application/contact_list.h"
#include "features/contacts/application/requests_port.h"
#include "features/contacts/presentation/contacts_screen_model.h"
#include "qml_scene.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>
#include <map>
#include <set>

// The QML modules are linked statically. Without these imports nothing refers to the plugins, the
// linker may leave them out, and the `import` lines of the scenes below would fail. The macros
// have to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(App_ContactsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(App_ServiceChatPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using namespace contacts;
using app_testing::QmlScene;

namespace {

StandInServer &server()
{
    return StandInServer::shared();
}

QString idOf(int n)
{
    return QStringLiteral("5c6d7e8f-1a2b-4c3d-9e4f-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// The consent id comes with `canMessage`, as the gateway refuses a list where a contact can be
// messaged but has no consent. A null display name makes the nickname the title.
QJsonObject entry(int n, const QString &nickname, const QJsonValue &displayName, bool canMessage)
{
    QJsonObject item {{"id", idOf(n)}, {"nickname", nickname}, {"displayName", displayName},
        {"canMessage", canMessage}};
    if (canMessage)
        item["consentId"] = idOf(1000 + n);
    return item;
}

// The request side under the test's control. Changing the fields tells nobody: a test has to emit
// `changed()`, or call the model, before it looks at the screen.
class ScriptedRequests final : public RequestsPort
{
public:
    int loaded = 0;
    bool more = false;
    std::set<QString> busyIds;
    std::vector<QString> blockedIds;

    int incomingLoaded() const override { return loaded; }
    bool incomingMore() const override { return more; }
    bool busy(const QString &id) const override { return busyIds.count(id) > 0; }
    bool blocked(const QString &) const override { return false; }
    bool incomingFrom(const QString &) const override { return false; }
    bool outgoingTo(const QString &) const override { return false; }
    QCoro::Task<void> refresh() override { co_return; }
    QCoro::Task<std::optional<QString>> block(QString id, bool) override
    {
        // The id is kept so a test can see whom the screen blocked. The answer is a refusal text,
        // which the model is expected to pass on as a notice. The parameter is taken by value, so
        // it lives as long as the coroutine.
        blockedIds.push_back(id);
        co_return QStringLiteral("Пользователь уже заблокирован.");
    }
};

const QByteArray kScene = R"(
import QtQuick
import App.Contacts
ContactsScreen {}
)";

class ContactsScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        server().addAccount(QString::fromStdString(me.id),
            QString::fromUtf8(me.deviceSecret.text()), {{"nickname", "me"}});
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(me));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
    }

    // The answer is repeated, four times unless told otherwise, so that further loads during a
    // test get the same contacts.
    void answerContacts(const QJsonArray &contacts, int times = 4)
    {
        server().answerNext(QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), 200,
            QJsonObject {{"ok", true}, {"contacts", contacts}}, times);
    }

    // Making the model starts the first load, so the answer has to be scripted before this call.
    // It returns when the load is over, whether it succeeded or failed.
    std::unique_ptr<ContactsScreenModel> makeModel()
    {
        auto model = std::make_unique<ContactsScreenModel>(container, &requests);
        EXPECT_TRUE(spinUntil([&] { return !model->loading(); }));
        return model;
    }

    QStringList lineIds(const ContactsScreenModel &model)
    {
        QStringList ids;
        for (const auto &line : model.lines())
            ids.append(line.toMap().value("id").toString());
        return ids;
    }

    accounts::StoredAccount me = accounts::StoredAccount::pending("me", std::nullopt)
                                     .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
    core::state::Container container;
    ScriptedRequests requests;
};

// A visible service chat with one known event, for tests that vary the unread count alone.
ServiceLineSummary serviceWithEvent(int unread)
{
    ServiceLineSummary summary;
    summary.visible = true;
    summary.unreadCount = unread;
    summary.latestType = QStringLiteral("device.connected");
    summary.latestVersion = 1;
    summary.latestTime = core::UtcTime::fromMilliseconds(1'700'000'000'000);
    return summary;
}

} // namespace

TEST_F(ContactsScreenTest, SplitsIntoTwoPanesFromNineHundredAndShrinksTheAddButtonBelowFiveHundred)
{
    answerContacts({entry(1, "elka", "  Ёлка  ", true), entry(2, "egor", "Егор", true),
        entry(3, "zoe", QJsonValue(), false)});
    auto model = makeModel();
    model->setService(serviceWithEvent(2));
    // Nobody has activity: the service line goes before the first unpinned contact, and the
    // titles sort by code unit with ё read as е: "zoe" < "Егор" < "Ёлка" (as "елка").
    EXPECT_EQ(
        lineIds(*model), QStringList({QStringLiteral("service-chat"), idOf(3), idOf(2), idOf(1)}));
    const auto dimmed = model->lines().at(1).toMap();
    // Without consent the line asks for a request in place of a message preview, and its title is
    // the nickname, since there is no display name.
    EXPECT_EQ(dimmed.value("subtitle").toString(), QStringLiteral("@zoe · Требуется запрос"));
    EXPECT_FALSE(dimmed.value("canMessage").toBool());
    EXPECT_EQ(model->lines().at(3).toMap().value("title").toString(), QStringLiteral("Ёлка"));
    // The chip counts chats and not messages: the service chat has 2 unread events and still
    // counts as 1.
    EXPECT_EQ(model->unreadChip(), QStringLiteral("Непрочитанные · 1"));

    QmlScene scene(kScene, {1000, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    // The widths sit on both sides of each limit. 900 still has two panes and 899 has one; 500
    // still has the button with text and 499 has the icon.
    const struct
    {
        int width;
        bool pane;
        bool compact;
    } widths[] = {{1000, true, false}, {900, true, false}, {899, false, false}, {500, false, false},
        {499, false, true}};
    for (const auto &w : widths) {
        SCOPED_TRACE(w.width);
        scene.root()->setWidth(w.width);
        // Visibility follows from the layout, so the new width has to be worked through before the
        // items are asked.
        scene.settleLayout();
        EXPECT_EQ(scene.item("conversationPane")->isVisible(), w.pane);
        EXPECT_EQ(scene.item("addContact")->isVisible(), w.compact);
        EXPECT_EQ(scene.item("addContactExtended")->isVisible(), !w.compact);
    }
    scene.root()->setWidth(1000);
    scene.settleLayout();
    // No contact is chosen yet, so the wide pane holds its placeholder.
    EXPECT_TRUE(scene.item("conversationPlaceholder"));
    scene.screenshot("home-wide");
    scene.root()->setWidth(420);
    scene.screenshot("home-narrow");
    // A large text scale gives the icon-only button at any width.
    EXPECT_TRUE(ContactsScreenModel::compactAdd(1200, 1.5));
}

TEST_F(ContactsScreenTest, TheWidePaneMakesAFreshConversationForEachChosenContact)
{
    answerContacts({entry(1, "elka", "Ёлка", true), entry(2, "egor", "Егор", true)});
    auto model = makeModel();
    // Puts a bare item in place of the chat pane. Its completion handler counts on the root
    // object, so the number goes on growing when one pane is destroyed and another is made.
    const QByteArray counting = R"(
import QtQuick
import App.Contacts
ContactsScreen {
    id: home
    property int panesMade: 0
    chatPane: Component { Item { objectName: "paneChat"; Component.onCompleted: home.panesMade++ } }
}
)";
    QmlScene scene(counting, {1000, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    const auto made = [&] { return scene.root()->property("panesMade").toInt(); };
    // With nobody chosen no conversation is made.
    EXPECT_EQ(made(), 0);
    model->select(idOf(1));
    ASSERT_TRUE(spinUntil([&] { return scene.item("paneChat") != nullptr; }));
    EXPECT_EQ(made(), 1);
    model->select(idOf(2));
    // Waits for the count and not for the item: an item named "paneChat" is already there from the
    // first contact and would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return made() == 2; }));
    EXPECT_TRUE(scene.item("paneChat"));
    // The same contact again keeps its screen.
    model->select(idOf(2));
    // Gives a pane made by mistake the time to appear before the count is checked.
    scene.settleLayout();
    EXPECT_EQ(made(), 2);
}

// The inbox changes the home's lines at any moment; a line pressed meanwhile still opens on its
// release, as its item stays the same.
TEST_F(ContactsScreenTest, APressedLineOpensOnReleaseThoughTheLinesChangedMeanwhile)
{
    // Three contacts, so that a change can hit the pressed line, another line's count and another
    // line's typing mark in turn.
    answerContacts({entry(1, "anna", "Анна", true), entry(2, "boris", "Борис", true),
        entry(3, "vera", "Вера", true)});
    auto model = makeModel();
    ASSERT_TRUE(spinUntil([&] { return model->lines().size() == 3; }));
    QmlScene scene(kScene, {1000, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    // Each step changes one line against the step before it.
    const struct
    {
        const char *why;
        std::map<QString, int> unread;
        std::set<QString> typing;
    } cases[] = {
        {"the pressed line's count", {{idOf(1), 7}}, {}},
        {"another line's count", {{idOf(1), 7}, {idOf(3), 2}}, {}},
        {"another contact types", {{idOf(1), 7}, {idOf(3), 2}}, {idOf(2)}},
    };
    const std::string pressed = "contactLine-" + idOf(1).toStdString();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Clears the choice of the row before; otherwise the last check would hold without the
        // click having worked.
        model->select({});
        scene.settleLayout();
        // Looked up again in each row, as the item is owned by the scene and the pointer shouldn't
        // be carried over.
        auto *target = scene.item(pressed.c_str());
        ASSERT_TRUE(target);
        // Mouse events are given in window coordinates, so the centre of the line is mapped from
        // the item to the scene. It is taken before the change and used for press and release
        // alike.
        const QPoint centre
            = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mousePress(&scene.window(), Qt::LeftButton, {}, centre);
        // The change falls between press and release. If the model rebuilt its lines, the pressed
        // item would be destroyed and the release would open nothing.
        model->setUnread(c.unread);
        model->setTyping(c.typing);
        // Lets the scene take in the change before the release, so that the release meets the
        // updated lines.
        scene.settleLayout();
        QTest::mouseRelease(&scene.window(), Qt::LeftButton, {}, centre);
        EXPECT_EQ(model->selectedId().toStdString(), idOf(1).toStdString());
    }
}

TEST_F(ContactsScreenTest, RequestCountShowsEitherTheLineOrTheMailButton)
{
    answerContacts({entry(1, "anna", "Анна", true)});
    auto model = makeModel();
    QmlScene scene(kScene, {420, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    // A known count wins over what is loaded: 3 shows "3" with nothing loaded. Without one the
    // loaded number is shown, with a plus when there are more, so 20 and more gives "20+". At zero
    // the line gives way to the mail button.
    const struct
    {
        std::optional<int> known;
        int loaded;
        bool more;
        const char *shown;
    } cases[] = {{0, 0, false, "0"}, {3, 0, false, "3"}, {std::nullopt, 20, true, "20+"},
        {std::nullopt, 0, false, "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        requests.loaded = c.loaded;
        requests.more = c.more;
        // Comes after the port's fields are set, so that the model reads the new ones when it
        // works out the count.
        model->setIncomingCount(c.known);
        scene.settleLayout();
        const bool line = std::string(c.shown) != "0";
        EXPECT_EQ(scene.item("requestsLine")->isVisible(), line);
        EXPECT_EQ(scene.item("openRequests")->isVisible(), !line);
        if (line) {
            EXPECT_EQ(scene.item("requestsCount")->property("text").toString(),
                QString::fromLatin1(c.shown));
        }
    }
    model->setIncomingCount(3);
    scene.screenshot("home-requests-line");
}

TEST_F(ContactsScreenTest, MessageViewsFollowTheListTheFilterAndTheQuery)
{
    answerContacts({entry(1, "anna", "Анна", true), entry(2, "boris", "Борис", true)}, 6);
    auto model = makeModel();
    QmlScene scene(kScene, {420, 640}, {{"screenModel", QVariant::fromValue(model.get())}});

    // Neither contact has unread messages, so the filter empties the list. The view says that
    // everything is read, not that there are no contacts.
    model->setUnreadOnly(true);
    EXPECT_EQ(model->empty(), QStringLiteral("allRead"));
    EXPECT_EQ(model->emptyTitle(), QStringLiteral("Всё прочитано"));
    scene.screenshot("home-all-read");
    // With a query the reason changes: "анна" exists but is hidden by the filter, so the text
    // points to the full list.
    model->setQuery(QStringLiteral("анна"));
    EXPECT_EQ(model->emptyTitle(), QStringLiteral("Контакты не найдены"));
    EXPECT_EQ(model->emptyText(),
        QStringLiteral("Переключитесь на «Все», чтобы увидеть остальные диалоги."));

    // An at sign with part of a nickname finds the contact whose title lacks it.
    model->setUnreadOnly(false);
    model->setQuery(QStringLiteral("@bor"));
    EXPECT_EQ(lineIds(*model), QStringList({idOf(2)}));
    // Part of the service chat's own words shows its line.
    model->setService(serviceWithEvent(0));
    // The query is matched against the service chat's words as well; neither contact matches, so
    // its line stands alone.
    model->setQuery(QStringLiteral("служебный"));
    EXPECT_EQ(lineIds(*model), QStringList({QStringLiteral("service-chat")}));
    // The service line counts as a result, so no message view is shown.
    EXPECT_EQ(model->empty(), QString());
}

// The line's time reads as the chat's own: "09:03" today, never "9:03"; older, the date.
TEST_F(ContactsScreenTest, ALinesTimeReadsAsTheChatListsTime)
{
    answerContacts({entry(1, "anna", "Анна", true)}, 1);
    auto model = makeModel();
    ASSERT_TRUE(spinUntil([&] { return model->lines().size() == 1; }));
    // Both times are built from today's date, and the expected old date with the format itself, so
    // the test doesn't depend on the day it is run.
    const QDate today = QDate::currentDate();
    const QDate longAgo = today.addYears(-2);
    const struct
    {
        QDateTime at;
        QString shown;
    } cases[] = {
        {QDateTime(today, QTime(9, 3)), QStringLiteral("09:03")},
        {QDateTime(longAgo, QTime(18, 0)), longAgo.toString(QStringLiteral("dd.MM.yy"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        LinePreview preview;
        preview.text = QStringLiteral("привет");
        // The QDateTime is in local time; it goes through milliseconds since the epoch, times
        // 1000, into microseconds, and the line has to turn it back into local time.
        preview.time = core::UtcTime::fromMicroseconds(c.at.toMSecsSinceEpoch() * 1000);
        model->setPreviews({{idOf(1), preview}});
        EXPECT_EQ(model->lines().at(0).toMap().value("time").toString(), c.shown);
    }
}

// The own last message shows the state its bubble shows; a call entry, another's message or a
// draft in front show none.
TEST_F(ContactsScreenTest, ALineShowsTheOwnLastMessagesStateAsTheChatDoes)
{
    answerContacts({entry(1, "anna", "Анна", true)}, 1);
    auto model = makeModel();
    ASSERT_TRUE(spinUntil([&] { return model->lines().size() == 1; }));
    QmlScene scene(kScene, {420, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    // One tick is sent, two are read, and the warning sign stands for a paused message. An own
    // entry with an empty status, such as a call, has no mark. The last row keeps "read" and adds
    // a draft, which hides the mark.
    const struct
    {
        const char *why;
        bool own;
        QString status;
        bool draft;
        QString mark; // the line's mark, empty when none is shown
    } cases[] = {
        {"sent", true, "sent", false, "\u2713"},
        {"read", true, "read", false, "\u2713\u2713"},
        {"waiting", true, "paused", false, "\u26A0"},
        {"a call entry", true, "", false, ""},
        {"another's message", false, "", false, ""},
        {"a draft in front", true, "read", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        LinePreview preview;
        preview.text = QStringLiteral("привет");
        preview.time = core::UtcTime::now();
        preview.own = c.own;
        preview.status = c.status;
        // Set for the draft row alone, so that the other rows have no draft at all and not an
        // empty one.
        if (c.draft)
            preview.draft = QStringLiteral("ещё");
        model->setPreviews({{idOf(1), preview}});
        scene.settleLayout();
        auto *mark = scene.item("contactStatus");
        ASSERT_TRUE(mark);
        // A hidden mark counts as none, whatever text its item still holds.
        EXPECT_EQ(mark->isVisible() ? mark->property("text").toString() : QString(), c.mark);
    }
}

// The unread pill: the count up to 99, then "99+", announced with the exact count, in the muted
// colour for a muted chat; a pinned chat shows its pin only while nothing is unread.
TEST_F(ContactsScreenTest, TheUnreadPillAnnouncesTheExactCount)
{
    answerContacts({entry(1, "anna", "Анна", true)}, 1);
    auto model = makeModel();
    ASSERT_TRUE(spinUntil([&] { return model->lines().size() == 1; }));
    QmlScene scene(kScene, {420, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    // 99 is the last count shown as it is, and 100 becomes "99+". The pin is seen in the first
    // row, where nothing is unread; with 1 unread the pill takes its place though the chat is
    // still pinned.
    const struct
    {
        int unread;
        bool muted, pinned;
        QString shown; // empty: no pill
        bool pin;
    } cases[] = {
        {0, false, true, "", true},
        {1, false, true, "1", false},
        {99, false, false, "99", false},
        {100, false, false, "99+", false},
        {100, true, true, "99+", false},
    };
    // Each visible row overwrites the colour of its kind. What is compared in the end comes from
    // the last two rows, which both show "99+" and differ in being muted.
    QColor plain, muted;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.unread << (c.muted ? " muted" : ""));
        LinePreview preview;
        preview.text = QStringLiteral("привет");
        preview.time = core::UtcTime::now();
        preview.muted = c.muted;
        preview.pinned = c.pinned;
        model->setPreviews({{idOf(1), preview}});
        // The count reaches the model apart from the preview, so both are set before the layout is
        // settled.
        model->setUnread({{idOf(1), c.unread}});
        scene.settleLayout();
        auto *pill = scene.item("contactUnread");
        ASSERT_TRUE(pill);
        EXPECT_EQ(pill->isVisible(), !c.shown.isEmpty());
        auto *pin = scene.item("contactPinned");
        ASSERT_TRUE(pin);
        EXPECT_EQ(pin->isVisible(), c.pin);
        // Without a pill there is no count, name or colour to compare.
        if (c.shown.isEmpty())
            continue;
        auto *count = scene.item("contactUnreadText");
        ASSERT_TRUE(count);
        EXPECT_EQ(count->property("text").toString(), c.shown);
        // `Accessible.name` is an attached property. It can be looked up by name only with the QML
        // context of the item, where the import of the type is known. For 100 it has to say 100,
        // although the pill shows "99+".
        EXPECT_EQ(QQmlProperty(pill, "Accessible.name", qmlContext(pill)).read().toString(),
            QStringLiteral("Новых сообщений: %1").arg(c.unread));
        (c.muted ? muted : plain) = pill->property("color").value<QColor>();
    }
    EXPECT_NE(muted, plain);
}

// With no contacts the screen offers to add one. As soon as the service chat is visible there is a
// line to show, and the offer goes away although there are still no contacts.
TEST_F(ContactsScreenTest, AnEmptyListShowsOnlyTheServiceLineWhenItIsVisible)
{
    answerContacts({}, 6);
    auto model = makeModel();
    QmlScene scene(kScene, {420, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    EXPECT_EQ(model->empty(), QStringLiteral("noContacts"));
    EXPECT_TRUE(scene.item("homeEmptyAdd")->isVisible());
    scene.screenshot("home-no-contacts");
    model->setService(serviceWithEvent(1));
    // The button is an item of the scene, so its visibility is right only after the layout has
    // caught up with the model.
    scene.settleLayout();
    EXPECT_EQ(model->empty(), QString());
    EXPECT_EQ(lineIds(*model), QStringList({QStringLiteral("service-chat")}));
    EXPECT_FALSE(scene.item("homeEmptyAdd")->isVisible());
}

TEST_F(ContactsScreenTest, AFailedLoadShowsItsMessageAndRetryLoadsAgain)
{
    // Scripted for a single request; `makeModel` uses it up, and the model it returns already
    // shows the failure.
    server().answerNext(
        QStringLiteral("GET"), QStringLiteral("/api/v1/contacts"), 401, QJsonObject {});
    auto model = makeModel();
    QmlScene scene(kScene, {420, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    EXPECT_EQ(model->errorText(), QStringLiteral("Сервер не подтвердил аккаунт."));
    EXPECT_TRUE(scene.item("homeRetry")->isVisible());
    scene.screenshot("home-failed");

    // Scripted before the click, as the retry asks the server again right away.
    answerContacts({entry(1, "anna", "Анна", true)});
    scene.click(scene.item("homeRetry"));
    EXPECT_TRUE(spinUntil([&] { return model->lines().size() == 1; }));
    // A good load has to clear the old error, or the message would stay beside the new line.
    EXPECT_EQ(model->errorText(), QString());
}

TEST_F(ContactsScreenTest, TheActionsMenuFollowsTheContactAndItsBusyMark)
{
    answerContacts({entry(1, "anna", "Анна", true), entry(2, "zoe", "Зоя", false)}, 6);
    auto model = makeModel();
    // The menu's values in their order. It is asked anew each time, as the entries depend on the
    // contact's present state.
    auto values = [&](const QString &id) {
        QStringList list;
        for (const auto &item : model->menuEntries(id))
            list.append(item.toMap().value("value").toString());
        return list;
    };
    // Pin and mute belong to a contact that can be messaged. The other one gets "request" in their
    // place, while remove and block are offered for both.
    EXPECT_EQ(values(idOf(1)), QStringList({"pin", "mute", "remove", "block"}));
    EXPECT_EQ(values(idOf(2)), QStringList({"request", "remove", "block"}));
    LinePreview pinnedMuted;
    pinnedMuted.pinned = true;
    pinnedMuted.muted = true;
    // The same two entries turn into their opposites, at the same places in the menu.
    model->setPreviews({{idOf(1), pinnedMuted}});
    EXPECT_EQ(values(idOf(1)), QStringList({"unpin", "unmute", "remove", "block"}));

    QmlScene scene(kScene, {420, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    // A request action on the contact disables its button and makes the menu a no-op.
    requests.busyIds.insert(idOf(2));
    // The model can't see the change of a plain field; the signal makes it ask the port again.
    emit requests.changed();
    scene.settleLayout();
    EXPECT_FALSE(scene.item(("contactActions-" + idOf(2)).toUtf8())->isEnabled());
    // An empty menu is the second guard beside the disabled button, for a menu opened in another
    // way, such as by a tap on the line.
    EXPECT_TRUE(values(idOf(2)).isEmpty());
    // The mark is taken off and announced before the next step, as a busy contact would open no
    // menu.
    requests.busyIds.clear();
    emit requests.changed();

    // A tap on a contact that needs a request opens the menu with "Отправить запрос".
    scene.click(scene.item(("contactLine-" + idOf(2)).toUtf8()));
    // The menu is waited for, since it needn't exist yet when the click returns.
    EXPECT_TRUE(spinUntil([&] { return scene.item("menu-request") != nullptr; }));
    scene.screenshot("home-actions-menu");
    QSignalSpy asked(model.get(), &ContactsScreenModel::sendRequestAsked);
    scene.click(scene.item("menu-request"));
    ASSERT_EQ(asked.size(), 1);
    // The signal carries the contact as a map, so its receiver needn't look it up by id.
    EXPECT_EQ(asked[0][0].toMap().value("nickname").toString(), QStringLiteral("zoe"));

    // Block and remove show what their operations answer; pin without a chat engine fails.
    QSignalSpy notices(model.get(), &ContactsScreenModel::notice);
    // Each action is waited for before the next one starts, so the notices come in a fixed order
    // and can be checked by index.
    model->perform(idOf(1), QStringLiteral("block"));
    EXPECT_TRUE(spinUntil([&] { return notices.size() == 1; }));
    // The block went through the port with the id of the chosen contact.
    EXPECT_EQ(requests.blockedIds, std::vector<QString>({idOf(1)}));
    // The 429 goes the whole way from the server through the removal to the notice, with the same
    // text a caller of the removal gets.
    server().answerNext(
        QStringLiteral("DELETE"), QStringLiteral("/api/v1/contacts/*"), 429, QJsonObject {});
    model->perform(idOf(1), QStringLiteral("remove"));
    EXPECT_TRUE(spinUntil([&] { return notices.size() == 2; }));
    EXPECT_EQ(
        notices[1][0].toString(), QStringLiteral("Слишком много запросов. Подождите минуту."));
    // The model was given no chat engine, so pinning has nowhere to be stored. It has to answer
    // with a notice and not fail silently.
    model->perform(idOf(1), QStringLiteral("pin"));
    EXPECT_TRUE(spinUntil([&] { return notices.size() == 3; }));
    EXPECT_EQ(notices[2][0].toString(), QString::fromUtf8(ContactsScreenModel::kPrefsFailed));
    EXPECT_EQ(notices[2][1].toInt(), 4000);
}
