/*
 * Erases the security-notice ledger rows of one device as a step of account cleanup. Installing
 * puts a lambda into the shared steps object, and the file is touched once that lambda is called
 * with the device secret.
 */
#include "features/service_chat/application/service_chat_cleanup.h"

#include "core/channels/host_channel.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "features/service_chat/data/security_notice_ledger.h"

#include <QDir>
#include <QFileInfo>

namespace service_chat {

namespace {

QCoro::Task<void> eraseLedgerRows(
    std::shared_ptr<core::HostMessenger> messenger, core::SecretBytes deviceSecret)
{
    const QString directory = co_await core::chatStorageDirectory(messenger);
    const QString path
        = QDir(directory).filePath(QString::fromLatin1(SecurityNoticeLedger::kFileName));
    // Opening would create the file: nothing to erase when it is not there.
    if (!QFileInfo::exists(path))
        co_return;
    // The view points into deviceSecret, so the string copy has to be made before clear().
    const auto bytes = deviceSecret.view();
    std::string secret(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    deviceSecret.clear();
    const auto ledger = SecurityNoticeLedger::open(path.toStdString(), secret);
    // A string's destructor does not overwrite its memory, so the plain copy is zeroed by hand as
    // soon as the ledger is open.
    std::fill(secret.begin(), secret.end(), '\0');
    ledger->erase();
    ledger->close();
}

} // namespace

void installServiceChatCleanupSteps(core::state::Container &container)
{
    const auto steps = container.read(core::session::accountCleanupStepsProvider);
    steps->eraseSecurityNotices = [container = &container](core::SecretBytes deviceSecret) {
        return eraseLedgerRows(
            container->read(core::hostMessengerProvider), std::move(deviceSecret));
    };
}

} // namespace service_chat
