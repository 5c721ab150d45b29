// One profile of the two-profile road after its keychain lost the history key's entries while
// the program was stopped: Bob meets the history gate's reset view, deletes the local chat data
// and comes home with his contact and an empty chat; after a restart the new history opens
// without the gate.

#include "program_hands.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <cstdio>

namespace program_test {

namespace {

const QString kReset = QStringLiteral("Удалить и продолжить");

} // namespace

bool bobResetsHistory()
{
    programWindow()->resize(480, 800);
    if (!seen("historyGateReset", 30))
        return false;
    if (!findText("gateAction", kReset)) {
        std::fprintf(stderr, "the reset view offers no \"%s\"\n", qPrintable(kReset));
        return false;
    }
    shots(QStringLiteral("bob_30_history_gate_reset"));
    click("gateAction");
    // Straight to the home: the reset locks the session, and the lock screen opens it again on
    // its own once the local data is gone.
    if (!until([] { return settled("contactsScreen") || find("pinGateReload"); },
            "the home after the reset", 60)
        || find("pinGateReload")) {
        std::fprintf(stderr, "the reset left the lock screen\n");
        return false;
    }
    shots(QStringLiteral("bob_31_home_after_reset"));
    if (!opensChat(QStringLiteral("Алиса")))
        return false;
    // The old conversation was this device's local data and its history; it went with the reset.
    if (!seen("timelineEmpty", 15))
        return false;
    shots(QStringLiteral("bob_32_chat_after_reset"));
    return true;
}

bool findsAfterReset()
{
    programWindow()->resize(480, 800);
    if (!until([] { return settled("contactsScreen") || settled("historyGateReset"); },
            "the home or the gate", 30)
        || find("historyGateReset")) {
        std::fprintf(stderr, "the new history does not open after a restart\n");
        return false;
    }
    if (!contactLine())
        return false;
    shots(QStringLiteral("bob_40_home_after_reset_and_restart"));
    return true;
}

} // namespace program_test
