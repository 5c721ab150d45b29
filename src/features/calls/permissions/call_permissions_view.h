#pragma once

// What the permission screens share: they keep the permission holder alive while shown and
// redraw whenever its answer changes.

#include "core/state/container.h"

#include <QObject>
#include <QPointer>
#include <memory>

namespace calls {

class CallPermissionsState;

class CallPermissionsView : public QObject
{
    Q_OBJECT
public:
    CallPermissionsView(core::state::Container &container, QObject *parent);
    ~CallPermissionsView() override;

signals:
    void changed();

protected:
    CallPermissionsState &state() const { return *m_state; }
    std::shared_ptr<CallPermissionsState> holder() const { return m_state; }

private:
    void follow(std::shared_ptr<CallPermissionsState> state);

    std::shared_ptr<CallPermissionsState> m_state;
    QMetaObject::Connection m_connection;
    core::state::Subscription m_subscription;
};

} // namespace calls
