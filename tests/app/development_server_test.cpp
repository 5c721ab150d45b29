/*
 * Feeds app::developmentServerFrom a table of origin and CA file pairs and checks, for each pair,
 * whether a server comes back and whether a problem text is written. The CA files are made in a
 * temporary directory first, because the table only names paths. A refusal has to come with a
 * problem text, except when neither setting is given, which means no server and no complaint.
 */
#include "development_server.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A throw-away self-signed certificate, made as the stand-in server makes its CA.
QString makeCertificate(const QTemporaryDir &dir, const QString &name)
{
    const QString pem = dir.filePath(name + ".pem");
    QProcess openssl;
    openssl.start("openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
            "1", "-subj", "/CN=test", "-keyout", dir.filePath(name + ".key"), "-out", pem});
    // ASSERT macros need a void function, so a failed or slow openssl is only recorded here and
    // the path is returned anyway; the caller's ASSERT on opening the file stops the test when
    // there is none.
    EXPECT_TRUE(openssl.waitForFinished(20000));
    return pem;
}

} // namespace

TEST(DevelopmentServer, IsTakenOnlyOnThisMachineWithOneCertificate)
{
    QTemporaryDir dir;
    const QString ca = makeCertificate(dir, "ca");
    QFile both(dir.filePath("two.pem"));
    ASSERT_TRUE(both.open(QIODevice::WriteOnly));
    QFile one(ca);
    ASSERT_TRUE(one.open(QIODevice::ReadOnly));
    const QByteArray pem = one.readAll();
    // The same valid certificate twice, so that only the count can be the reason for the refusal.
    both.write(pem + pem);
    both.close();
    QFile garbage(dir.filePath("garbage.pem"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a certificate");
    garbage.close();

    const struct
    {
        const char *why;
        QString origin;
        QString caFile;
        bool taken;
        bool problem;
    } cases[] = {
        {"nothing set", "", "", false, false},
        {"loopback address", "https://127.0.0.1:4431", ca, true, false},
        {"localhost", "https://localhost:4431", ca, true, false},
        {"plain http", "http://127.0.0.1:4431", ca, false, true},
        {"another machine", "https://api.example.org", ca, false, true},
        {"a path after the origin", "https://127.0.0.1:4431/api", ca, false, true},
        {"user part", "https://u@127.0.0.1:4431", ca, false, true},
        {"no CA file", "https://127.0.0.1:4431", "", false, true},
        {"missing CA file", "https://127.0.0.1:4431", dir.filePath("absent.pem"), false, true},
        {"two certificates", "https://127.0.0.1:4431", dir.filePath("two.pem"), false, true},
        {"not a certificate", "https://127.0.0.1:4431", dir.filePath("garbage.pem"), false, true},
        {"CA without origin", "", ca, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QString problem;
        const auto server = app::developmentServerFrom(c.origin, c.caFile, &problem);
        EXPECT_EQ(server.has_value(), c.taken);
        EXPECT_EQ(!problem.isEmpty(), c.problem) << problem.toStdString();
        if (server) {
            EXPECT_EQ(server->origin, c.origin);
        }
    }
}
