// Texts that peers and the server supply, drawn by every component that shows them: a value full
// of markup shows exactly as typed, and its <img> source is never fetched. A loopback listener
// stands for the address the sender chose.
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/chats/presentation/message_bubble.h"
#include "features/chats/presentation/safety_code_dialog.h"
#include "features/contact_requests/presentation/send_request_dialog_model.h"
#include "features/photos/presentation/profile_screen_model.h"
#include "features/photos/profile/profile.h"
#include "features/photos/profile/profile_providers.h"
#include "qml_scene.h"

#include <QImage>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextDocument>
#include <QtQml/qqmlextensionplugin.h>
#include <stdexcept>

// The macro references each plugin's symbol, so a statically linked QML module is kept by the
// linker and registered at start. Without it the matching import line in kFrame would not resolve
// and no scene would load.
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_ContactsPlugin)
Q_IMPORT_QML_PLUGIN(App_ContactRequestsPlugin)
Q_IMPORT_QML_PLUGIN(App_UsersPlugin)
Q_IMPORT_QML_PLUGIN(App_ServiceChatPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using app_testing::QmlScene;

namespace {

// The same id is written out in the QML rows below. Here it serves the models built in C++, as the
// peer of the request dialog and as the id of the own profile.
const char kPeer[] = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// An image on the listener (its own path per scene: the pixmap cache outlives a scene), markup
// and an entity: each changes what shows once the text is taken as markup.
QString hostileText(quint16 port, int scene)
{
    return QStringLiteral("<img src=\"http://127.0.0.1:%1/%2\"><b>bold</b> &amp; Боб")
        .arg(port)
        .arg(scene);
}

// The frame every component is drawn in: the hostile text and the C++ models some need.
const QByteArray kFrame = R"(
import QtQuick
import QtQuick.Controls
import App.Chats
import App.Contacts
import App.ContactRequests
import App.Users
import App.ServiceChat
import App.Photos
import App.Settings
import Vesk.Presentation
Item {
    id: scene
    property string hostile
    property string bodyHtml
    property var picture
    property QtObject sendModel
    property QtObject safetyModel
    property QtObject profileModel
    %1
}
)";

// What a text item puts on screen: its text as it is, or what the text renders to as markup.
QString shownText(const QQuickItem *item)
{
    // Properties are read by name through the meta-object, so one function serves both kinds of
    // item that collectTexts gathers, without Qt Quick's private headers.
    const QString text = item->property("text").toString();
    // An int, not Qt::TextFormat: Qt Quick adds StyledText (4) beyond that enum's range.
    const int format = item->property("textFormat").toInt();
    // Automatic format is settled with the same guess Qt Quick makes. The hostile text has a known
    // tag, so an item left at the default format counts as markup here, while a label such as
    // "10:00" is returned untouched.
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    // The document stands in for the renderer: it drops tags and resolves entities. A body holding
    // "&lt;b&gt;" therefore comes back as "<b>", which is how properly escaped rich text passes as
    // shown exactly.
    QTextDocument document;
    if (format == Qt::MarkdownText)
        document.setMarkdown(text);
    else
        document.setHtml(text); // rich and styled text alike
    return document.toPlainText();
}

// Walks the visual tree depth first, parents before their children. It follows childItems and not
// QObject children, because delegates and popup contents hang under their visual parent.
// Visibility is not consulted, so a text held by a hidden item is judged as well.
void collectTexts(QQuickItem *from, QList<QQuickItem *> &texts)
{
    for (QQuickItem *child : from->childItems()) {
        // The check by class name also matches derived types, such as the Label and TextArea of Qt
        // Quick Controls. TextInput is not listed; it has no markup format.
        if (child->inherits("QQuickText") || child->inherits("QQuickTextEdit"))
            texts.append(child);
        collectTexts(child, texts);
    }
}

// The profile the server answers with, its names being the hostile text.
class HostileProfiles final : public photos::ProfileGateway
{
public:
    // Answers with whatever the profile field holds at the time of the call, so the test has to
    // fill the field before it builds a model that loads.
    QCoro::Task<photos::Profile> load() override
    {
        auto copy = profile;
        co_return copy;
    }
    QCoro::Task<photos::Profile> updateDisplayName(std::optional<std::string>) override
    {
        // With no co_await or co_return in the body this is an ordinary function, so the exception
        // leaves at the call itself and no task is ever made. The two avatar methods below behave
        // alike. A scene that tried to change the profile would hit this.
        throw photos::ProfileFailure("не в этом тесте");
    }
    QCoro::Task<photos::Profile> updateAvatar(std::vector<std::uint8_t>) override
    {
        throw photos::ProfileFailure("не в этом тесте");
    }
    QCoro::Task<photos::Profile> deleteAvatar() override
    {
        throw photos::ProfileFailure("не в этом тесте");
    }

    photos::Profile profile;
};

// Stands for the service the send request dialog asks for. The failure travels inside the task and
// reaches whoever awaits it, not the one who makes the call.
QCoro::Task<std::shared_ptr<contact_requests::ContactRequestsService>> noService()
{
    throw std::runtime_error("no stored attempts in this test");
    // Never reached, but the co_return is what makes this function a coroutine; without it the
    // exception would be thrown straight at the caller.
    co_return std::shared_ptr<contact_requests::ContactRequestsService>();
}

// Holds what every scene shares: the listener with its count of fetches, and a container whose
// profile gateway answers from memory. The profiles object stays the same for the whole test, and
// each row only replaces the profile inside it.
class OutsideTextTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
        QObject::connect(&listener, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the queue is drained until
            // it returns null. Each connection counts as a fetch at once, whatever it would have
            // asked for, and is dropped unanswered, since the attempt alone is the failure.
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                ++fetches;
                socket->abort();
                socket->deleteLater();
            }
        });
        auto stored
            = accounts::StoredAccount::pending("me", std::nullopt).activate(core::UtcTime::now());
        // An active account is put in place directly, with no sign-in and no key store involved.
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(stored));
        // The container hands out a null client, so a connection that the listener counts cannot
        // have come through the program's own HTTP client.
        container.overrideWith(core::httpClientProvider,
            [](core::state::Ref &) { return std::shared_ptr<core::HttpClient>(); });
        container.overrideWith(photos::profileGatewayProvider,
            [this](core::state::Ref &) -> std::shared_ptr<photos::ProfileGateway> {
                return profiles;
            });
    }

    QTcpServer listener;
    int fetches = 0;
    core::state::Container container;
    std::shared_ptr<HostileProfiles> profiles = std::make_shared<HostileProfiles>();
};

} // namespace

TEST_F(OutsideTextTest, EveryComponentDrawsOutsideTextAsTypedAndFetchesNothing)
{
    // Each row is one component with its expectations. The patterns are compared with whole texts,
    // so "%1" is not met by an item showing "@%1" or a longer sentence. That lets the request
    // dialog demand "Запрос: %1" and at the same time forbid the bare "%1".
    const struct
    {
        const char *what;
        const char *qml; // the component, reading `scene.hostile`
        QStringList shown; // texts that show exactly, %1 standing for the hostile text
        // The default lets a row leave the list out when it forbids nothing.
        QStringList absent = {}; // texts that show nowhere
    } cases[] = {
        {"contact request card", R"(
            RequestCard {
                width: 440
                request: ({ id: "r1", peerId: "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
                    title: scene.hostile, nickname: scene.hostile, displayName: scene.hostile,
                    avatarId: "", greeting: scene.hostile, unreadable: false,
                    expires: "3.3.2026 9:05", opened: false, busy: false })
            })",
            {"%1"}, {"@%1"}},
        {"blocked user", R"(
            RequestList {
                width: 440; height: 300; tab: "blocked"
                model: [{ id: "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f", title: scene.hostile,
                    nickname: scene.hostile, displayName: scene.hostile, avatarId: "",
                    busy: false }]
            })",
            {"%1"}, {"@%1"}},
        {"found user", R"(
            FoundUserLine {
                width: 440
                modelData: ({ id: "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f", title: scene.hostile,
                    nickname: scene.hostile, displayName: scene.hostile, avatarId: "",
                    action: "request", busy: false })
            })",
            {"%1"}, {"@%1"}},
        {"service chat card", R"(
            ServiceChatCard {
                width: 440
                card: ({ title: scene.hostile, deviceName: scene.hostile, platform: "Устройство",
                    time: "15.12.2026 10:00", lockLine: "", deviceAction: false })
            })",
            {"%1"}},
        {"home line with a draft", R"(
            ContactLine {
                width: 440
                line: ({ kind: "contact", id: "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
                    title: scene.hostile, nickname: scene.hostile, displayName: scene.hostile,
                    avatarId: "", canMessage: true, typing: false, subtitlePrefix: "Черновик: ",
                    subtitle: scene.hostile, time: "10:00", status: "", statusLabel: "", unread: 0,
                    pinned: false, muted: false, busy: false, selected: false })
            })",
            {"%1", "Черновик: %1"}},
        {"message bubble: forward, quote, text, preview, reaction", R"(
            MessageBubble {
                width: 480
                messageId: "m1"
                richText: scene.bodyHtml
                plainText: scene.hostile
                timeLabel: "10:00"
                forwarded: scene.hostile
                hasQuote: true
                quoteAuthor: scene.hostile
                quoteText: scene.hostile
                previewTitle: scene.hostile
                previewDescription: scene.hostile
                previewHost: scene.hostile
                reactions: [{ emoji: scene.hostile, key: "", label: scene.hostile, mine: false }]
            })",
            {"%1", "Переслано от %1"}},
        {"chat title bar", R"(
            ChatTitleBar {
                width: 720
                screenModel: ({ peerId: "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
                    nickname: scene.hostile, displayName: scene.hostile, avatarId: "",
                    avatarImages: null, avatarViewable: false, title: scene.hostile,
                    typing: false, callsAvailable: false,
                    chat: { ttl: 0, writable: true, verified: false, safetyAvailable: false,
                        showProgress: false, canSend: true, timerLabel: "" } })
            })",
            {"%1", "@%1"}},
        {"floating notice of a forward", R"(
            Item {
                anchors.fill: parent
                TransientNotice { Component.onCompleted: show("Переслано: " + scene.hostile) }
            })",
            {"Переслано: %1"}},
        {"timeline notice", R"(
            NoticeChip { width: 440; label: scene.hostile })",
            {"%1"}},
        {"avatar viewer", R"(
            AvatarViewer { width: 480; height: 400; image: scene.picture; title: scene.hostile })",
            {"%1"}},
        {"forward dialog", R"(
            Item {
                anchors.fill: parent
                QtObject {
                    id: targets
                    property var forwardTargets: [{ id: "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
                        nickname: scene.hostile, displayName: scene.hostile, avatarId: "",
                        name: scene.hostile }]
                    signal forwardOpened()
                    function cancelForward() {}
                    function forwardTo(id) {}
                }
                ForwardDialog { model: targets }
                Component.onCompleted: Qt.callLater(targets.forwardOpened)
            })",
            {"%1"}},
        {"safety code dialog", R"(
            SafetyCodeDialog { code: scene.safetyModel; visible: true })",
            {"%1"}},
        {"send request dialog", R"(
            Item {
                anchors.fill: parent
                SendRequestDialog { dialogModel: scene.sendModel; visible: true }
            })",
            {"Запрос: %1"}, {"%1", "@%1"}},
        {"settings profile tile", R"(
            ProfileTile {
                width: 440
                profile: ({ userId: "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
                    nickname: scene.hostile, displayName: scene.hostile, avatarId: "" })
            })",
            {"%1", "@%1"}},
        {"own profile", R"(
            ProfileScreen { anchors.fill: parent; screenModel: scene.profileModel })",
            {"%1"}},
    };

    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is raised before use, so the rows take paths from /1 upward and /0 stays
        // free for the probe at the end, whose image then cannot come from the cache.
        const QString hostile = hostileText(listener.serverPort(), ++index);
        const std::string text = hostile.toStdString();

        // The models are declared before the scene because QML gets bare pointers to them. Locals
        // are destroyed in reverse order, so the scene goes first and no binding outlives its
        // model.
        contact_requests::SendRequestDialogModel sendModel(
            {nullptr, noService}, {kPeer, text, text, std::nullopt});
        const QString number = QString(60, QLatin1Char('1'));
        chats::SafetyCodeDialogModel safetyModel(number, number, hostile, false, false);
        // Filled before the model exists, because the gateway copies the profile when asked. The
        // model starts loading by itself, and the wait below only lets that finish.
        profiles->profile
            = {kPeer, text, text, core::UtcTime::parse("2024-12-31T23:30:00Z"), std::nullopt};
        photos::ProfileScreenModel profileModel(container);
        ASSERT_TRUE(spinUntil([&] { return profileModel.phase() == "loaded"; }));
        // The bubble's body is meant to be rich text, so it passes through the program's own
        // conversion. What is tested is that this conversion escapes the hostile part.
        const QString bodyHtml
            = chats::richText(chats::textPieces(hostile, {}), {"#000000", "#0000ff", "#ffff00"});

        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::gray);
        // The count and the spy are both taken before the scene is built, so a fetch started while
        // the components load is noticed too.
        const int before = fetches;
        QSignalSpy connected(&listener, &QTcpServer::newConnection);
        // The component's source is pasted into the frame, but the hostile text goes in as a
        // property value. Its quotes therefore cannot break the QML, and it reaches the component
        // as real data would.
        QmlScene scene(QString::fromUtf8(kFrame).arg(QString::fromUtf8(c.qml)).toUtf8(), {800, 720},
            {{"hostile", hostile}, {"bodyHtml", bodyHtml}, {"picture", picture},
                {"sendModel", QVariant::fromValue<QObject *>(&sendModel)},
                {"safetyModel", QVariant::fromValue<QObject *>(&safetyModel)},
                {"profileModel", QVariant::fromValue<QObject *>(&profileModel)}});
        ASSERT_TRUE(scene.root());
        scene.settleLayout();
        // Images load on a reader thread: a fetch has this long to reach the listener.
        if (connected.isEmpty())
            connected.wait(400);
        // When nothing is fetched the full wait above is spent on each row: 15 rows at 400 ms make
        // about six seconds.
        EXPECT_EQ(fetches, before) << "the text's image was fetched";

        QList<QQuickItem *> texts;
        // The search starts at the window's content item and not at the scene's root, because open
        // dialogs and other popups live in an overlay beside that root.
        collectTexts(scene.window().contentItem(), texts);
        QStringList shown;
        for (const auto *item : texts)
            shown.append(shownText(item));
        // The list lookup compares entire strings. For the home line both the bare text and
        // "Черновик: " followed by it must each be the full text of some item.
        for (const QString &expected : c.shown) {
            EXPECT_TRUE(shown.contains(expected.arg(hostile)))
                << expected.arg(hostile).toStdString() << " is not shown; shown:\n"
                << shown.join('\n').toStdString();
        }
        for (const QString &unwanted : c.absent) {
            EXPECT_FALSE(shown.contains(unwanted.arg(hostile)))
                << unwanted.arg(hostile).toStdString() << " is shown";
        }
        // Nothing else takes the text as markup either.
        for (const auto *item : texts) {
            // Covers items that no row names. Raw text holding the tags must still show them; a
            // styled item would show only "bold" and fail. A body whose tags are escaped does not
            // contain this literal and is skipped, being judged by the exact comparison above.
            if (!item->property("text").toString().contains(QStringLiteral("<b>bold</b>")))
                continue;
            EXPECT_TRUE(shownText(item).contains(QStringLiteral("<b>bold</b>")))
                << item->metaObject()->className() << " " << item->objectName().toStdString()
                << " shows " << shownText(item).toStdString();
        }
        // Taken after the checks, which do not stop the row when they fail, so a failing component
        // leaves its picture as well.
        scene.screenshot(QStringLiteral("outside-text-%1").arg(index));
    }

    // The probe: the listener does see the fetch of a text drawn as markup.
    const int before = fetches;
    // Without this control, a listener that could not be reached would let every row above pass. A
    // bare Text has the automatic format, takes the value as markup and requests the image.
    QSignalSpy connected(&listener, &QTcpServer::newConnection);
    QmlScene styled(QString::fromUtf8(kFrame).arg("Text { text: scene.hostile }").toUtf8(),
        {480, 200}, {{"hostile", hostileText(listener.serverPort(), 0)}});
    // The connection may arrive while the scene is being built, which the count shows; otherwise
    // the spy waits up to five seconds for it.
    EXPECT_TRUE(fetches > before || connected.wait(5000));
}
