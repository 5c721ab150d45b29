#pragma once

// The fixture of the whole-program tests: runs of the program (this test's binary in the role of
// the program, see program_test.cpp) against the shared stand-in server, one keychain and one
// data folder, each run as scripts/run starts the program; several at the same time, and what
// the relay's log and the profiles' files tell afterwards.

#include "stand_in_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace program_test {

// A run's own limit; every wait inside it is shorter. Slower builds (the sanitized one) stretch it
// as they stretch ctest's.
inline int runSeconds()
{
    static const int seconds
        = 150 * std::max(1, qEnvironmentVariableIntValue("VESK_TEST_SLOWDOWN"));
    return seconds;
}

// One run of the program: its phase and the program's own command line.
struct ProgramRun
{
    QString phase;
    QStringList programArguments;
};

class Program : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        ASSERT_TRUE(m_road.isValid());
    }

    static StandInServer &server() { return StandInServer::shared(); }

    // Starts a run as scripts/run starts the program: the server's origin and its CA file.
    void start(QProcess &process, const QString &phase, const QStringList &programArguments = {})
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("VESK_DEV_API_ORIGIN", server().origin().toString());
        environment.insert("VESK_DEV_CA_FILE", server().caFile());
        environment.insert("VESK_ROAD_DIR", m_road.path());
        // Calls take test sources and gather on loopback only, towards the test relay.
        environment.insert("VESK_CALL_TEST_MEDIA", "1");
        environment.insert("VESK_CALL_ICE_ADDRESSES", "127.0.0.1");
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QCoreApplication::applicationFilePath(),
            QStringList {"--phase=" + phase} + programArguments);
    }

    // The run's exit code; a run that outlives its own limit is killed.
    static int finish(QProcess &process)
    {
        if (!process.waitForFinished((runSeconds() + 20) * 1000)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    int run(const QString &phase, const QStringList &programArguments = {})
    {
        QProcess process;
        start(process, phase, programArguments);
        return finish(process);
    }

    // Runs at the same time; their exit codes in order. `meanwhile` acts from this process while
    // they run (a fault of the media unit, say); the runs are waited for whatever it does.
    std::vector<int> runAll(
        const std::vector<ProgramRun> &runs, const std::function<void()> &meanwhile = {})
    {
        std::vector<std::unique_ptr<QProcess>> processes;
        for (const ProgramRun &run : runs) {
            processes.push_back(std::make_unique<QProcess>());
            start(*processes.back(), run.phase, run.programArguments);
        }
        if (meanwhile)
            meanwhile();
        std::vector<int> codes;
        for (const auto &process : processes)
            codes.push_back(finish(*process));
        return codes;
    }

    // Two runs at the same time, the second as `--profile bob` unless named otherwise, with
    // `meanwhile` as in runAll; both exit codes.
    std::pair<int, int> runPair(const QString &alicePhase, const QString &bobPhase,
        const QStringList &aliceArguments = {},
        const QStringList &bobArguments = {"--profile", "bob"},
        const std::function<void()> &meanwhile = {})
    {
        const auto codes
            = runAll({{alicePhase, aliceArguments}, {bobPhase, bobArguments}}, meanwhile);
        return {codes[0], codes[1]};
    }

    // The profile's files for chats: each account's vault "<id>.sqlite" with its -wal/-shm, and
    // the device's own stores.
    QStringList chatFiles(const QString &profile, const QString &pattern = "*") const
    {
        const QDir chats(m_home.filePath("data/vesk/profiles/" + profile + "/private_chats"));
        return chats.entryList({pattern}, QDir::Files, QDir::Name);
    }

    // The account whose vault the profile holds.
    QString accountOf(const QString &profile) const
    {
        static const QRegularExpression vault(
            "^([0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12})\\.sqlite$");
        QStringList accounts;
        for (const QString &file : chatFiles(profile)) {
            if (const auto match = vault.match(file); match.hasMatch())
                accounts << match.captured(1);
        }
        return accounts.size() == 1 ? accounts.front() : QString();
    }

    // Asks the test's keyring through the desktop's own tool, with the attributes QtKeychain
    // gives each entry (the profile's service and the entry's name); the tool's exit code.
    // The keychain service QtKeychain files a profile's entries under.
    static QString keychainService(const QString &profile)
    {
        return profile == QLatin1String("default") ? "vesk" : QStringLiteral("vesk-") + profile;
    }

    static int secretTool(const QString &command, const QString &profile, const QString &name,
        QByteArray *output = nullptr)
    {
        QProcess tool;
        tool.start("secret-tool", {command, "server", keychainService(profile), "user", name});
        if (!tool.waitForFinished(10000)) {
            tool.kill();
            tool.waitForFinished(1000);
            return -1;
        }
        if (output)
            *output = tool.readAllStandardOutput();
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -2;
    }

    static bool inKeychain(const QString &profile, const QString &name)
    {
        QByteArray value;
        return secretTool("lookup", profile, name, &value) == 0 && !value.isEmpty();
    }

    // The names of the profile's keychain entries that start with a prefix; the tool writes an
    // entry's attributes to its error stream.
    static QStringList keychainNames(const QString &profile, const QString &prefix)
    {
        QProcess tool;
        tool.start("secret-tool", {"search", "--all", "server", keychainService(profile)});
        if (!tool.waitForFinished(10000)) {
            tool.kill();
            tool.waitForFinished(1000);
            return {};
        }
        const QString marker = QStringLiteral("attribute.user = ");
        QStringList names;
        for (const QString &line : QString::fromUtf8(tool.readAllStandardError()).split('\n')) {
            if (line.startsWith(marker) && line.mid(marker.size()).startsWith(prefix))
                names << line.mid(marker.size()).trimmed();
        }
        return names;
    }

    struct RelaySessions
    {
        int opened = 0;
        int released = 0;
    };

    // The relay sessions coturn opened under an account's time-limited credentials
    // ("<expiry>:<account>"), and how many of them the client released (a refresh to lifetime
    // 0); one left open would hold its relay port until its lifetime ran out.
    static RelaySessions relaySessions(const QString &log, const QString &account)
    {
        static const QRegularExpression line(
            QStringLiteral("session (\\d+): (new|refreshed), realm=<[^>]*>, "
                           "username=<\\d+:([^>]*)>, lifetime=(\\d+)"));
        QSet<QString> opened;
        QSet<QString> released;
        for (auto it = line.globalMatch(log); it.hasNext();) {
            const auto match = it.next();
            if (match.captured(3) != account)
                continue;
            if (match.captured(2) == QLatin1String("new"))
                opened << match.captured(1);
            else if (match.captured(4) == QLatin1String("0"))
                released << match.captured(1);
        }
        return {int(opened.size()), int((released & opened).size())};
    }

    QTemporaryDir m_home;
    QTemporaryDir m_road;
};

} // namespace program_test
