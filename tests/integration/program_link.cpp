// The linking road, run by run. Olga ("owner") and Fedor ("friend") register, meet and write to
// each other. Then Olga's second computer ("laptop", no account yet and no camera) opens a saved
// screenshot of the code her devices screen shows, both computers show the same safety code, she
// approves, and the laptop opens with Fedor in its contacts and their conversation, under a PIN
// of its own. Her devices screen lists both computers; she revokes the laptop there, and the
// laptop finds itself logged out. It joins again by the code's text, copied there and pasted here.

#include "program_hands.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>

namespace program_test {

namespace {

const QString kRequestGreeting = QStringLiteral("Привет, это Ольга");
const QString kHello = QStringLiteral("Фёдор, привет! Это с основного компьютера.");
const QString kReply = QStringLiteral("Привет, Ольга! Вижу.");
const QString kLaptopName = QStringLiteral("Ноутбук Ольги");
const QString kLaptopPin = QStringLiteral("246810");

bool ownerMeets(const Road &road)
{
    if (!registers(QStringLiteral("owner"), QStringLiteral("olga"), QStringLiteral("Ольга"),
            QStringLiteral("link")))
        return false;
    road.mark(QStringLiteral("registered"));
    if (!road.await(QStringLiteral("registered")))
        return false;
    click(find("addContactExtended") ? "addContactExtended" : "addContact");
    if (!seen("userSearchScreen"))
        return false;
    type("nicknameInput", QStringLiteral("fedor"));
    click("searchButton");
    if (!seen("foundRequest-fedor"))
        return false;
    click("foundRequest-fedor");
    if (!seen("sendRequestDialog"))
        return false;
    if (!until(
            [] {
                return find("greetingField")
                    && !find("greetingField")->property("readOnly").toBool();
            },
            "the greeting field open for typing"))
        return false;
    type("greetingField", kRequestGreeting);
    // The friend's greeting key comes a moment after his registration.
    for (int attempt = 0; attempt < 10 && settled("sendRequestDialog"); ++attempt) {
        click("sendSubmit");
        until([] { return !settled("sendRequestDialog") || find("sendError"); }, "an answer", 10);
        if (settled("sendRequestDialog"))
            QTest::qWait(1000);
    }
    if (!until([] { return find("foundAction-fedor") && !settled("sendRequestDialog"); },
            "the request shown as sent"))
        return false;
    road.mark(QStringLiteral("requested"));
    click("userSearchBack");
    if (!road.await(QStringLiteral("accepted"), 90) || !contactLine())
        return false;
    if (!opensChat(QStringLiteral("Фёдор")) || !road.await(QStringLiteral("chat-open"))
        || !sends(kHello))
        return false;
    road.mark(QStringLiteral("sent"));
    if (!arrives(kReply))
        return false;
    road.mark(QStringLiteral("got-reply"));
    return true;
}

bool friendMeets(const Road &road)
{
    programWindow()->resize(480, 800);
    if (!registers(QStringLiteral("friend"), QStringLiteral("fedor"), QStringLiteral("Фёдор"),
            QStringLiteral("link")))
        return false;
    road.mark(QStringLiteral("registered"));
    if (!road.await(QStringLiteral("requested"), 90))
        return false;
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
    click("requestsLine");
    if (!seen("contactRequestsScreen") || !seen("requestGreeting"))
        return false;
    if (!until([] { return findStarting(QStringLiteral("accept-")) != nullptr; },
            "the request's accept button"))
        return false;
    shots(QStringLiteral("friend_05_request"), QStringLiteral("link"));
    clickItem(findStarting(QStringLiteral("accept-")));
    if (!until([] { return !findStarting(QStringLiteral("accept-")); }, "the request accepted"))
        return false;
    road.mark(QStringLiteral("accepted"));
    click("requestsBack");
    if (!seen("contactsScreen") || !contactLine() || !opensChat(QStringLiteral("Ольга")))
        return false;
    road.mark(QStringLiteral("chat-open"));
    if (!road.await(QStringLiteral("sent")) || !arrives(kHello) || !sends(kReply))
        return false;
    shots(QStringLiteral("friend_06_chat"), QStringLiteral("link"));
    return road.await(QStringLiteral("got-reply"));
}

// The devices screen from the settings, its list loaded.
bool opensDevices()
{
    if (!find("settingsScreen")) {
        click("openSettings");
        if (!seen("settingsScreen"))
            return false;
    }
    click("devicesRow");
    return seen("devicesScreen") && seen("devicesList");
}

int listedDevices()
{
    int count = 0;
    for (QQuickItem *item : allShown()) {
        if (item->objectName().startsWith(QLatin1String("device_")))
            ++count;
    }
    return count;
}

// The tile of the device of that name.
QQuickItem *deviceTile(const QString &name)
{
    QQuickItem *label = findText("deviceName", name);
    for (QQuickItem *item = label; item; item = item->parentItem()) {
        if (item->objectName().startsWith(QLatin1String("device_")))
            return item;
    }
    return nullptr;
}

// Shows the link code, gives the laptop both a screenshot of it and its copied text, and
// approves once the laptop shows the same safety code; `round` keeps the links' notes apart.
bool ownerApproves(const Road &road, const QString &round, bool pictures)
{
    click("devicesConnect");
    if (!seen("existingDeviceLinkScreen", 30) || !seen("existingLinkCode", 60))
        return false;
    if (pictures)
        shots(QStringLiteral("owner_11_code_shown"), QStringLiteral("link"));
    // A screenshot of this window as it shows the code, saved where the laptop can open it.
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        programWindow()->grabWindow().save(&buffer, "PNG");
    }
    road.note(round + QStringLiteral("-code.png"), png);
    // The code's text, copied here and sent to the laptop's user some other way.
    click("existingLinkCopyCode");
    if (!until(
            [] {
                return findText("existingLinkCopyCode", QStringLiteral("Текст кода скопирован"));
            },
            "the code's text copied"))
        return false;
    road.note(round + QStringLiteral("-code.txt"), QGuiApplication::clipboard()->text().toUtf8());

    if (!seen("existingLinkJoined", 60) || !seen("existingLinkSafetyCode"))
        return false;
    const QString code = find("existingLinkSafetyCode")->property("text").toString();
    road.note(round + QStringLiteral("-safety-code"), code.toUtf8());
    if (pictures)
        shots(QStringLiteral("owner_12_compare"), QStringLiteral("link"));
    // The user approves once the laptop shows the same code.
    if (!road.await(round + QStringLiteral("-codes-match")))
        return false;
    click("existingLinkApprove");
    // Once the laptop completed, the screen closes and the list has both computers.
    if (!seen("devicesScreen", 90))
        return false;
    return until([] { return listedDevices() == 2 && deviceTile(kLaptopName); },
        "both computers in the list", 60);
}

bool ownerLinks(const Road &road)
{
    if (!seen("contactsScreen", 30) || !opensDevices())
        return false;
    if (!until([] { return listedDevices() == 1; }, "this computer alone in the list"))
        return false;
    shots(QStringLiteral("owner_10_devices_one"), QStringLiteral("link"));
    if (!ownerApproves(road, QStringLiteral("first"), true))
        return false;
    shots(QStringLiteral("owner_13_devices_both"), QStringLiteral("link"));
    if (!road.await(QStringLiteral("opened"), 120))
        return false;

    // The laptop is revoked from here.
    QQuickItem *revoke = nullptr;
    for (QQuickItem *item : allShown()) {
        if (item->objectName() == QLatin1String("deviceRevoke")) {
            for (QQuickItem *up = item; up; up = up->parentItem()) {
                if (up == deviceTile(kLaptopName))
                    revoke = item;
            }
        }
    }
    if (!revoke) {
        std::fprintf(stderr, "the laptop's tile offers no revocation\n");
        return false;
    }
    clickItem(revoke);
    if (!seen("deviceRevokeDialog"))
        return false;
    shots(QStringLiteral("owner_14_revoke_confirm"), QStringLiteral("link"));
    QQuickItem *confirm = find("deviceRevokeConfirm");
    if (confirm && confirm->property("tickInterval").isValid())
        confirm->setProperty("tickInterval", 10); // the user's countdown, shortened
    if (!until(
            [] { return find("deviceRevokeConfirm") && find("deviceRevokeConfirm")->isEnabled(); },
            "the revocation open to confirm", 5))
        return false;
    click("deviceRevokeConfirm");
    if (!until([] { return listedDevices() == 1 && !deviceTile(kLaptopName); },
            "the laptop gone from the list", 30))
        return false;
    shots(QStringLiteral("owner_15_devices_after_revoke"), QStringLiteral("link"));
    road.mark(QStringLiteral("revoked"));
    if (!road.await(QStringLiteral("logged-out"), 90))
        return false;

    // The laptop joins again, this time by the code's text.
    if (!ownerApproves(road, QStringLiteral("second"), false))
        return false;
    return road.await(QStringLiteral("opened-again"), 120);
}

// The folder the file dialog opens in: this run's own pictures folder, as the desktop's user
// folders file names it.
QString picturesFolder()
{
    const QDir config(qEnvironmentVariable("XDG_CONFIG_HOME"));
    const QString pictures
        = QDir::cleanPath(config.absoluteFilePath(QStringLiteral("../pictures")));
    QDir().mkpath(pictures);
    QDir().mkpath(config.path());
    QFile dirs(config.filePath(QStringLiteral("user-dirs.dirs")));
    if (!dirs.open(QIODevice::WriteOnly)
        || dirs.write("XDG_PICTURES_DIR=\"" + pictures.toUtf8() + "\"\n") <= 0)
        std::fprintf(
            stderr, "cannot name the pictures folder in %s\n", qPrintable(dirs.fileName()));
    return pictures;
}

// On the scanner's page: the screenshot the owner sent, opened in the file dialog.
bool opensScreenshot(const QByteArray &png)
{
    const QString name = QStringLiteral("Снимок экрана с кодом.png");
    QFile file(QDir(picturesFolder()).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
        return false;
    file.close();
    click("scannerOpenFile");
    QQuickItem *entry = nullptr;
    const bool listed = until(
        [&] {
            for (QQuickItem *item : allShown()) {
                if (item->objectName() == QLatin1String("filePickerEntry")
                    && item->property("fileName").toString() == name)
                    entry = item;
            }
            return entry != nullptr;
        },
        "the screenshot in the file dialog");
    if (!listed)
        return false;
    shots(QStringLiteral("laptop_03_file_dialog"), QStringLiteral("link"));
    clickItem(entry);
    click("filePickerOpen");
    return true;
}

// On the scanner's page: the code's text the owner sent, pasted into its field.
bool pastesText(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    click("scannerText");
    press(Qt::Key_V, Qt::ControlModifier);
    if (!until([&] { return findText("scannerText", text); }, "the pasted text in the field", 5))
        return false;
    shot(QStringLiteral("laptop_09_pasted"), QStringLiteral("link"));
    click("scannerTextSubmit");
    return true;
}

// From the registration screen to the account's home: the code read from a screenshot or from
// its pasted text, the safety codes compared, and a PIN of this computer's own.
bool laptopLinks(const Road &road, const QString &round, bool fromScreenshot)
{
    if (!seen("registrationScreen", 30))
        return false;
    if (fromScreenshot)
        shots(QStringLiteral("laptop_01_registration"), QStringLiteral("link"));
    // Right after a log-out the page may still be settling and take a press to stop itself: the
    // user clicks again.
    const bool linkOpened = until(
        [] {
            if (find("newDeviceLinkScreen"))
                return true;
            click("linkDeviceButton");
            return QTest::qWaitFor([] { return find("newDeviceLinkScreen") != nullptr; }, 2000);
        },
        "the link page", 30);
    if (!linkOpened || !seen("newDeviceLinkScreen"))
        return false;
    // The field takes this computer's own name once it is known; the user replaces it.
    until(
        [] { return find("newDeviceName")->property("text").toString() != QLatin1String("Linux"); },
        "the suggested name", 5);
    click("newDeviceName");
    press(Qt::Key_A, Qt::ControlModifier);
    press(Qt::Key_Backspace);
    type("newDeviceName", kLaptopName);
    if (!findText("newDeviceName", kLaptopName)) {
        std::fprintf(stderr, "the name field reads: %s\n",
            qPrintable(find("newDeviceName")->property("text").toString()));
        return false;
    }
    if (fromScreenshot)
        shots(QStringLiteral("laptop_02_name"), QStringLiteral("link"));
    if (!road.await(round + QStringLiteral("-code.txt"), 120))
        return false;
    // The desktop's pictures folder is there before the page whose file dialog opens in it.
    picturesFolder();
    // This computer has no camera: the page offers the other ways.
    click("newDeviceScan");
    if (!seen("qrScannerScreen") || !seen("scannerError"))
        return false;
    if (fromScreenshot)
        shots(QStringLiteral("laptop_03_scanner"), QStringLiteral("link"));
    const bool read = fromScreenshot
        ? opensScreenshot(road.noted(round + QStringLiteral("-code.png")))
        : pastesText(QString::fromUtf8(road.noted(round + QStringLiteral("-code.txt"))));
    if (!read)
        return false;
    if (!seen("newDeviceSessionScreen") || !seen("newDeviceSafetyCode", 30))
        return false;
    if (!road.await(round + QStringLiteral("-safety-code")))
        return false;
    const QString shown = find("newDeviceSafetyCode")->property("text").toString();
    const QString theirs = QString::fromUtf8(road.noted(round + QStringLiteral("-safety-code")));
    if (shown.isEmpty() || shown != theirs) {
        std::fprintf(stderr, "safety codes differ: %s here, %s there\n", qPrintable(shown),
            qPrintable(theirs));
        return false;
    }
    if (fromScreenshot)
        shots(QStringLiteral("laptop_04_compare"), QStringLiteral("link"));
    road.mark(round + QStringLiteral("-codes-match"));

    // After the approval: this computer's own protection.
    if (!seen("devicePinSetupDialog", 90))
        return false;
    if (!until([] { return find("devicePinWith") && find("devicePinWith")->isEnabled(); },
            "the PIN set-up ready", 30))
        return false;
    if (fromScreenshot)
        shots(QStringLiteral("laptop_05_protection"), QStringLiteral("link"));
    type("devicePinField", kLaptopPin);
    type("devicePinRepeat", kLaptopPin);
    click("devicePinWith");
    // The account's home with its contact and conversation.
    if (!seen("contactsScreen", 90) || !contactLine())
        return false;
    if (fromScreenshot)
        shots(QStringLiteral("laptop_06_home"), QStringLiteral("link"));
    return opensChat(QStringLiteral("Фёдор")) && arrives(kHello) && arrives(kReply);
}

bool laptopJoins(const Road &road)
{
    if (!laptopLinks(road, QStringLiteral("first"), true))
        return false;
    shots(QStringLiteral("laptop_07_chat"), QStringLiteral("link"));
    road.mark(QStringLiteral("opened"));

    // Revoked from the other computer: the next word from the server logs this one out.
    if (!road.await(QStringLiteral("revoked"), 120))
        return false;
    const bool out = until(
        [] {
            if (find("registrationScreen"))
                return true;
            if (find("refreshContacts"))
                click("refreshContacts");
            return false;
        },
        "the registration screen after the revocation", 60);
    if (!out)
        return false;
    shots(QStringLiteral("laptop_08_logged_out"), QStringLiteral("link"));
    road.mark(QStringLiteral("logged-out"));

    // Joined again by the code's text alone.
    if (!laptopLinks(road, QStringLiteral("second"), false))
        return false;
    shot(QStringLiteral("laptop_10_chat_again"), QStringLiteral("link"));
    road.mark(QStringLiteral("opened-again"));
    return true;
}

} // namespace

bool isLinkPhase(const QString &phase)
{
    return phase.startsWith(QLatin1String("link-"));
}

bool driveLink(const QString &phase)
{
    bool ok = false;
    QString who;
    if (phase == QLatin1String("link-owner-meet")) {
        who = QStringLiteral("owner");
        ok = ownerMeets(Road(who, QStringLiteral("friend")));
    } else if (phase == QLatin1String("link-friend-meet")) {
        who = QStringLiteral("friend");
        ok = friendMeets(Road(who, QStringLiteral("owner")));
    } else if (phase == QLatin1String("link-owner")) {
        who = QStringLiteral("owner");
        ok = ownerLinks(Road(who, QStringLiteral("laptop")));
    } else if (phase == QLatin1String("link-laptop")) {
        who = QStringLiteral("laptop");
        ok = laptopJoins(Road(who, QStringLiteral("owner")));
    }
    if (!ok) {
        shot(who + QStringLiteral("_failed_here"), QStringLiteral("link"));
        Road(who, {}).failed();
    }
    return ok;
}

} // namespace program_test
