#pragma once

#include "core/state/provider.h"
#include "features/users/domain/user_search.h"

#include <QObject>
#include <cstdint>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core::state {
class Container;
}

namespace users {

// The search screen's state. One search runs at a time; typing does not wait for it: a new
// query raises the generation, so the answer of an older search is dropped when it comes.
class UserSearchController : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *kSearchFailed = "Не удалось выполнить поиск. Повторите попытку.";

    explicit UserSearchController(core::state::Container &container);
    // The holder let go of it: a search still on its way publishes nothing.
    void dispose() { m_current = false; }

    const UserSearchState &state() const { return m_state; }
    std::uint64_t generation() const { return m_generation; }

    void setQuery(const QString &text);
    QCoro::Task<void> search();

signals:
    void stateChanged();

private:
    void setState(UserSearchState state);

    core::state::Container &m_container;
    UserSearchState m_state;
    std::uint64_t m_generation = 0;
    bool m_current = true;
};

// Disposed when nothing watches it, so every visit of the screen starts empty.
extern const core::state::Provider<UserSearchController> userSearchControllerProvider;

} // namespace users
