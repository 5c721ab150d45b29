// A first PIN whose activation the server refused leaves the history key wrapped for a revision
// the server never reached, under a credential it never took. The program's own history binding
// must let the next try of that revision start clean: a new set-up, or "Не сейчас", after
// "Начать заново" or after a restart.
#include "pin_gate_app_fixture.h"

using pin_gate_testing::kStep;
using pin_gate_testing::PinGateAppTest;
using pin_gate_testing::ProgramRun;
using pin_gate_testing::server;

namespace {

struct Retry
{
    const char *why;
    bool restart; // a new process, or "Начать заново" on the same gate
    bool decline; // "Не сейчас" instead of a new set-up
};

void PrintTo(const Retry &retry, std::ostream *out)
{
    *out << retry.why;
}

class PinGateRetryTest : public PinGateAppTest, public ::testing::WithParamInterface<Retry>
{
protected:
    static bool firstPinAsked(ProgramRun &run)
    {
        return spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep);
    }

    static QString errorText(ProgramRun &run)
    {
        auto *error = run.visible("pinGateError");
        return error ? error->property("text").toString() : QString();
    }

    // "Сохранить" with the same PIN twice; ends once the home or an error shows.
    static void save(ProgramRun &run, const char *digits)
    {
        run.scene.type(run.scene.item("pinGateNewPinInput"), digits);
        run.scene.type(run.scene.item("pinGateRepeatPinInput"), digits);
        run.click("pinGateSave");
        spinUntil(
            [&] {
                return run.shown("contactsScreen")
                    || (!errorText(run).isEmpty() && !run.host()->model()->busy());
            },
            kStep);
    }
};

} // namespace

TEST_P(PinGateRetryTest, AFirstPinRefusedAtActivationIsTriedAgainFromTheStart)
{
    const Retry retry = GetParam();
    const QString activate = QStringLiteral("/api/v2/pin/configuration/activate");
    std::optional<ProgramRun> run;
    run.emplace(container());
    ASSERT_TRUE(firstPinAsked(*run));
    // Both the request and the client's one retry of a server error.
    server().answerNext("POST", activate, 503, QJsonObject {}, 2);
    save(*run, "246810");
    ASSERT_FALSE(run->shown("contactsScreen"));
    EXPECT_EQ(server().log("POST", activate).size(), 2);
    ASSERT_FALSE(errorText(*run).isEmpty());

    if (retry.restart) {
        run.reset();
        restart();
        run.emplace(container());
    } else {
        ASSERT_TRUE(run->shown("pinGateStartOver"));
        run->click("pinGateStartOver");
    }
    ASSERT_TRUE(firstPinAsked(*run)) << errorText(*run).toStdString();
    if (retry.decline) {
        run->click("pinGateSkip");
        spinUntil(
            [&] {
                return run->shown("contactsScreen")
                    || (!errorText(*run).isEmpty() && !run->host()->model()->busy());
            },
            kStep);
    } else {
        save(*run, "135790");
    }
    ASSERT_TRUE(run->shown("contactsScreen")) << errorText(*run).toStdString();
    EXPECT_TRUE(historyOpen());
    const auto session = container().read(pin::pinSessionProvider)->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->unprotected(), retry.decline);
    EXPECT_EQ(server().log("POST", activate).size(), retry.decline ? 2 : 3);
}

INSTANTIATE_TEST_SUITE_P(Retries, PinGateRetryTest,
    ::testing::Values(Retry {"SetUpAfterStartingOver", false, false},
        Retry {"SetUpAfterARestart", true, false}, Retry {"DeclineAfterStartingOver", false, true},
        Retry {"DeclineAfterARestart", true, true}),
    [](const ::testing::TestParamInfo<Retry> &info) { return std::string(info.param.why); });
