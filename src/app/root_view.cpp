/*
 * Computes a page and a set of layer flags from one snapshot of the inputs. The first matching
 * branch picks the page. The layers are worked out apart from it, so during a pending log-out an
 * active account still gets its gate, veil and lock.
 */
#include "root_view.h"

namespace app {

RootView chooseRootView(const RootInputs &in)
{
    RootView view;
    const bool loaded = in.load == RootInputs::AccountLoad::Loaded;
    const bool active = loaded && in.hasAccount && in.accountActive;

    if (in.load == RootInputs::AccountLoad::Loading) {
        view.home = RootHome::Loading;
    } else if (in.load == RootInputs::AccountLoad::Failed) {
        view.home = RootHome::StorageError;
        view.storageFailureCode = in.storageFailureCode;
    } else if (in.logoutPending) {
        // An unfinished log-out wins: such an account never reaches its home.
        view.home = RootHome::LogoutRecovery;
    } else if (active) {
        view.home = RootHome::Home;
    } else {
        view.home = RootHome::Registration;
    }

    if (active)
        view.pinGateAccountId = in.accountId;
    view.busyVeil = active && in.busy;
    // An empty optional differs from any string, so having no PIN session also means locked.
    view.locked = active && in.pinSessionAccountId != in.accountId;
    view.curtain = in.curtain;
    view.callPermissionPrompt = loaded && !in.busy && !in.logoutPending && !in.curtain
        && (!active || in.pinSessionAccountId == in.accountId);
    return view;
}

} // namespace app
