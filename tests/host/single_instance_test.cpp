/*
 * Starts the built program as child processes on one temporary home and judges them by output,
 * exit code and whether they still run. A test waits for the first copy to print that it is
 * listening before it starts or kills anything; an earlier second start could race with the first
 * for the profile. The fixture owns the processes and the home, and ends whatever still runs when
 * the test is over.
 */
#include "settle.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Runs the real program on a throw-away home, offscreen, logging its hand-overs.
class ProgramRuns
{
public:
    ProgramRuns()
    {
        QDir(m_home.path()).mkpath("runtime");
        // The XDG rules want a runtime directory that only its owner can access.
        QFile::setPermissions(m_home.filePath("runtime"),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ~ProgramRuns()
    {
        // Runs before the members are destroyed, so no program is still writing into the home when
        // it is removed.
        for (auto &run : m_runs) {
            run->kill();
            run->waitForFinished(5000);
        }
    }

    QProcess &start(const QStringList &arguments)
    {
        auto run = std::make_unique<QProcess>();
        auto environment = QProcessEnvironment::systemEnvironment();
        // All runs of one fixture share these folders. That is how a second copy meets the first,
        // while the user's own profiles stay out of it.
        environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
        environment.insert("XDG_RUNTIME_DIR", m_home.filePath("runtime"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_LOGGING_RULES", "host.activation.info=true");
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        run->setProcessEnvironment(environment);
        // Qt's log lines normally go to standard error; merging the channels lets says() find them
        // with a single read.
        run->setProcessChannelMode(QProcess::MergedChannels);
        run->start(VESK_PROGRAM, arguments);
        // The vector holds pointers, so a reference returned earlier stays valid when a later
        // start makes the vector grow.
        m_runs.push_back(std::move(run));
        return *m_runs.back();
    }

    // Reads the run's output until `text` shows, within the limit.
    static bool says(QProcess &run, const QByteArray &text, QByteArray &seen)
    {
        // The output gathers in `seen` across calls, so text split between two reads is still
        // found. Text from an earlier call also counts, so wait for a line that has not shown
        // before.
        return spinUntil(
            [&] {
                seen += run.readAll();
                return seen.contains(text);
            },
            std::chrono::seconds(20));
    }

private:
    QTemporaryDir m_home;
    std::vector<std::unique_ptr<QProcess>> m_runs;
};

} // namespace

TEST(SingleInstance, ASecondStartHandsOverAndEnds)
{
    ProgramRuns runs;
    QByteArray firstOutput;
    QProcess &first = runs.start({});
    ASSERT_TRUE(ProgramRuns::says(first, "listening for a second start", firstOutput))
        << firstOutput.toStdString();

    // The first copy got no arguments, so this also shows that naming "default" leads to the same
    // profile.
    QProcess &second = runs.start({"--profile", "default"});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(second.readAll().contains("listening for a second start"));
    EXPECT_TRUE(ProgramRuns::says(first, "a second start handed over", firstOutput));
    EXPECT_EQ(first.state(), QProcess::Running);

    // Another profile runs beside the first.
    QByteArray otherOutput;
    QProcess &other = runs.start({"--profile", "bob"});
    EXPECT_TRUE(ProgramRuns::says(other, "listening for a second start", otherOutput))
        << otherOutput.toStdString();
    EXPECT_EQ(other.state(), QProcess::Running);
}

TEST(SingleInstance, StartsOverTheLockOfAKilledCopy)
{
    ProgramRuns runs;
    QByteArray output;
    QProcess &first = runs.start({});
    ASSERT_TRUE(ProgramRuns::says(first, "listening for a second start", output));
    first.kill();
    ASSERT_TRUE(first.waitForFinished(5000));

    QByteArray again;
    QProcess &next = runs.start({});
    EXPECT_TRUE(ProgramRuns::says(next, "listening for a second start", again))
        << again.toStdString();
    EXPECT_EQ(next.state(), QProcess::Running);
}

TEST(SingleInstance, RefusesABadCommandLine)
{
    ProgramRuns runs;
    QProcess &run = runs.start({"--profile", "../../etc"});
    ASSERT_TRUE(run.waitForFinished(20000));
    EXPECT_EQ(run.exitCode(), 2);
}
