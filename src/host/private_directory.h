#pragma once

// "zemaro/private_storage": the folder for chat vaults and caches, "private_chats" in the
// profile directory, owner-only and marked for backup tools to skip.

#include "core/channels/host_messenger.h"

#include <QString>
#include <optional>

namespace host {

// Creates the folder when missing and sets 0700 on every call; nullopt on any failure, also
// when the name is taken by something other than a real folder (a symbolic link included).
std::optional<QString> privateChatDirectory(const QString &profileDirectory);

core::ChannelReply handlePrivateStorage(const QString &profileDirectory, const QString &method);

} // namespace host
