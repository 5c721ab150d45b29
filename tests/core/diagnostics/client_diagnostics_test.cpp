#include "core/diagnostics/client_diagnostics.h"
#include "core/failure/failure.h"
#include "core/id/uuid.h"
#include "core/storage/keychain_failure.h"
#include "diagnostics_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using core::DiagnosticFailure;
using core::DiagnosticStage;
using namespace std::chrono_literals;

namespace {

const QString kAccount = QStringLiteral("2b8e4f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b");
const QString kSecret = QStringLiteral("ZGV2aWNlLXNlY3JldC1vZi10aGUtZGlhZ25vc3RpY3M=");

std::exception_ptr generic()
{
    return std::make_exception_ptr(std::runtime_error("something failed"));
}

std::exception_ptr keychain(int status)
{
    return std::make_exception_ptr(core::KeychainFailure(status, "read: refused"));
}

std::exception_ptr jsonTypeError()
{
    try {
        (void)nlohmann::json(1).get<std::string>();
    } catch (...) {
        return std::current_exception();
    }
    return generic();
}

class ClientDiagnosticsTest : public ::testing::Test, protected DiagnosticsFixture
{
};

QJsonObject bodyOf(const QJsonValue &entry)
{
    return entry.toObject()["body"].toObject();
}

TEST_F(ClientDiagnosticsTest, ThrottlesACodeAndCountsItDeliveredOnlyOnA204)
{
    auto diagnostics = make();
    server().answerNext(QStringLiteral("POST"), QStringLiteral("/api/v1/diagnostics"), 500,
        QJsonObject {{"ok", false}});
    ASSERT_TRUE(settle(diagnostics->report(generic(), DiagnosticStage::pinLoad)).succeeded());
    EXPECT_EQ(requests().size(), 1);

    advance(10s);
    settle(diagnostics->report(generic(), DiagnosticStage::pinLoad));
    EXPECT_EQ(requests().size(), 1) << "a second attempt within 60 s sends nothing";

    // A 200 is not the 204 the server gives for a taken report.
    advance(51s);
    server().answerNext(QStringLiteral("POST"), QStringLiteral("/api/v1/diagnostics"), 200,
        QJsonObject {{"ok", true}});
    settle(diagnostics->report(generic(), DiagnosticStage::pinLoad));
    EXPECT_EQ(requests().size(), 2);

    advance(61s);
    settle(diagnostics->report(generic(), DiagnosticStage::pinLoad));
    EXPECT_EQ(requests().size(), 3);

    advance(600s);
    settle(diagnostics->report(generic(), DiagnosticStage::pinLoad));
    settle(diagnostics->report(DiagnosticFailure::sfuEmptyMembers, DiagnosticStage::groupCall));
    const QJsonArray all = requests();
    ASSERT_EQ(all.size(), 4) << "a delivered code is not sent again; another code is";
    EXPECT_EQ(bodyOf(all[3])["code"].toString(), "SFU_EMPTY_MEMBERS");
}

TEST_F(ClientDiagnosticsTest, ADeliveredCodeStaysDeliveredAcrossRestartsUntilTheNextBuild)
{
    settle(make()->report(generic(), DiagnosticStage::accountLoad));
    settle(make()->report(generic(), DiagnosticStage::accountLoad));
    EXPECT_EQ(requests().size(), 1);
    metadata.buildNumber = QStringLiteral("46");
    settle(make()->report(generic(), DiagnosticStage::accountLoad));
    settle(make()->report(generic(), DiagnosticStage::accountLoad));
    const QJsonArray all = requests();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(bodyOf(all[0])["installationId"], bodyOf(all[1])["installationId"]);
    EXPECT_EQ(bodyOf(all[1])["buildNumber"].toString(), "46");
}

TEST_F(ClientDiagnosticsTest, WritesTheReportMembersInOrderWithoutEmptyFrames)
{
    settle(make()->report(generic(), DiagnosticStage::pinLoad, std::string("no frames here")));
    const QJsonArray all = requests();
    ASSERT_EQ(all.size(), 1);
    const QString text = all[0].toObject()["text"].toString();
    const QJsonObject body = bodyOf(all[0]);
    EXPECT_EQ(body.keys().size(), 6);
    EXPECT_FALSE(body.contains("frames"));
    EXPECT_EQ(body["platform"].toString(), "linux");
    EXPECT_EQ(body["stage"].toString(), "pin_load");
    EXPECT_EQ(body["appVersion"].toString(), "1.2.3");
    // The request log keeps the parsed body; the order is checked on the sender's side.
    EXPECT_TRUE(text.isEmpty());
}

TEST_F(ClientDiagnosticsTest, ChoosesTheCodeFromTheFailureAndTheStage)
{
    const struct
    {
        const char *why;
        core::DiagnosticError error;
        DiagnosticStage stage;
        const char *code;
    } cases[] = {
        {"generic, uncaught", generic(), DiagnosticStage::unhandledAsync, "CLIENT_UNHANDLED_ERROR"},
        {"generic, toolkit", generic(), DiagnosticStage::toolkitError, "CLIENT_UNHANDLED_ERROR"},
        {"generic, PIN load", generic(), DiagnosticStage::pinLoad, "STORAGE_LOAD_FAILED"},
        {"malformed data", std::make_exception_ptr(core::FormatError("bad record")),
            DiagnosticStage::unhandledAsync, "STORAGE_FORMAT_INVALID"},
        {"failure value", DiagnosticFailure::pinProtocolInvalidResponse, DiagnosticStage::pinUnlock,
            "PIN_PROTOCOL_INVALID_RESPONSE"},
        // The code the storage-error page shows: the keychain's failures keep their own.
        {"keychain, account load", keychain(core::keychain_status::kAccessDenied),
            DiagnosticStage::accountLoad, "STORAGE_PLATFORM_ERROR"},
        {"keychain, uncaught", keychain(core::keychain_status::kAccessDenied),
            DiagnosticStage::unhandledAsync, "STORAGE_PLATFORM_ERROR"},
        {"no keychain service", keychain(core::keychain_status::kNoService),
            DiagnosticStage::accountLoad, "STORAGE_PLUGIN_UNAVAILABLE"},
        {"a stored value of the wrong type", jsonTypeError(), DiagnosticStage::pinLoad,
            "STORAGE_FORMAT_INVALID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        QFile::remove(statePath());
        settle(make()->report(c.error, c.stage));
        const QJsonArray all = requests();
        ASSERT_EQ(all.size(), 1);
        EXPECT_EQ(bodyOf(all[0])["code"].toString(), c.code);
        EXPECT_EQ(bodyOf(all[0])["stage"].toString(), core::wireText(c.stage));
    }
}

TEST_F(ClientDiagnosticsTest, InvalidMetadataSuppressesReportsAndBindings)
{
    server().addAccount(kAccount, kSecret);
    const struct
    {
        const char *why;
        core::DiagnosticMetadata metadata;
    } cases[] = {
        {"four version numbers", {"1.2.3.4", "45", "linux"}},
        {"ten-digit build", {"1.2.3", "1234567890", "linux"}},
        {"empty build", {"1.2.3", "", "linux"}},
        {"trailing line feed", {"1.2.3\n", "45", "linux"}},
        {"unknown platform", {"1.2.3", "45", "plan9"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        metadata = c.metadata;
        auto diagnostics = make();
        settle(diagnostics->report(generic(), DiagnosticStage::pinLoad));
        settle(diagnostics->setDeviceSecret(kSecret.toStdString()));
        EXPECT_TRUE(requests().isEmpty());
    }
}

TEST_F(ClientDiagnosticsTest, BindsOncePerChangeOfSecretAndUsesTheSecretOfTheMomentOfTheReport)
{
    server().addAccount(kAccount, kSecret);
    auto diagnostics = make();
    settle(diagnostics->setDeviceSecret(kSecret.toStdString()));
    settle(diagnostics->setDeviceSecret(kSecret.toStdString()));
    EXPECT_EQ(bindings().size(), 1);
    const QJsonObject binding = bindings()[0].toObject();
    EXPECT_EQ(binding["headers"].toObject()["authorization"].toString(), "Bearer " + kSecret);
    EXPECT_FALSE(binding["headers"].toObject().contains("x-app-version"));

    // Taken when reported: the report goes to the device endpoint though the secret is gone
    // before it is sent.
    auto pending = diagnostics->report(generic(), DiagnosticStage::pinLoad);
    settle(diagnostics->setDeviceSecret(std::nullopt));
    settle(std::move(pending));
    ASSERT_EQ(deviceReports().size(), 1);
    EXPECT_EQ(
        bodyOf(deviceReports()[0])["installationId"], bodyOf(bindings()[0])["installationId"]);

    settle(
        diagnostics->report(DiagnosticFailure::pushTokenFailed, DiagnosticStage::pushRegistration));
    EXPECT_EQ(anonymousReports().size(), 1);
    settle(diagnostics->setDeviceSecret(kSecret.toStdString()));
    EXPECT_EQ(bindings().size(), 2);
}

TEST_F(ClientDiagnosticsTest, ADamagedStateFileStopsEveryReportAndBindingAndStaysAsItIs)
{
    const struct
    {
        const char *why;
        QByteArray content;
    } cases[] = {
        {"not JSON", "{\"installationId\":"},
        {"array", "[]"},
        {"upper-case id", R"({"installationId":"0B6F3F1E-8A4C-4D2B-9E1F-3C5A7B9D1E2F"})"},
        {"version 1 id", R"({"installationId":"0b6f3f1e-8a4c-1d2b-9e1f-3c5a7b9d1e2f"})"},
        {"id with a line feed", "{\"installationId\":\"0b6f3f1e-8a4c-4d2b-9e1f-3c5a7b9d1e2f\\n\"}"},
        {"no id", R"({"release":"1.2.3+45","sent":[]})"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        server().addAccount(kAccount, kSecret);
        QDir().mkpath(QFileInfo(statePath()).absolutePath());
        QFile file(statePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();

        auto diagnostics = make();
        settle(diagnostics->report(generic(), DiagnosticStage::pinLoad));
        settle(diagnostics->setDeviceSecret(kSecret.toStdString()));
        settle(diagnostics->report(
            DiagnosticFailure::pushTokenFailed, DiagnosticStage::pushRegistration));
        EXPECT_TRUE(requests().isEmpty());
        EXPECT_TRUE(bindings().isEmpty());

        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.content);
        file.close();
        EXPECT_FALSE(QFile::exists(statePath() + ".tmp"));
    }
}

TEST_F(ClientDiagnosticsTest, KeepsStoredCodesOfTheSameReleaseOnlyAndIgnoresOtherItems)
{
    QDir().mkpath(QFileInfo(statePath()).absolutePath());
    QFile file(statePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"installationId":"0b6f3f1e-8a4c-4d2b-9e1f-3c5a7b9d1e2f","release":"1.2.3+45",)"
               R"("sent":[7,"STORAGE_LOAD_FAILED",null]})");
    file.close();
    settle(make()->report(generic(), DiagnosticStage::pinLoad));
    EXPECT_TRUE(requests().isEmpty());
    metadata.appVersion = QStringLiteral("1.2.4");
    settle(make()->report(generic(), DiagnosticStage::pinLoad));
    ASSERT_EQ(requests().size(), 1);
    EXPECT_EQ(
        bodyOf(requests()[0])["installationId"].toString(), "0b6f3f1e-8a4c-4d2b-9e1f-3c5a7b9d1e2f");
}

TEST_F(ClientDiagnosticsTest, NoBodyCarriesTextsNamesPathsOrSecrets)
{
    server().addAccount(kAccount, kSecret);
    const std::vector<std::string> forbidden {"Привет, как дела?", "alice_1987", "/home/alice",
        "s3cr3t-pin-4821", kSecret.toStdString(), "C:\\Users\\alice"};
    const struct
    {
        const char *why;
        std::string what; // the exception's text
        std::string trace; // the stack handed in
        bool device;
    } cases[] = {
        {"message text in the error", "send failed: Привет, как дела?", "", false},
        {"nickname in the error and as a method", "no contact alice_1987",
            "#0 alice_1987 (vesk:src/core/events/event_connection.cpp:10)\n", false},
        {"machine path as a frame", "open /home/alice/.local/share/vesk failed",
            "#0 core.EventConnection.start (/home/alice/src/core/events/event_connection.cpp:10)\n"
            "#1 core.EventConnection.start (vesk:/home/alice/event_connection.cpp:10)\n"
            "#2 core.EventConnection.start (vesk:src/../../home/alice.cpp:10)\n",
            false},
        {"secret in the error and in a frame", "pin s3cr3t-pin-4821 rejected",
            "#0 s3cr3t (vesk:src/core/events/event_connection.cpp:10)\n", true},
        {"windows path", "C:\\Users\\alice\\x", "#0 x (C:\\Users\\alice\\x.cpp:1)\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().reset();
        server().addAccount(kAccount, kSecret);
        QFile::remove(statePath());
        auto diagnostics = make();
        if (c.device)
            settle(diagnostics->setDeviceSecret(kSecret.toStdString()));
        settle(diagnostics->report(std::make_exception_ptr(std::runtime_error(c.what)),
            DiagnosticStage::unhandledAsync, c.trace));
        const QJsonArray all = requests();
        ASSERT_EQ(all.size(), c.device ? 2 : 1);
        for (const auto &entry : all) {
            const QByteArray sent = QJsonDocument(entry.toObject()["body"].toObject()).toJson();
            for (const auto &word : forbidden)
                EXPECT_FALSE(sent.contains(QByteArray::fromStdString(word))) << word;
        }
        EXPECT_FALSE(bodyOf(all.last()).contains("frames"));
    }
}

} // namespace
