#pragma once

// One process at a time works on a profile: an exclusive advisory lock on "profile.lock" in the
// profile directory, held until the process ends. The kernel drops the lock with the process, so
// a file left by a killed copy never blocks the next start.

#include <QString>
#include <memory>

namespace host {

class ProfileLock
{
public:
    enum class Failure {
        AlreadyRunning, // another process holds the lock
        Unavailable, // the directory or the lock file cannot be made or opened, or flock failed
    };

    // Creates `root` (0700, parents too) when missing, leaving an existing one as it is, and
    // locks "profile.lock" in it. nullopt-like failure through `failure`.
    static std::unique_ptr<ProfileLock> take(const QString &root, Failure *failure);

    ~ProfileLock();
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;

private:
    explicit ProfileLock(int descriptor)
        : m_descriptor(descriptor)
    { }
    int m_descriptor;
};

} // namespace host
