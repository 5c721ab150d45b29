// A first PIN whose activation failed leaves the history key wrapped for a revision the server
// never reached. The program's own history binding must let the next prepare of that revision
// start clean: set-up after "Начать заново", and "Не сейчас" after a restart.
#include "pin_gate_app_fixture.h"

using pin_gate_testing::PinGateAppTest;
using pin_gate_testing::ProgramRun;
using pin_gate_testing::server;

namespace {

class PinGateRetryTest : public PinGateAppTest
{
protected:
    // Types a first PIN on the gate whose activation the server refuses once; true once the
    // gate shows the failure.
    bool setUpFailingAtActivation(ProgramRun &run)
    {
        if (!spinUntil([&] { return run.title() == "Установите основной PIN"; },
                std::chrono::milliseconds(20000)))
            return false;
        server().answerNext("POST", "/api/v2/pin/configuration/activate", 503, QJsonObject {});
        run.scene.type(run.scene.item("pinGateNewPinInput"), "246810");
        run.scene.type(run.scene.item("pinGateRepeatPinInput"), "246810");
        run.click("pinGateSave");
        return spinUntil(
            [&] {
                auto *error = run.visible("pinGateError");
                return error && !error->property("text").toString().isEmpty()
                    && !run.host()->model()->busy();
            },
            std::chrono::milliseconds(30000));
    }
};

} // namespace

TEST_F(PinGateRetryTest, ASetUpThatFailedAtActivationStartsOverAndSucceeds)
{
    {
        ProgramRun first(container());
        ASSERT_TRUE(setUpFailingAtActivation(first));
        EXPECT_FALSE(first.shown("contactsScreen"));
        ASSERT_TRUE(first.shown("pinGateStartOver"));
        first.click("pinGateStartOver");
        ASSERT_TRUE(spinUntil([&] { return first.title() == "Установите основной PIN"; },
            std::chrono::milliseconds(20000)));
        first.scene.type(first.scene.item("pinGateNewPinInput"), "246810");
        first.scene.type(first.scene.item("pinGateRepeatPinInput"), "246810");
        first.click("pinGateSave");
        ASSERT_TRUE(spinUntil(
            [&] { return first.shown("contactsScreen"); }, std::chrono::milliseconds(30000)))
            << first.host()->model()->errorText().toStdString();
        EXPECT_TRUE(historyOpen());
    }

    restart();
    ProgramRun second(container());
    ASSERT_TRUE(spinUntil(
        [&] { return second.title() == "Введите PIN"; }, std::chrono::milliseconds(20000)));
    ASSERT_TRUE(unlockWith(second, "246810")) << second.host()->model()->errorText().toStdString();
    EXPECT_TRUE(historyOpen());
}

TEST_F(PinGateRetryTest, ASetUpThatFailedAtActivationIsDeclinedAfterARestart)
{
    {
        ProgramRun first(container());
        ASSERT_TRUE(setUpFailingAtActivation(first));
    }

    restart();
    ProgramRun second(container());
    ASSERT_TRUE(spinUntil([&] { return second.title() == "Установите основной PIN"; },
        std::chrono::milliseconds(20000)));
    second.click("pinGateSkip");
    ASSERT_TRUE(
        spinUntil([&] { return second.shown("contactsScreen"); }, std::chrono::milliseconds(30000)))
        << second.host()->model()->errorText().toStdString();
    EXPECT_TRUE(historyOpen());
    const auto session = container().read(pin::pinSessionProvider)->session();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->unprotected());
}
