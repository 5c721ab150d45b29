// Log-out erases this device's rows of the security-notice ledger and nothing else, and does not
// create a ledger that was never written.
#include "core/channels/host_channel.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "features/service_chat/application/service_chat_cleanup.h"
#include "features/service_chat/data/security_notice_ledger.h"
#include "host_double.h"
#include "settle.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace service_chat;
using testing_support::settle;

namespace {

// Runs the real clean-up step from a container whose host is a double. The step learns the storage
// directory by asking the host, and the double answers with the temporary one, so the step and the
// test's own ledgers meet in the same file.
class CleanupStepTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host.handle(QString::fromLatin1(core::kPrivateStorageChannelName),
            [this](const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
                // The directory is the one question the step needs answered; other methods on the
                // channel are reported as not implemented.
                if (method == QStringLiteral("chatDirectory"))
                    reply(core::ChannelReply::success(dir.path()));
                else
                    reply(core::ChannelReply::notImplemented());
            });
        container.overrideWithValue(core::hostMessengerProvider, host.appEnd());
        installServiceChatCleanupSteps(container);
    }

    std::string path() const
    {
        return QDir(dir.path()).filePath(SecurityNoticeLedger::kFileName).toStdString();
    }
    bool erase(const std::string &secret)
    {
        const auto steps = container.read(core::session::accountCleanupStepsProvider);
        return settle(steps->eraseSecurityNotices(core::SecretBytes::fromText(secret))).succeeded();
    }

    // Declared first so that it is destroyed last, after the container and host that were given
    // its path.
    QTemporaryDir dir;
    testing_support::HostDouble host;
    core::state::Container container;
};

TEST_F(CleanupStepTest, ErasesThisDevicesRowsAndLeavesOtherDevicesAlone)
{
    {
        // The block closes these ledgers before the step runs, so the checks afterwards read the
        // file through new ones.
        auto mine = SecurityNoticeLedger::open(path(), "device-a");
        mine->complete(4);
        // The legacy row is tied to the same device secret and must go with the device's own row.
        auto legacy = SecurityNoticeLedger::openLegacy(
            path(), "device-a", "0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f");
        legacy->complete(1);
        SecurityNoticeLedger::open(path(), "device-b")->complete(9);
    }
    ASSERT_TRUE(erase("device-a"));

    EXPECT_FALSE(SecurityNoticeLedger::open(path(), "device-a")->handled(4));
    EXPECT_FALSE(
        SecurityNoticeLedger::openLegacy(path(), "device-a", "0b5f3c1e-8d2a-4c6b-9e7f-1a2b3c4d5e6f")
            ->handled(1));
    // Device-b's mark at 9 shows that rows were removed by device and that the file itself was
    // kept.
    EXPECT_TRUE(SecurityNoticeLedger::open(path(), "device-b")->handled(9));
    EXPECT_TRUE(erase("device-a")) << "a second run finds nothing and still succeeds";
}

TEST_F(CleanupStepTest, NoLedgerFileIsNotAFailureAndStaysAbsent)
{
    ASSERT_TRUE(erase("device-a"));
    // Opening a ledger to look inside would create the file, so the test checks the disk instead.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path())));
}

} // namespace
