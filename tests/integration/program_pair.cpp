// The two-profile road, run by run: Alice (the default profile, wide window) and Bob
// (`--profile bob`, narrow window) start at the same time, register, meet through search and a
// contact request with a greeting, write to each other, see each other typing and the typing
// line go out when the typist stops, and Bob pastes a photo; after a restart both find the
// contact and the whole conversation.

#include "program_hands.h"

#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>

namespace program_test {

namespace {

const QString kGreeting = QStringLiteral("Привет, это Алиса из программы");
const QString kHello = QStringLiteral("Привет, Боб! Как дела?");
const QString kReply = QStringLiteral("Привет, Алиса! Всё хорошо.");
const QString kBobTyped = QStringLiteral("Пишу тебе ответ");
const QString kAliceTyped = QStringLiteral("Пришли фото озера");
const QString kCaption = QStringLiteral("Озеро утром");
const QString kTyping = QStringLiteral("печатает…");

// Every text the conversation holds, oldest first.
const QStringList kConversation {kHello, kReply, kBobTyped, kAliceTyped, kCaption};

// A picture one tells apart at a glance: sky, a sun and a hill.
QImage landscape()
{
    QImage image(QSize(800, 500), QImage::Format_RGB32);
    image.fill(QColor("#8ec5ff"));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#ffcc33"));
    painter.drawEllipse(QPoint(600, 125), 60, 60);
    painter.setBrush(QColor("#3f8f4f"));
    painter.drawEllipse(QPoint(260, 500), 400, 250);
    return image;
}

// What a picture copied in another program offers on the clipboard: its PNG bytes. (An image set
// within this process would be Qt's own "application/x-qt-image", which no other program offers.)
void copyPicture()
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    landscape().save(&buffer, "PNG");
    auto *data = new QMimeData;
    data->setData(QStringLiteral("image/png"), png);
    QGuiApplication::clipboard()->setMimeData(data);
}

bool seesTyping()
{
    const bool done
        = until([] { return findText("chatSubtitle", kTyping) != nullptr; }, "the typing line", 15);
    return done;
}

// The peer stopped typing when it marked `typing`: its last signal went out at most 4 s before
// (the composer's pace), and each signal holds the line for 6 s. So the title bar and the home
// line both keep "печатает…" for at least 2 s after the last key and drop it by 6 s after it.
bool typingGoesOut(const Road &road)
{
    const qint64 stopped = road.markedAt(QStringLiteral("typing"));
    const auto shown
        = [] { return findText("chatSubtitle", kTyping) || findText("contactSubtitle", kTyping); };
    if (!until([&] { return !shown(); }, "the typing line going out", 12))
        return false;
    const qint64 after = QDateTime::currentMSecsSinceEpoch() - stopped;
    // The look is every few ms; two seconds cover the event's way through a busy server.
    if (after < 2000 || after > 8000) {
        std::fprintf(stderr, "the typing line went out %lld ms after the last key\n",
            static_cast<long long>(after));
        return false;
    }
    // The title bar has the nickname back.
    return until([] { return findText("chatSubtitle", QStringLiteral("@bob")) != nullptr; },
        "the nickname back in the title bar", 2);
}

bool aliceMeets(Road road)
{
    if (!registers(QStringLiteral("alice"), QStringLiteral("alice"), QStringLiteral("Алиса")))
        return false;
    road.mark(QStringLiteral("registered"));
    if (!road.await(QStringLiteral("registered")))
        return false;

    // She looks Bob up by his nickname and asks him with a greeting.
    if (!requestsContact(QStringLiteral("bob"), kGreeting, QStringLiteral("alice")))
        return false;
    road.mark(QStringLiteral("requested"));
    click("userSearchBack");

    if (!road.await(QStringLiteral("accepted"), 90))
        return false;
    if (!contactLine())
        return false;
    shots(QStringLiteral("alice_08_home_with_bob"));

    // The wide window opens the chat in the pane beside the list.
    if (!opensChat(QStringLiteral("Боб")))
        return false;
    shots(QStringLiteral("alice_09_chat_open"));
    if (!road.await(QStringLiteral("chat-open")))
        return false;
    if (!sends(kHello))
        return false;
    road.mark(QStringLiteral("sent"));
    shots(QStringLiteral("alice_10_message_sent"));

    if (!arrives(kReply))
        return false;
    shots(QStringLiteral("alice_11_reply_arrived"));
    road.mark(QStringLiteral("got-reply"));

    // Bob types: the title bar and the home line say so.
    if (!road.await(QStringLiteral("typing")))
        return false;
    if (!seesTyping())
        return false;
    if (!until([] { return findText("contactSubtitle", kTyping) != nullptr; },
            "the typing home line", 5))
        return false;
    shots(QStringLiteral("alice_12_bob_typing"));
    if (!typingGoesOut(road))
        return false;
    shots(QStringLiteral("alice_13_bob_stopped_typing"));
    road.mark(QStringLiteral("saw-typing"));
    if (!arrives(kBobTyped))
        return false;

    // Now she types, a moment after reading it as a person would; Bob sees it before she sends.
    QTest::qWait(1000);
    // A person's pace: a signal the composer holds back while its chat reloads goes out with a
    // later key.
    type("composerInput", kAliceTyped, 120);
    road.mark(QStringLiteral("typing"));
    if (!road.await(QStringLiteral("saw-typing")))
        return false;
    click("composerSend");
    if (!arrives(kAliceTyped, 10))
        return false;

    // Bob answers with a photo.
    if (!road.await(QStringLiteral("photo-sent")))
        return false;
    if (!photoShown() || !arrives(kCaption, 10))
        return false;
    shots(QStringLiteral("alice_14_photo_arrived"));
    road.mark(QStringLiteral("got-last"));
    return true;
}

bool bobMeets(Road road)
{
    programWindow()->resize(480, 800);
    if (!registers(QStringLiteral("bob"), QStringLiteral("bob"), QStringLiteral("Боб")))
        return false;
    road.mark(QStringLiteral("registered"));
    if (!road.await(QStringLiteral("requested"), 90))
        return false;

    // The request comes in; he reads the greeting and accepts.
    const bool listed = until(
        [] {
            if (find("requestsLine"))
                return true;
            click("refreshContacts");
            return false;
        },
        "the requests line", 20);
    if (!listed)
        return false;
    shots(QStringLiteral("bob_05_home_with_request"));
    click("requestsLine");
    if (!seen("contactRequestsScreen"))
        return false;
    if (!seen("requestGreeting"))
        return false;
    if (!findText("requestGreeting", kGreeting)) {
        std::fprintf(stderr, "the greeting reads: %s\n",
            qPrintable(find("requestGreeting")->property("text").toString()));
        return false;
    }
    shots(QStringLiteral("bob_06_request_incoming"));
    clickItem(findStarting(QStringLiteral("accept-")));
    if (!until([] { return !findStarting(QStringLiteral("accept-")); }, "the request accepted"))
        return false;
    shots(QStringLiteral("bob_07_request_accepted"));
    road.mark(QStringLiteral("accepted"));
    click("requestsBack");
    if (!seen("contactsScreen"))
        return false;
    if (!contactLine())
        return false;
    shots(QStringLiteral("bob_08_home_with_alice"));

    // The narrow window opens the chat as a page of its own.
    if (!opensChat(QStringLiteral("Алиса")))
        return false;
    shots(QStringLiteral("bob_09_chat_open"));
    road.mark(QStringLiteral("chat-open"));

    // Alice's message arrives in the open chat.
    if (!road.await(QStringLiteral("sent")))
        return false;
    if (!arrives(kHello))
        return false;
    shots(QStringLiteral("bob_10_message_arrived"));
    if (!sends(kReply))
        return false;

    if (!road.await(QStringLiteral("got-reply")))
        return false;
    // The composer tells the peer at most every 4 s, and the reply's own signal is younger.
    QTest::qWait(4500);
    type("composerInput", kBobTyped, 120);
    road.mark(QStringLiteral("typing"));
    // Alice watches the line go out again before he sends.
    if (!road.await(QStringLiteral("saw-typing")))
        return false;
    click("composerSend");
    if (!arrives(kBobTyped, 10))
        return false;

    if (!road.await(QStringLiteral("typing")))
        return false;
    if (!seesTyping())
        return false;
    shots(QStringLiteral("bob_11_alice_typing"));
    road.mark(QStringLiteral("saw-typing"));

    if (!arrives(kAliceTyped))
        return false;

    // A picture copied elsewhere, pasted into the composer with the paste shortcut. (Bob's
    // narrow chat page keeps through the resizes of the pictures; Alice's wide pane would not.)
    copyPicture();
    click("composerInput");
    press(Qt::Key_V, Qt::ControlModifier);
    if (!seen("composerPhotoPage") || !seen("photoCaption0"))
        return false;
    type("photoCaption0", kCaption);
    shots(QStringLiteral("bob_12_photo_compose"));
    click("photoComposeSend");
    if (!until([] { return !settled("composerPhotoPage"); }, "the compose page closed", 30))
        return false;
    if (!photoShown() || !arrives(kCaption, 10))
        return false;
    shots(QStringLiteral("bob_13_photo_sent"));
    road.mark(QStringLiteral("photo-sent"));
    // Shown here as soon as it is queued: the run ends only once Alice has it.
    return road.await(QStringLiteral("got-last"));
}

// Alice calls Bob from the chat's title bar. The relay the server announces here is not running,
// so the call ends on her side before its offer leaves, with the text the program gives for that,
// and Bob's device never rings; the button stays ready, and a second call goes out as the first
// did, which shows the first one ended cleanly.
bool callEndsWithoutRelay()
{
    const QString kNoRelay = QStringLiteral("Ретранслятор звонков недоступен.");
    for (int call = 0; call < 2; ++call) {
        // (The video call sits in the title bar's menu at this pane's width.)
        if (!find("chatCall") || !find("chatCall")->isEnabled()) {
            std::fprintf(stderr, "the call button is not there to press\n");
            return false;
        }
        const qsizetype before = logged(QStringLiteral("app.calls")).size();
        const auto ends = [before] {
            return logged(QStringLiteral("app.calls"))
                .mid(before)
                .filter(QStringLiteral("a call ended"));
        };
        click("chatCall");
        if (!until([&] { return !ends().isEmpty(); }, "the call's end", 20))
            return false;
        if (!ends().front().contains(kNoRelay)) {
            std::fprintf(stderr, "the call ended otherwise: %s\n", qPrintable(ends().front()));
            return false;
        }
        // The ended screen covers the chat for a moment; the next call waits until it left.
        if (!until([] { return !find("callScreen"); }, "the ended call screen gone", 10))
            return false;
    }
    shots(QStringLiteral("alice_22_after_calls"));
    return true;
}

// After the restart: the home lists the other and the chat holds the whole conversation.
bool findsEverything(QString who, QString title)
{
    if (who == QLatin1String("bob"))
        programWindow()->resize(480, 800);
    if (!seen("contactsScreen", 30))
        return false;
    if (!contactLine())
        return false;
    shots(who + QStringLiteral("_20_home_after_restart"));
    if (!opensChat(title))
        return false;
    // Tall enough that the whole conversation is in view at once.
    programWindow()->resize(programWindow()->width(), 1200);
    for (const QString &text : kConversation) {
        if (!arrives(text, 15))
            return false;
    }
    if (!photoShown())
        return false;
    shots(who + QStringLiteral("_21_chat_after_restart"));
    return true;
}

} // namespace

bool registers(QString who, QString nickname, QString name, QString prefix)
{
    const auto picture = [&](const char *step) {
        if (!prefix.isEmpty())
            shots(who + QLatin1String(step), prefix);
    };
    if (!seen("registrationScreen"))
        return false;
    picture("_01_registration");
    type("nicknameFieldInput", nickname);
    type("displayNameFieldInput", name);
    click("consentBox");
    picture("_02_registration_filled");
    click("registerButton");
    if (!seen("pinGateFirstPin", 30))
        return false;
    picture("_03_first_pin_offer");
    click("pinGateSkip");
    if (!seen("contactsScreen"))
        return false;
    picture("_04_home_empty");
    return true;
}

bool requestsContact(const QString &nickname, const QString &greeting, const QString &shotPrefix)
{
    const auto picture = [&](const char *name) {
        if (!shotPrefix.isEmpty())
            shots(shotPrefix + QLatin1String(name));
    };
    if (!settled("userSearchScreen")) {
        click(find("addContactExtended") ? "addContactExtended" : "addContact");
        if (!seen("userSearchScreen"))
            return false;
        // Just opened, the nickname field has the keyboard: typed and Enter, no click.
        typeKeys(nickname);
        if (!findText("nicknameInput", nickname)) {
            std::fprintf(stderr,
                "the typed nickname did not reach the search field; the keyboard is at %s\n",
                qPrintable(keyboardOwner()));
            return false;
        }
        press(Qt::Key_Return);
    } else {
        // What an earlier search left in the field goes first.
        click("nicknameInput");
        press(Qt::Key_A, Qt::ControlModifier);
        press(Qt::Key_Backspace);
        type("nicknameInput", nickname);
        click("searchButton");
    }
    const QByteArray found = ("foundRequest-" + nickname).toUtf8();
    if (!seen(found.constData()))
        return false;
    picture("_05_search_found");
    click(found.constData());
    if (!seen("sendRequestDialog"))
        return false;
    if (!until(
            [] {
                return find("greetingField")
                    && !find("greetingField")->property("readOnly").toBool();
            },
            "the greeting field open for typing"))
        return false;
    type("greetingField", greeting);
    picture("_06_request_dialog");
    // The peer's device publishes its greeting key a moment after it registers; until then the
    // dialog says so and keeps the text, and the user tries again.
    for (int attempt = 0; attempt < 10 && settled("sendRequestDialog"); ++attempt) {
        click("sendSubmit");
        until([] { return !settled("sendRequestDialog") || find("sendError"); }, "an answer", 10);
        if (settled("sendRequestDialog"))
            QTest::qWait(1000);
    }
    const QByteArray sent = ("foundAction-" + nickname).toUtf8();
    if (!until([&] { return find(sent.constData()) && !settled("sendRequestDialog"); },
            "the request shown as sent"))
        return false;
    picture("_07_search_request_sent");
    return true;
}

bool isPairPhase(const QString &phase)
{
    return phase.startsWith(QLatin1String("alice-")) || phase.startsWith(QLatin1String("bob-"));
}

bool drivePair(const QString &phase)
{
    const bool alice = phase.startsWith(QLatin1String("alice-"));
    const Road road(alice ? QStringLiteral("alice") : QStringLiteral("bob"),
        alice ? QStringLiteral("bob") : QStringLiteral("alice"));
    bool ok = false;
    if (phase == QLatin1String("alice-meet"))
        ok = aliceMeets(road);
    else if (phase == QLatin1String("bob-meet"))
        ok = bobMeets(road);
    else if (phase == QLatin1String("alice-again"))
        ok = findsEverything(QStringLiteral("alice"), QStringLiteral("Боб"))
            && road.await(QStringLiteral("found")) && callEndsWithoutRelay()
            && (road.mark(QStringLiteral("called")), true);
    else if (phase == QLatin1String("bob-again"))
        ok = findsEverything(QStringLiteral("bob"), QStringLiteral("Алиса"))
            && (road.mark(QStringLiteral("found")), true) && road.await(QStringLiteral("called"));
    else if (phase == QLatin1String("alice-call"))
        ok = aliceCalls(road);
    else if (phase == QLatin1String("bob-call"))
        ok = bobAnswers(road);
    else if (phase == QLatin1String("bob-reset"))
        ok = bobResetsHistory();
    else if (phase == QLatin1String("bob-after-reset"))
        ok = findsAfterReset();
    if (!ok) {
        shot(road.who() + QStringLiteral("_failed_here"), QStringLiteral("pair"));
        road.failed();
    }
    return ok;
}

} // namespace program_test
