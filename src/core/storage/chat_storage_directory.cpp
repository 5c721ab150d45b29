#include "core/storage/chat_storage_directory.h"

#include "core/channels/host_channel.h"

namespace core {

QCoro::Task<QString> chatStorageDirectory(std::shared_ptr<HostMessenger> messenger)
{
    const HostChannel channel(
        std::move(messenger), QString::fromLatin1(kPrivateStorageChannelName));
    const QVariant answer = co_await channel.invoke(QStringLiteral("chatDirectory"));
    // Only a non-empty text is a path; anything else would put files in the working directory.
    if (answer.typeId() != QMetaType::QString || answer.toString().isEmpty())
        throw FileSystemError("Private directory unavailable", QString());
    co_return answer.toString();
}

} // namespace core
