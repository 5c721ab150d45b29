/*
 * Runs searches over one state value that is replaced whole at each step: typed text, then busy,
 * then a page or an error. setQuery() and search() both raise m_generation, and search() compares
 * its own number after the await, so an outdated answer is not published. The provider's dispose
 * hook clears m_current, which silences an answer still on its way.
 */
#include "features/users/application/user_search_controller.h"

#include "core/state/container.h"
#include "features/users/data/user_search_gateway.h"

#include <QPointer>

namespace users {

namespace {

const char *const kRule
    = "Введите 2–31 символ ника, начиная с латинской буквы. Разделители . - и _ не могут идти "
      "подряд.";

} // namespace

UserSearchController::UserSearchController(core::state::Container &container)
    : m_container(container)
{ }

void UserSearchController::setState(UserSearchState state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}

void UserSearchController::setQuery(const QString &text)
{
    if (text == m_state.query)
        return;
    // The state set next is also not busy, so a new search may start while the old request is
    // still running.
    ++m_generation;
    setState({text, false, std::nullopt, std::nullopt});
}

QCoro::Task<void> UserSearchController::search()
{
    if (m_state.busy)
        co_return;
    const QString typed = m_state.query;
    const auto query = UserSearchRules::normalize(typed);
    if (!query) {
        setState({typed, false, std::nullopt, QString::fromUtf8(kRule)});
        co_return;
    }
    // If this search takes number 4 and the user then types, the generation becomes 5 and the
    // answer to 4 is dropped below.
    const std::uint64_t generation = ++m_generation;
    setState({typed, true, std::nullopt, std::nullopt});

    QPointer<UserSearchController> guard(this);
    std::optional<UserSearchPage> page;
    QString failure;
    try {
        // Read inside the try because the provider itself throws UserSearchFailure without an
        // active account; that text then becomes the error shown.
        const auto gateway = m_container.read(userSearchGatewayProvider);
        auto found = co_await gateway->search(*query);
        page = std::move(found);
    } catch (const UserSearchFailure &e) {
        failure = QString::fromStdString(e.message());
    } catch (const std::exception &) {
        failure = QString::fromUtf8(kSearchFailed);
    }
    // The guard must be tested first, since the other two conditions read members of this object.
    if (!guard || !m_current || m_generation != generation)
        co_return; // the screen went or the query changed meanwhile
    if (page)
        setState({typed, false, std::move(page), std::nullopt});
    else
        setState({typed, false, std::nullopt, failure});
}

const core::state::Provider<UserSearchController> userSearchControllerProvider {
    "userSearchController", [](core::state::Ref &ref) {
        auto controller = std::make_shared<UserSearchController>(ref.container());
        // Held weakly so that the hook does not itself keep the controller alive.
        ref.onDispose([weak = std::weak_ptr<UserSearchController>(controller)] {
            if (const auto controller = weak.lock())
                controller->dispose();
        });
        return controller;
    }};

} // namespace users
