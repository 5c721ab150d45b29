// The vault under SIGKILL: a child process (this test executable, in its writer mode) writes a
// burst of messages and reports each commit; it is killed at a random moment, the vault is
// opened again and every committed message must be there and intact.
#include "chat_test_support.h"

#include <QProcess>
#include <QRandomGenerator>
#include <cstdio>

using namespace chats;
using namespace chats::test;

namespace {

// Checks that a commit reported by a process survives that process being killed. The parent
// creates the vault and its sealed key, then starts this executable again with path, key and run
// number in the environment. The child writes numbered messages and prints a line after each
// commit; the parent reads those lines, kills it, reopens the file and compares. Keys and bodies
// depend only on run and number, so both sides compute them independently.
const std::string kAccount = "5b0e7a52-3c1f-4d2a-9b7e-0c4d1e2f3a4b";
const std::string kPeer = "8a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char *kChildPath = "VESK_VAULT_CRASH_PATH";
constexpr const char *kChildKey = "VESK_VAULT_CRASH_KEY";
constexpr const char *kChildRun = "VESK_VAULT_CRASH_RUN";

// The run number keeps bursts apart, as every run writes to the same file: run 2, message 5 ends
// in "2-5".
std::string messageKey(int run, int i)
{
    return "message:" + kPeer + ":" + kAccount + ":" + std::to_string(run) + "-"
        + std::to_string(i);
}

Json body(int run, int i)
{
    // Text length cycles from 200 to 499 characters, so rows differ in size: message 299 has 499,
    // message 300 has 200 again.
    return Json {{"id", std::to_string(run) + "-" + std::to_string(i)}, {"run", run}, {"i", i},
        {"text", std::string(200 + i % 300, 'x')}};
}

} // namespace

// Writer mode: only runs when the crash test starts this executable as its child.
TEST(ChatVaultCrashChild, WritesUntilKilled)
{
    if (!qEnvironmentVariableIsSet(kChildPath))
        GTEST_SKIP() << "runs only as the crash test's child";
    auto keychain = std::make_shared<core::MemoryKeyValueStore>();
    // The sealed key must be in place before opening; the child's protector can open it because
    // its key is fixed.
    keychain->put(
        ChatVault::sealedStorageKey(kAccount), qEnvironmentVariable(kChildKey).toStdString());
    auto vault = openVault(qEnvironmentVariable(kChildPath).toStdString(), kAccount,
        std::make_shared<TestProtector>(), keychain);
    ASSERT_TRUE(vault);
    const int run = qEnvironmentVariableIntValue(kChildRun);
    std::printf("ready\n");
    // Output to a pipe is buffered in blocks, so without the flush the parent would wait for a
    // line still held in the child.
    std::fflush(stdout);
    for (int i = 0; i < 200000; ++i) {
        // Both rows go in one transaction: a new message, and one order row rewritten every time.
        const auto written = settle(vault->update([&](VaultTransaction &tx) {
            tx.write(messageKey(run, i), body(run, i));
            tx.write("outbox-order:" + kPeer, Json {{"value", i}});
        }));
        if (!written.succeeded())
            break;
        // Printed only once the commit has succeeded, so a kill in between leaves a stored message
        // with no report, never the reverse.
        std::printf("committed %d\n", i);
        std::fflush(stdout);
    }
}

TEST(ChatVaultCrash, EveryCommittedMessageSurvivesAKillAndTheVaultOpens)
{
    QTemporaryDir dir;
    const auto path = dir.filePath("crash.sqlite").toStdString();
    auto protector = std::make_shared<TestProtector>();
    auto keychain = std::make_shared<core::MemoryKeyValueStore>();
    {
        auto vault = openVault(path, kAccount, protector, keychain);
        ASSERT_TRUE(vault);
        settle(vault->close());
    }
    // Opening the new vault above left its sealed key in the keychain; each child is given this
    // same value.
    const auto sealed = keychain->peek(ChatVault::sealedStorageKey(kAccount));
    ASSERT_TRUE(sealed);

    constexpr int kRuns = 8;
    int totalCommitted = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildPath, QString::fromStdString(path));
        env.insert(kChildKey, QString::fromStdString(*sealed));
        env.insert(kChildRun, QString::number(run));
        child.setProcessEnvironment(env);
        // On Linux this path names the running executable, so the child is this very test program.
        child.setProgram(QStringLiteral("/proc/self/exe"));
        child.setArguments({"--gtest_filter=ChatVaultCrashChild.*"});
        child.start();
        ASSERT_TRUE(child.waitForStarted(10000));
        QByteArray output;
        QDeadlineTimer ready(20000);
        while (!output.contains("ready\n") && !ready.hasExpired()) {
            child.waitForReadyRead(100);
            output += child.readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("ready\n"));
        // Kill somewhere inside the burst: after 5 to 300 ms of writing.
        QDeadlineTimer burst(5 + QRandomGenerator::global()->bounded(295));
        // Reading throughout the burst keeps the pipe from filling up, which would block the child
        // in its print instead of its writes.
        while (!burst.hasExpired()) {
            child.waitForReadyRead(5);
            output += child.readAllStandardOutput();
        }
        child.kill();
        // The child must be gone before the vault is reopened; the read after this picks up
        // reports still in the pipe.
        child.waitForFinished(5000);
        output += child.readAllStandardOutput();

        // Stays at -1 when nothing was reported, which adds 0 to the total and leaves no messages
        // to check.
        int lastCommitted = -1;
        for (const auto &line : output.split('\n')) {
            if (line.startsWith("committed "))
                lastCommitted = std::max(lastCommitted, line.mid(10).toInt());
        }
        totalCommitted += lastCommitted + 1;
        auto vault = openVault(path, kAccount, protector, keychain);
        ASSERT_TRUE(vault);
        int found = 0;
        const auto checked = settle(vault->update([&](VaultTransaction &tx) {
            for (int i = 0; i <= lastCommitted; ++i) {
                const auto stored = tx.readLocal(messageKey(run, i));
                // A failed assertion leaves only this lambda, so the checks after the transaction
                // still run.
                ASSERT_TRUE(stored) << "committed message " << i << " is missing";
                EXPECT_EQ(*stored, body(run, i));
            }
            found = static_cast<int>(
                tx.keys("message:" + kPeer + ":" + kAccount + ":" + std::to_string(run) + "-")
                    .size());
        }));
        EXPECT_TRUE(checked.succeeded());
        // At most the one write whose report the kill cut off.
        EXPECT_LE(found, lastCommitted + 2);
        settle(vault->close());
    }
    // The kills landed inside bursts that had committed something.
    EXPECT_GT(totalCommitted, kRuns);
}
