// A device of a legacy account without a legacy PIN, in the whole program against the stand-in
// server that holds it for migration: a decline whose switch the server did not take blocks a
// first PIN until the owner starts over, and the decline then opens the device without PIN and
// leaves none of the legacy PIN's records behind.
#include "features/pin/legacy/local_pin_store.h"
#include "pin_gate_app_fixture.h"

using pin_gate_testing::kStep;
using pin_gate_testing::PinGateAppTest;
using pin_gate_testing::ProgramRun;
using pin_gate_testing::server;

namespace {

QString errorText(ProgramRun &run)
{
    auto *error = run.visible("pinGateError");
    return error ? error->property("text").toString() : QString();
}

bool settled(ProgramRun &run)
{
    return spinUntil(
        [&] {
            return run.shown("contactsScreen")
                || (!errorText(run).isEmpty() && !run.host()->model()->busy());
        },
        kStep);
}

} // namespace

TEST_F(PinGateAppTest, ALegacyDeviceDeclinesAPinAndFinishesABegunDeclineBeforeAFirstPin)
{
    server().addAccount(QString::fromStdString(stored->id),
        QString::fromStdString(std::string(stored->deviceSecret.text())),
        QJsonObject {{"legacy", true}});
    // A counter the legacy PIN left behind; a device without PIN has no use for it.
    keychain->put("zemaro.pin.attempts.v1." + stored->id, "{}");
    ProgramRun run(container());
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep));

    // The server does not take the switch to working without PIN: the decline is half done.
    server().answerNext("DELETE", "/api/v2/pin", 503, QJsonObject {}, 2);
    run.click("pinGateSkip");
    ASSERT_TRUE(settled(run));
    ASSERT_FALSE(run.shown("contactsScreen"));
    run.scene.type(run.scene.item("pinGateNewPinInput"), "246810");
    run.scene.type(run.scene.item("pinGateRepeatPinInput"), "246810");
    run.click("pinGateSave");
    ASSERT_TRUE(settled(run));
    EXPECT_EQ(errorText(run), "Завершите отказ от PIN или начните настройку заново.");
    EXPECT_TRUE(server().log("POST", "/api/v2/pin/configuration/register").isEmpty());

    ASSERT_TRUE(run.shown("pinGateStartOver"));
    run.click("pinGateStartOver");
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep));
    run.click("pinGateSkip");
    ASSERT_TRUE(settled(run));
    ASSERT_TRUE(run.shown("contactsScreen")) << errorText(run).toStdString();
    EXPECT_TRUE(historyOpen());
    const auto session = container().read(pin::pinSessionProvider)->session();
    ASSERT_TRUE(session && session->unprotected());
    EXPECT_EQ(keychain->peek(pin::pinOfferDismissedKey(stored->id)), "1");
    // The key the legacy record kept for the device without PIN now lives in the new record.
    EXPECT_FALSE(keychain->peek(pin::LocalPinStore::storageKey(stored->id)));
    EXPECT_FALSE(keychain->peek("zemaro.pin.attempts.v1." + stored->id));
}
