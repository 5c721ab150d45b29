#pragma once

// The private directory of the larger local files (chat vaults, the security-notice ledger, the
// photo cache). The host owns it: it creates it owner-only and answers its path; App never
// creates or caches it.

#include "core/channels/host_messenger.h"

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace core {

// A local file or directory cannot be used. `path` is empty when there is no path to name.
class FileSystemError : public std::runtime_error
{
public:
    FileSystemError(const std::string &message, QString path)
        : std::runtime_error(message)
        , m_path(std::move(path))
    { }
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

inline constexpr const char *kPrivateStorageChannelName = "zemaro/private_storage";

// Asks the host every time. Fails with FileSystemError when the host answers no path; the
// host's own error (ChannelException) passes through unchanged.
QCoro::Task<QString> chatStorageDirectory(std::shared_ptr<HostMessenger> messenger);

} // namespace core
