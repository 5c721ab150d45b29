/*
 * Runs the keychain probe and keeps what its screen shows. A round clears the last failure, awaits
 * the probe, then either records the new failure and stops running, or awaits the ready step with
 * the running flag still set. That flag also turns away a second round while one is under way.
 */
#include "keychain_startup_model.h"

#include <QLoggingCategory>
#include <QPointer>
#include <qcoro/qcorotask.h>

Q_LOGGING_CATEGORY(lcProbe, "app.keychain_probe")

namespace app {

KeychainStartupModel::KeychainStartupModel(Probe probe, Ready ready, QObject *parent)
    : QObject(parent)
    , m_probe(std::move(probe))
    , m_ready(std::move(ready))
{ }

void KeychainStartupModel::retry()
{
    // The returned task is dropped on purpose of the call: a QCoro task starts at once and runs on
    // without its handle.
    runNow();
}

QString KeychainStartupModel::explanationFor(KeychainProbeFailure failure)
{
    switch (failure) {
    case KeychainProbeFailure::MissingEntitlement:
        return QStringLiteral(
            "В сеансе нет службы защищённого хранилища ключей. Запустите её и повторите проверку.");
    case KeychainProbeFailure::Locked:
        return QStringLiteral("Разблокируйте сеанс и повторите проверку.");
    case KeychainProbeFailure::Unavailable:
        break;
    }
    // Reached for Unavailable and for a value outside the enum.
    return QStringLiteral("Не удалось проверить сохранение ключей на этом компьютере. Повторите "
                          "проверку. Если ошибка сохраняется, обратитесь в поддержку.");
}

QString KeychainStartupModel::explanation() const
{
    return m_failure ? explanationFor(*m_failure) : QString();
}

QCoro::Task<void> KeychainStartupModel::runNow()
{
    if (m_running)
        co_return;
    // The model can be deleted while the probe is awaited, so no member may be touched after that
    // wait until this guard has been checked.
    QPointer guard(this);
    m_running = true;
    m_failure.reset();
    emit stateChanged();

    std::optional<KeychainProbeFailure> failure;
    try {
        failure = co_await m_probe();
    } catch (...) {
        failure = KeychainProbeFailure::Unavailable; // the probe promised not to throw
    }
    if (!guard)
        co_return;
    if (!failure) {
        qCInfo(lcProbe) << "the keychain works";
        // Stays "running": start-up replaces this screen when it is done.
        auto ready = m_ready;
        // Called through a local copy, since the ready step may delete this model and m_ready with
        // it; the copy keeps the callable and its captures alive until the wait ends.
        co_await ready();
        co_return;
    }
    qCWarning(lcProbe) << "the keychain failed the probe:" << int(*failure);
    m_failure = failure;
    m_running = false;
    emit stateChanged();
}

} // namespace app
