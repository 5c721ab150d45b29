/*
 * Checks app::chooseRootView as a plain function, with no scene or controller. A table pairs each
 * set of inputs with the home and the layers expected over it, and one loop compares them field by
 * field. Rows built on activeAccount() change a single input, so a failing row points straight at
 * it.
 */
#include "root_view.h"

#include <gtest/gtest.h>

using app::RootHome;
using app::RootInputs;
using Load = app::RootInputs::AccountLoad;

namespace {

// The unlocked baseline: the PIN session names the same account, "a1". A session of "b2", or none,
// counts as locked.
RootInputs activeAccount()
{
    return {.load = Load::Loaded,
        .hasAccount = true,
        .accountActive = true,
        .accountId = "a1",
        .pinSessionAccountId = QString("a1")};
}

} // namespace

TEST(RootView, ChoosesTheHomeAndLayersFromTheAccountState)
{
    // Each call changes a fresh copy, so no row leaks into the next.
    const auto with = [](auto change) {
        RootInputs inputs = activeAccount();
        change(inputs);
        return inputs;
    };
    const struct
    {
        const char *why;
        RootInputs inputs;
        RootHome home;
        // True stands for a non-empty pinGateAccountId.
        bool pinGate;
        // Busy alone does not raise the veil: with an active account it does, with no account it
        // does not.
        bool busyVeil;
        bool locked;
        bool prompt;
    } cases[] = {
        {"loading", {}, RootHome::Loading, false, false, false, false},
        {"failed", {.load = Load::Failed, .storageFailureCode = "STORAGE_PLATFORM_ERROR"},
            RootHome::StorageError, false, false, false, false},
        {"no account", {.load = Load::Loaded}, RootHome::Registration, false, false, false, true},
        {"pending registration", with([](auto &i) { i.accountActive = false; }),
            RootHome::Registration, false, false, false, true},
        {"active and unlocked", activeAccount(), RootHome::Home, true, false, false, true},
        {"pending log-out of an active account", with([](auto &i) { i.logoutPending = true; }),
            RootHome::LogoutRecovery, true, false, false, false},
        {"log-out running", with([](auto &i) { i.busy = true; }), RootHome::Home, true, true, false,
            false},
        {"registration running", {.load = Load::Loaded, .busy = true}, RootHome::Registration,
            false, false, false, false},
        {"no PIN session", with([](auto &i) { i.pinSessionAccountId.reset(); }), RootHome::Home,
            true, false, true, false},
        {"PIN session of another account",
            with([](auto &i) { i.pinSessionAccountId = QString("b2"); }), RootHome::Home, true,
            false, true, false},
        {"curtain", with([](auto &i) { i.curtain = true; }), RootHome::Home, true, false, false,
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto view = app::chooseRootView(c.inputs);
        EXPECT_EQ(view.home, c.home);
        EXPECT_EQ(!view.pinGateAccountId.isEmpty(), c.pinGate);
        EXPECT_EQ(view.busyVeil, c.busyVeil);
        EXPECT_EQ(view.locked, c.locked);
        EXPECT_EQ(view.callPermissionPrompt, c.prompt);
        // The curtain passes straight through in each row, so it is compared with the input and
        // has no column.
        EXPECT_EQ(view.curtain, c.inputs.curtain);
    }
    // The table checks only the home for a failure; here the code itself must come through
    // unchanged.
    EXPECT_EQ(
        app::chooseRootView({.load = Load::Failed, .storageFailureCode = "X"}).storageFailureCode,
        "X");
}
