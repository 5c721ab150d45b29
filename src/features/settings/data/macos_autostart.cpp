/*
 * Asks the host to switch start at log-in and turns its text answer into a status, or into one
 * exception type when the channel fails or the answer does not fit.
 */
#include "features/settings/data/macos_autostart.h"

#include "core/channels/host_channel.h"
#include "features/settings/application/settings_logging.h"

namespace settings {

MacosAutostart::MacosAutostart(std::shared_ptr<core::HostMessenger> messenger)
    : m_messenger(std::move(messenger))
{ }

QCoro::Task<MacosAutostartStatus> MacosAutostart::setEnabled(bool enabled) const
{
    const core::HostChannel channel(m_messenger, QString::fromLatin1(kChannel));
    QVariant answer;
    try {
        answer = co_await channel.invoke(QStringLiteral("setEnabled"), QVariant(enabled));
    } catch (const core::ChannelException &e) {
        qCWarning(lcSettings) << "start at log-in:" << e.what() << e.code();
        throw MacosAutostartException();
    }
    // Checked by type because QVariant would also convert a bool or a number to text. Anything but
    // a string becomes empty and ends in the throw below, as does "disabled" in reply to a request
    // to enable.
    const QString text = answer.typeId() == QMetaType::QString ? answer.toString() : QString();
    if (enabled && text == QStringLiteral("enabled"))
        co_return MacosAutostartStatus::Enabled;
    if (enabled && text == QStringLiteral("requiresApproval"))
        co_return MacosAutostartStatus::RequiresApproval;
    if (!enabled && text == QStringLiteral("disabled"))
        co_return MacosAutostartStatus::Disabled;
    throw MacosAutostartException();
}

QCoro::Task<void> MacosAutostart::restoreEnabled(bool enabled) const
{
    // The status is dropped, but a failure still reaches the caller.
    if (enabled)
        co_await setEnabled(true);
}

} // namespace settings
