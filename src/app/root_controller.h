#pragma once

#include "root_view_model.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace core::state {
class Container;
}

namespace app {

// Feeds the root view from the state holders (the account state, the settings) and makes the
// view-models of the pages it shows. Keeps the application-wide observers alive as long as the
// root view exists.
class RootController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the start-up")
    Q_PROPERTY(RootViewModel *rootModel READ rootModel CONSTANT)

public:
    explicit RootController(core::state::Container &container, QObject *parent = nullptr);
    ~RootController() override;

    RootViewModel *rootModel() { return &m_rootModel; }

    // View-models of the pages, owned by `owner` (the page item), so they go with it.
    Q_INVOKABLE QObject *registrationModel(QObject *owner);
    Q_INVOKABLE QObject *logoutRecoveryModel(QObject *owner);
    Q_INVOKABLE QObject *settingsModel(QObject *owner);
    Q_INVOKABLE QObject *profileModel(QObject *owner);
    // The history gate over the signed-in home.
    Q_INVOKABLE QObject *historyGateModel(QObject *owner);

private:
    struct Watches;
    void refresh();

    core::state::Container &m_container;
    RootViewModel m_rootModel;
    std::unique_ptr<Watches> m_watches;
};

} // namespace app
