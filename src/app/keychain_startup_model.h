#pragma once

#include "keychain_probe_failure.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

// Kept out of this header: the meta-object compiler cannot read the coroutine library.
namespace QCoro {
template <typename T> class Task;
}

namespace app {

// The probe screen's state: a spinner while the probe runs (and while start-up continues after
// it passed), or the failure with its explanation and a retry.
class KeychainStartupModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the start-up")
    Q_PROPERTY(bool running READ running NOTIFY stateChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
    Q_PROPERTY(QString explanation READ explanation NOTIFY stateChanged)

public:
    using Probe = std::function<QCoro::Task<std::optional<KeychainProbeFailure>>()>;
    using Ready = std::function<QCoro::Task<void>()>;

    KeychainStartupModel(Probe probe, Ready ready, QObject *parent = nullptr);

    // A new probe round; does nothing while one runs. The first is started by the start-up
    // before the screen's first frame.
    Q_INVOKABLE void retry();

    bool running() const { return m_running; }
    bool failed() const { return m_failure.has_value(); }
    std::optional<KeychainProbeFailure> failure() const { return m_failure; }
    QString explanation() const;

    static QString explanationFor(KeychainProbeFailure failure);

signals:
    void stateChanged();

private:
    QCoro::Task<void> runNow();

    Probe m_probe;
    Ready m_ready;
    bool m_running = false;
    std::optional<KeychainProbeFailure> m_failure;
};

} // namespace app
