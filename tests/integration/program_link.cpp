// The linking road, run by run. Olga ("owner") and Fedor ("friend") register, meet and write to
// each other. Then Olga's second computer ("laptop", no account yet) scans the code her devices
// screen shows, both computers show the same safety code, she approves, and the laptop opens
// with Fedor in its contacts and their conversation, under a PIN of its own. Her devices screen
// lists both computers; she revokes the laptop there, and the laptop finds itself logged out.

#include "program_hands.h"

#include <QBuffer>
#include <QImage>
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

bool ownerLinks(const Road &road)
{
    if (!seen("contactsScreen", 30) || !opensDevices())
        return false;
    if (!until([] { return listedDevices() == 1; }, "this computer alone in the list"))
        return false;
    shots(QStringLiteral("owner_10_devices_one"), QStringLiteral("link"));
    click("devicesConnect");
    if (!seen("existingDeviceLinkScreen", 30) || !seen("existingLinkCode", 60))
        return false;
    shots(QStringLiteral("owner_11_code_shown"), QStringLiteral("link"));
    // What the laptop's camera would see: this window as it shows the code.
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        programWindow()->grabWindow().save(&buffer, "PNG");
    }
    road.note(QStringLiteral("code.png"), png);

    if (!seen("existingLinkJoined", 60) || !seen("existingLinkSafetyCode"))
        return false;
    const QString code = find("existingLinkSafetyCode")->property("text").toString();
    road.note(QStringLiteral("safety-code"), code.toUtf8());
    shots(QStringLiteral("owner_12_compare"), QStringLiteral("link"));
    // The user approves once the laptop shows the same code.
    if (!road.await(QStringLiteral("codes-match")))
        return false;
    click("existingLinkApprove");
    // Once the laptop completed, the screen closes and the list has both computers.
    if (!seen("devicesScreen", 90))
        return false;
    if (!until([] { return listedDevices() == 2 && deviceTile(kLaptopName); },
            "both computers in the list", 60))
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
    return road.await(QStringLiteral("logged-out"), 90);
}

// The camera's page is open: the picture goes through the scanner as a camera frame would.
bool scansPicture(const QImage &picture)
{
    QObject *scanner = nullptr;
    for (QQuickItem *item : allShown()) {
        if (item->objectName() == QLatin1String("qrScannerScreen"))
            scanner = item->findChild<QObject *>(QStringLiteral("qrScanner"));
    }
    if (!scanner) {
        std::fprintf(stderr, "no scanner on the camera's page\n");
        return false;
    }
    bool read = false;
    QMetaObject::invokeMethod(scanner, "offer", Q_RETURN_ARG(bool, read), Q_ARG(QImage, picture));
    if (!read)
        std::fprintf(stderr, "the scanner found no code in the picture\n");
    return read;
}

bool laptopJoins(const Road &road)
{
    if (!seen("registrationScreen", 30))
        return false;
    shots(QStringLiteral("laptop_01_registration"), QStringLiteral("link"));
    click("linkDeviceButton");
    if (!seen("newDeviceLinkScreen"))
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
    shots(QStringLiteral("laptop_02_name"), QStringLiteral("link"));
    if (!road.await(QStringLiteral("code.png"), 120))
        return false;
    click("newDeviceScan");
    if (!seen("qrScannerScreen"))
        return false;
    shots(QStringLiteral("laptop_03_scanner"), QStringLiteral("link"));
    const QImage picture = QImage::fromData(road.noted(QStringLiteral("code.png")), "PNG");
    if (!scansPicture(picture))
        return false;
    if (!seen("newDeviceSessionScreen") || !seen("newDeviceSafetyCode", 30))
        return false;
    if (!road.await(QStringLiteral("safety-code")))
        return false;
    const QString shown = find("newDeviceSafetyCode")->property("text").toString();
    const QString theirs = QString::fromUtf8(road.noted(QStringLiteral("safety-code")));
    if (shown.isEmpty() || shown != theirs) {
        std::fprintf(stderr, "safety codes differ: %s here, %s there\n", qPrintable(shown),
            qPrintable(theirs));
        return false;
    }
    shots(QStringLiteral("laptop_04_compare"), QStringLiteral("link"));
    road.mark(QStringLiteral("codes-match"));

    // After the approval: this computer's own protection.
    if (!seen("devicePinSetupDialog", 90))
        return false;
    if (!until([] { return find("devicePinWith") && find("devicePinWith")->isEnabled(); },
            "the PIN set-up ready", 30))
        return false;
    shots(QStringLiteral("laptop_05_protection"), QStringLiteral("link"));
    type("devicePinField", kLaptopPin);
    type("devicePinRepeat", kLaptopPin);
    click("devicePinWith");
    // The account's home with its contact and conversation.
    if (!seen("contactsScreen", 90) || !contactLine())
        return false;
    shots(QStringLiteral("laptop_06_home"), QStringLiteral("link"));
    if (!opensChat(QStringLiteral("Фёдор")) || !arrives(kHello) || !arrives(kReply))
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
