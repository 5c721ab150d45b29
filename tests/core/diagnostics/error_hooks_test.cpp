#include "diagnostics_fixture.h"

#include <QJsonDocument>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

class ErrorHooksTest : public ::testing::Test, protected DiagnosticsFixture
{
};

// An interface error (a failing binding, logged twice) is reported once and the program goes on.
TEST_F(ErrorHooksTest, FatalAndInterfaceErrorsAndAnEscapedTaskFailureEachSendOneSanitisedReport)
{
    const QString ca = folder.path() + QStringLiteral("/ca.pem");
    {
        QFile file(ca);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (const auto &certificate : server().caCertificates())
            file.write(certificate.toPem());
    }
    const struct
    {
        const char *mode;
        const char *stage;
        bool ends; // the process ends by itself
    } cases[] = {
        {"fatal", "toolkit_error", true},
        {"interface", "toolkit_error", false},
        {"detached", "unhandled_async", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        server().reset();
        // All cases use one state path, so the file is removed to keep one child's state from the
        // next.
        QFile::remove(statePath());
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The fatal case aborts on purpose: no core file.
        child.setChildProcessModifier([] {
            // This runs in the child between fork and exec, so the limit does not touch the test
            // process.
            const rlimit none {0, 0};
            setrlimit(RLIMIT_CORE, &none);
        });
        child.start(QStringLiteral(VESK_ERROR_HOOK_CHILD),
            {QString::fromLatin1(c.mode), server().origin().toString(), ca, statePath()});
        ASSERT_TRUE(child.waitForStarted(5000));
        server().waitForLog(
            QStringLiteral("POST"), QStringLiteral("/api/v1/diagnostics"), 1, 20000);
        if (c.ends) {
            ASSERT_TRUE(child.waitForFinished(10000));
            EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
        } else {
            // The condition is never true, so this waits the full 300 ms. The failing binding is
            // logged twice, and a second report needs time to show up before the requests are
            // counted.
            spinUntil([] { return false; }, std::chrono::milliseconds(300));
            child.kill();
            child.waitForFinished(5000);
        }
        const QJsonArray all = requests();
        ASSERT_EQ(all.size(), 1);
        const QJsonObject body = all[0].toObject()["body"].toObject();
        EXPECT_EQ(body["stage"].toString(), c.stage);
        EXPECT_EQ(body["code"].toString(), "CLIENT_UNHANDLED_ERROR");
        const QJsonArray frames = body["frames"].toArray();
        ASSERT_FALSE(frames.isEmpty());
        EXPECT_LE(frames.size(), 8);
        for (const auto &frame : frames) {
            const QJsonObject f = frame.toObject();
            EXPECT_TRUE(f["file"].toString().startsWith("src/"))
                << f["file"].toString().toStdString();
            EXPECT_GE(f["line"].toInt(), 1);
        }
        const QByteArray text = QJsonDocument(body).toJson();
        EXPECT_FALSE(text.contains("s3cr3t"));
        EXPECT_FALSE(text.contains(QStringLiteral("Привет").toUtf8()));
        // Frames name files relative to the source tree, so the absolute path of the build machine
        // must not appear anywhere.
        EXPECT_FALSE(text.contains(VESK_SOURCE_DIR));
    }
}

} // namespace
