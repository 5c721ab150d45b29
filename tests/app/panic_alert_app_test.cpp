// The silent panic alert through the programs' own wiring: the owner names two contacts with
// instructions, sets a panic PIN and unlocks with it; the home is the one a normal unlock shows,
// pixel for pixel, while each contact is notified, reads the instruction in the chat and deletes
// the alert, and the server never holds anything readable of it. When the alert cannot be built
// (no connection, a refused preparation, an attempt that ran out, a contact's key that moved),
// the unlock fails with one plain text, only the failure's code reaches the diagnostics, and
// the next try sends the alert.
#include "panic_alert_app_fixture.h"

#include <QJsonArray>

using panic_alert_testing::kPreparePath;
using panic_alert_testing::PanicAlertAppTest;
using panic_alert_testing::ProgramRun;
using panic_alert_testing::Recipient;
using panic_alert_testing::server;

namespace {

// Whether the text is in any string of the value, or in what such a string decodes to as
// Base64: what the server holds or was sent, including opaque payloads it could decode.
bool holds(const QJsonValue &value, const QByteArray &text)
{
    if (value.isString()) {
        const QByteArray raw = value.toString().toUtf8();
        if (raw.contains(text))
            return true;
        const auto decoded
            = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
        return decoded && decoded.decoded.contains(text);
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(
            array.begin(), array.end(), [&](const QJsonValue &v) { return holds(v, text); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key().toUtf8().contains(text) || holds(it.value(), text))
                return true;
        }
    }
    return false;
}

// Everything the server keeps and every request it logged.
QJsonArray serverSide()
{
    return {server().control("GET", "/state/full"), server().log()};
}

QJsonArray panicsOnServer()
{
    return server()
        .control("GET", "/state")
        .value("state")
        .toObject()
        .value("devicePin")
        .toObject()
        .value("panics")
        .toArray();
}

} // namespace

TEST_F(PanicAlertAppTest, APanicUnlockLooksNormalWhileEachRecipientReadsAndDeletesItsAlert)
{
    ASSERT_NO_FATAL_FAILURE(setOwnerPin());
    Recipient &vera = addRecipient("vera");
    Recipient &gleb = addRecipient("gleb");
    ASSERT_TRUE(vera.run && gleb.run);
    // Markup in an instruction is the owner's text, not formatting.
    const QString toVera = QStringLiteral("Позвони мне и приезжай: <b>код домофона 4512</b>");
    const QString toGleb = QStringLiteral("Предупреди Веру, что я у родителей.");
    ASSERT_NO_FATAL_FAILURE(saveRecipients(
        {{&vera, toVera}, {&gleb, toGleb}}, QStringLiteral("panic_alert_recipients")));
    ASSERT_NO_FATAL_FAILURE(setPanicPin());

    ASSERT_NO_FATAL_FAILURE(lock());
    const QImage locked = owner->scene.window().grabWindow();
    const QImage normal = unlockedHome(kPin);
    owner->scene.screenshot("panic_alert_normal_unlock");
    EXPECT_TRUE(server().log("POST", kPreparePath).isEmpty()) << "a normal unlock prepares nothing";
    ASSERT_NO_FATAL_FAILURE(lock());
    EXPECT_EQ(owner->scene.window().grabWindow(), locked);
    const QImage panic = unlockedHome(kPanicPin);
    owner->scene.screenshot("panic_alert_panic_unlock");
    ASSERT_FALSE(panic.isNull());
    EXPECT_EQ(panic, normal) << "nothing tells a panic unlock";
    EXPECT_EQ(reportedCodes(), std::vector<std::string>()) << "a built alert reports nothing";

    const auto panics = panicsOnServer();
    ASSERT_EQ(panics.size(), 1);
    EXPECT_EQ(
        panics[0].toObject().value("material").toObject().value("packets").toArray().size(), 2);

    const std::pair<Recipient *, QString> received[] = {{&vera, toVera}, {&gleb, toGleb}};
    for (const auto &entry : received) {
        Recipient *r = entry.first;
        const QString &instruction = entry.second;
        SCOPED_TRACE(r->account.nickname);
        ProgramRun &run = *r->run;
        ASSERT_TRUE(spinUntil([&] { return r->notifiedOfAlert(); }, std::chrono::seconds(30)));
        // The notification names no one and tells nothing of the instruction.
        const QVariantMap notice = *std::find_if(r->shown.begin(), r->shown.end(),
            [](const QVariantMap &n) { return n.value("payload") == QStringLiteral("emergency"); });
        EXPECT_EQ(
            notice.value("body").toString(), QStringLiteral("Тревога Vesk — откройте приложение"));
        EXPECT_TRUE(notice.value("urgent").toBool());
        // The tap opens the chat of the one who sent the alert.
        r->host.send(QStringLiteral("vesk/local_notifications"), QStringLiteral("tap"),
            QVariantMap {{"payload", QStringLiteral("emergency")}});
        ASSERT_TRUE(spinUntil(
            [&] { return run.shown("alertInstruction"); }, std::chrono::milliseconds(20000)));
        // The chat's page slides in first.
        ASSERT_TRUE(
            spinUntil([&] { return !run.visible("navigator")->property("busy").toBool(); }));
        run.scene.settleLayout();
        auto *text = run.visible("alertInstruction");
        EXPECT_EQ(text->property("text").toString(), instruction);
        EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
        run.scene.screenshot(QString::fromStdString("panic_alert_at_" + r->account.nickname));

        run.click("alertDelete");
        auto *dialog = run.scene.root()->findChild<QObject *>("deleteAlertDialog");
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
        EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Удалить тревогу?"));
        run.click("deleteAlertConfirm");
        ASSERT_TRUE(spinUntil(
            [&] { return !run.shown("alertInstruction"); }, std::chrono::milliseconds(20000)));

        // Asked again, the server's inbox brings it back to no device.
        auto inbox
            = settle(core::state::settledValue(*r->container, emergency::emergencyInboxProvider),
                std::chrono::seconds(30));
        ASSERT_TRUE(inbox.succeeded() && *inbox.value);
        const auto again = settle((*inbox.value)->sync(true), std::chrono::seconds(30));
        ASSERT_TRUE(again.succeeded());
        EXPECT_TRUE(again.value->empty());
        run.scene.settleLayout();
        EXPECT_FALSE(run.shown("alertInstruction"));
    }

    // The scan does look inside Base64: the manifest, which is no secret, is found there.
    const QJsonArray seen = serverSide();
    ASSERT_TRUE(holds(seen, "vesk/emergency/1"));
    for (const QString &instruction : {toVera, toGleb})
        EXPECT_FALSE(holds(seen, instruction.toUtf8())) << instruction.toStdString();
    EXPECT_FALSE(holds(seen, R"("purpose":"vesk/emergency/1")")) << "an alert in the clear";
}

TEST_F(PanicAlertAppTest, AnAlertThatCannotBeBuiltFailsTheUnlockAndTheRetrySendsIt)
{
    ASSERT_NO_FATAL_FAILURE(setOwnerPin());
    Recipient &vera = addRecipient("vera");
    ASSERT_TRUE(vera.run);
    ASSERT_NO_FATAL_FAILURE(saveRecipients({{&vera, QStringLiteral("Позвони мне.")}}));
    ASSERT_NO_FATAL_FAILURE(setPanicPin());
    ASSERT_NO_FATAL_FAILURE(lock());
    const QImage normal = unlockedHome(kPin);
    ASSERT_FALSE(normal.isNull());

    struct Case
    {
        const char *why;
        std::function<void()> fault;
        const char *code;
        // The fault stays: every try fails alike.
        bool lasting;
    };
    const Case cases[] = {
        // Twice: the network stack sends once more by itself over a fresh connection.
        {"no connection", [] { server().dropNext("POST", kPreparePath, 4); }, "EMERGENCY_OFFLINE",
            false},
        {"a refused preparation",
            [] {
                server().answerNext("POST", kPreparePath, 200,
                    QJsonObject {{"settings", QJsonValue::Null},
                        {"settingsCertificate", QJsonValue::Null}, {"keys", QJsonValue::Null},
                        {"errors", QJsonObject {{"attemptUnavailable", true}}}, {"ok", false}});
            },
            "EMERGENCY_PREPARE_REFUSED", false},
        // The device is told the attempt ends in two seconds (time enough for the login under
        // load); the preparation answers later.
        {"an attempt that ran out while it was prepared",
            [] {
                server().control(
                    "POST", "/pin/attempts/announced-expiry", QJsonObject {{"seconds", 2}});
                server().delayNext("POST", kPreparePath, 2500);
            },
            "EMERGENCY_ATTEMPT_EXPIRED", false},
        {"a recipient whose key moved after it was confirmed",
            [&] {
                server().control(
                    "POST", "/emergency/moved-keys", QJsonObject {{"accountId", vera.id()}});
            },
            "EMERGENCY_RECIPIENT_KEY_MOVED", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_NO_FATAL_FAILURE(lock());
        const auto panics = panicsOnServer().size();
        const auto finishes = server().log("POST", "/api/v2/pin/attempts/finish").size();
        c.fault();
        EXPECT_FALSE(unlockWith(*owner, kPanicPin));
        owner->scene.settleLayout();
        EXPECT_EQ(owner->title(), QStringLiteral("Введите PIN"));
        ASSERT_TRUE(owner->shown("pinGateError"));
        EXPECT_EQ(owner->visible("pinGateError")->property("text").toString(),
            QStringLiteral("Не удалось завершить вход."));
        EXPECT_EQ(owner->host()->model()->pin(), QString()) << "the pad starts again";
        if (c.lasting)
            owner->scene.screenshot("panic_alert_not_built");
        EXPECT_TRUE(server().control("GET", "/script").value("scripts").toArray().isEmpty())
            << "every fault was met";
        server().control(
            "POST", "/pin/attempts/announced-expiry", QJsonObject {{"seconds", QJsonValue::Null}});
        // Nothing was finished: no alert, and no attempt counted against the PIN.
        EXPECT_EQ(panicsOnServer().size(), panics);
        EXPECT_EQ(server().log("POST", "/api/v2/pin/attempts/finish").size(), finishes);
        // Only the code and the stage reach the diagnostics: no text of the failure.
        ASSERT_TRUE(spinUntil([&] {
            const auto codes = reportedCodes();
            return std::find(codes.begin(), codes.end(), c.code) != codes.end();
        })) << ::testing::PrintToString(reportedCodes());
        const auto &report = reports.back();
        EXPECT_EQ(report.value("code", std::string()), c.code);
        EXPECT_EQ(report.value("stage", std::string()), "pin_unlock");
        EXPECT_FALSE(report.contains("message"));
        if (c.lasting)
            continue;

        // The retry builds the alert anew and sends it with the finish.
        EXPECT_EQ(unlockedHome(kPanicPin), normal);
        const auto after = panicsOnServer();
        ASSERT_EQ(after.size(), panics + 1);
        const auto material = after.last().toObject().value("material").toObject();
        EXPECT_FALSE(material.value("manifest").toString().isEmpty());
        EXPECT_EQ(material.value("packets").toArray().size(), 1);
    }
    EXPECT_TRUE(spinUntil([&] { return vera.notifiedOfAlert(); }, std::chrono::seconds(30)));
}
