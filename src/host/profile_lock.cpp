/*
 * Takes the profile's lock by creating the folder, opening the lock file and locking it without
 * waiting. The returned object owns the descriptor, and the lock lasts as long as that object.
 * `failure` is written only when null is returned.
 */
#include "host/profile_lock.h"

#include "host/profile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace host {

std::unique_ptr<ProfileLock> ProfileLock::take(const QString &root, Failure *failure)
{
    if (!makePrivateDirectories(root)) {
        *failure = Failure::Unavailable;
        return nullptr;
    }
    const QByteArray file = QFile::encodeName(QDir(root).absoluteFilePath("profile.lock"));
    // No-follow: a planted symbolic link must not make us create or lock a file elsewhere.
    const int descriptor
        = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        *failure = Failure::Unavailable;
        return nullptr;
    }
    // LOCK_NB makes a second process fail at once with EWOULDBLOCK instead of waiting for the
    // first to end.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close() may change errno.
        const int error = errno;
        ::close(descriptor);
        *failure = error == EWOULDBLOCK ? Failure::AlreadyRunning : Failure::Unavailable;
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot call it.
    return std::unique_ptr<ProfileLock>(new ProfileLock(descriptor));
}

// The file stays on disk: if it were removed, two processes could each lock a different file under
// the same name.
ProfileLock::~ProfileLock()
{
    ::flock(m_descriptor, LOCK_UN);
    ::close(m_descriptor);
}

} // namespace host
