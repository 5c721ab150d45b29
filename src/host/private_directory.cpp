/*
 * Prepares the chat folder and returns its path, or nothing as soon as one step fails. The steps
 * build on each other: the profile folder is made first, then the chat folder, whose kind is
 * checked before its mode is set and the tag is written. The whole sequence runs on each request,
 * so an existing folder is checked again.
 */
#include "host/private_directory.h"

#include "host/profile.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <cerrno>
#include <sys/stat.h>

namespace host {

namespace {

// Backup tools that follow the cache-directory convention skip a folder holding this file;
// the chat vaults are device-bound and must not be restored elsewhere.
constexpr char kBackupExclusionTag[] = "Signature: 8a477f597d28d172789f06886806bc55\n"
                                       "# This folder is Vesk's private chat storage.\n";

// A tag with the right content is left alone, so repeated calls write nothing. Otherwise QSaveFile
// puts the new file in place only on commit, so a failed write leaves no partial tag.
bool tagForBackupExclusion(const QString &directory)
{
    const QString path = QDir(directory).filePath(QStringLiteral("CACHEDIR.TAG"));
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == kBackupExclusionTag)
        return true;
    QSaveFile tag(path);
    return tag.open(QIODevice::WriteOnly) && tag.write(kBackupExclusionTag) > 0 && tag.commit();
}

} // namespace

std::optional<QString> privateChatDirectory(const QString &profileDirectory)
{
    // An empty path would make QDir work in the current directory.
    if (profileDirectory.isEmpty())
        return std::nullopt;
    const QString directory
        = QDir::cleanPath(QDir(profileDirectory).absoluteFilePath(QStringLiteral("private_chats")));
    const QByteArray native = QFile::encodeName(directory);
    if (!makePrivateDirectories(profileDirectory))
        return std::nullopt;
    // EEXIST is the normal case after the first run. It is also reported for a file or a link of
    // that name, which the next check refuses.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat info
    {
    };
    // lstat looks at a symbolic link itself, not at its target. This has to come before chmod,
    // which follows links.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    // The mode given to mkdir affects only a new folder; chmod also brings an existing one from,
    // say, 0755 back to 0700.
    if (::chmod(native.constData(), 0700) != 0 || !tagForBackupExclusion(directory))
        return std::nullopt;
    return directory;
}

core::ChannelReply handlePrivateStorage(const QString &profileDirectory, const QString &method)
{
    if (method != QLatin1String("chatDirectory"))
        return core::ChannelReply::notImplemented();
    if (const auto directory = privateChatDirectory(profileDirectory))
        return core::ChannelReply::success(*directory);
    return core::ChannelReply::error(
        QStringLiteral("private_storage"), QStringLiteral("Private directory unavailable"));
}

} // namespace host
