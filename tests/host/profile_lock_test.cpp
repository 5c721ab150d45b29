/*
 * Checks how the host picks a profile from its command line, where that profile's folder lies, and
 * that one holder at a time owns it. The lock tests take a lock in a temporary folder, then try
 * again in the same process, against a forked child that is later killed, or on paths that cannot
 * hold a lock file. A refused take is checked along with its Failure value, which tells a held
 * lock from an unusable path.
 */
#include "host/profile.h"
#include "host/profile_lock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using host::ProfileLock;

namespace {

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits, which lets the result compare directly with 0700 or 0600.
mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    return info.st_mode & 0777;
}

} // namespace

TEST(HostOptions, ReadsTheProfileFromTheCommandLine)
{
    const struct
    {
        QStringList arguments;
        const char *profile; // nullptr: refused
    } cases[] = {
        {{"Vesk"}, "default"},
        {{"Vesk", "--profile", "bob"}, "bob"},
        {{"Vesk", "--profile=work_2"}, "work_2"},
        {{"Vesk", "--profile"}, nullptr},
        {{"Vesk", "--profile", "../etc"}, nullptr},
        {{"Vesk", "--profile", "a/b"}, nullptr},
        {{"Vesk", "--profile", ""}, nullptr},
        {{"Vesk", "--profile", QString(33, 'a')}, nullptr},
        {{"Vesk", "--profile", "имя"}, nullptr},
        {{"Vesk", "--verbose"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QString error;
        const auto options = host::parseHostOptions(c.arguments, &error);
        // A refusal must give both no options and an error text. The continue keeps the checks
        // below from reading an empty result.
        if (!c.profile) {
            EXPECT_FALSE(options);
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        ASSERT_TRUE(options);
        EXPECT_EQ(options->profile, QString::fromLatin1(c.profile));
    }
}

TEST(HostOptions, KeepsEachProfileInItsOwnFolder)
{
    EXPECT_NE(host::profileDirectory("default"), host::profileDirectory("bob"));
    EXPECT_TRUE(host::profileDirectory("bob").endsWith("/vesk/profiles/bob"));
}

TEST(ProfileLock, IsHeldByOneHolderAtATime)
{
    QTemporaryDir root;
    const QString profile = root.filePath("profiles/a");
    ProfileLock::Failure failure {};
    auto first = ProfileLock::take(profile, &failure);
    ASSERT_TRUE(first);
    // Nothing below the root existed before, so these are the modes of a folder and file that
    // take() created itself.
    EXPECT_EQ(modeOf(profile), 0700u);
    EXPECT_EQ(modeOf(profile + "/profile.lock"), 0600u);

    // The lock also shuts out a second take in the same process, so a holder cannot count on
    // getting it twice.
    EXPECT_FALSE(ProfileLock::take(profile, &failure));
    EXPECT_EQ(failure, ProfileLock::Failure::AlreadyRunning);
    EXPECT_TRUE(ProfileLock::take(root.filePath("profiles/b"), &failure)); // another profile

    first.reset();
    EXPECT_TRUE(ProfileLock::take(profile, &failure));
}

TEST(ProfileLock, IsNotBlockedByTheFileOfAKilledHolder)
{
    QTemporaryDir root;
    const QByteArray file = QFile::encodeName(root.filePath("profile.lock"));
    // The child reports through this pipe once it has tried the lock. Without it the parent could
    // call take() first and win.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only plain system calls after fork: this test process has threads.
        const int fd = ::open(file.constData(), O_RDWR | O_CREAT, 0600);
        const char done = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        (void)::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ASSERT_EQ(done, '1');
    ProfileLock::Failure failure {};
    EXPECT_FALSE(ProfileLock::take(root.path(), &failure));
    EXPECT_EQ(failure, ProfileLock::Failure::AlreadyRunning);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The kernel drops a flock when its holder dies but leaves the file, so the file's presence
    // alone must not count as a running copy.
    EXPECT_TRUE(QFile::exists(root.filePath("profile.lock")));
    EXPECT_TRUE(ProfileLock::take(root.path(), &failure));
}

TEST(ProfileLock, LeavesAnExistingFolderAsItIsAndRefusesALinkedLockFile)
{
    QTemporaryDir root;
    // QTemporaryDir creates its folder as 0700, so a different mode is needed to show that take()
    // does not tighten an existing one.
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    ProfileLock::Failure failure {};
    EXPECT_TRUE(ProfileLock::take(root.path(), &failure));
    EXPECT_EQ(modeOf(root.path()), 0755u);

    QTemporaryDir linked;
    // The link's target does not exist: following the link would create it, which the last check
    // of this block rules out.
    ASSERT_TRUE(QFile::link(root.filePath("elsewhere"), linked.filePath("profile.lock")));
    EXPECT_FALSE(ProfileLock::take(linked.path(), &failure));
    EXPECT_EQ(failure, ProfileLock::Failure::Unavailable);
    EXPECT_FALSE(QFile::exists(root.filePath("elsewhere")));

    QTemporaryDir blocked;
    ASSERT_TRUE(QFile(blocked.filePath("file")).open(QIODevice::WriteOnly));
    EXPECT_FALSE(ProfileLock::take(blocked.filePath("file/profile"), &failure));
    EXPECT_EQ(failure, ProfileLock::Failure::Unavailable);
}
