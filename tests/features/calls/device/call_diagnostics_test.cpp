/*
 * Checks that a group call failure with a roster reason is reported by code and stage, and that
 * other failures send nothing. The fixture builds real client diagnostics whose senders store each
 * body in a list instead of using the network. Failures go in as exception pointers, the form in
 * which reportGroupCallFailure takes them.
 */
#include "features/calls/device/call_diagnostics.h"
#include "features/calls/domain/call_failure.h"
#include "settle.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdexcept>

namespace calls::test {
namespace {

class CallDiagnosticsTest : public ::testing::Test
{
protected:
    CallDiagnosticsTest()
    {
        core::ClientDiagnosticsOptions options;
        // A temporary folder for each test keeps stored state from carrying over between tests.
        options.statePath = folder.path() + QStringLiteral("/diagnostics.json");
        options.metadata = [] {
            return core::DiagnosticMetadata {
                QStringLiteral("1.2.3"), QStringLiteral("45"), QStringLiteral("linux")};
        };
        // This sender and the device one fill the same list, so the tests hold whichever route a
        // report takes. The bind sender records nothing, since it carries no report.
        options.senders.anonymous = [this](nlohmann::ordered_json body) -> QCoro::Task<bool> {
            sent.push_back(std::move(body));
            co_return true;
        };
        options.senders.device
            = [this](nlohmann::ordered_json body, std::string) -> QCoro::Task<bool> {
            sent.push_back(std::move(body));
            co_return true;
        };
        options.senders.bind
            = [](nlohmann::ordered_json, std::string) -> QCoro::Task<bool> { co_return true; };
        // Stands still, so elapsed time plays no part in the results.
        options.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
        diagnostics = std::make_shared<core::ClientDiagnostics>(std::move(options));
    }

    static std::exception_ptr failure(std::optional<SfuDeviceFailureReason> reason)
    {
        return std::make_exception_ptr(CallFailure("Участник звонка не прошёл проверку.", reason));
    }

    // Declared before diagnostics, so the folder and the list are destroyed after it and exist for
    // as long as it can use them.
    QTemporaryDir folder;
    std::vector<nlohmann::ordered_json> sent;
    std::shared_ptr<core::ClientDiagnostics> diagnostics;
};

TEST_F(CallDiagnosticsTest, ReportsRosterFaultsByCodeAndStageOnly)
{
    using R = SfuDeviceFailureReason;
    const std::pair<R, const char *> cases[] = {
        {R::invalidEpoch, "SFU_INVALID_EPOCH"},
        {R::emptyMembers, "SFU_EMPTY_MEMBERS"},
        {R::unexpectedMember, "SFU_UNEXPECTED_MEMBER"},
        {R::missingDeviceId, "SFU_MISSING_DEVICE_ID"},
        {R::invalidDeviceId, "SFU_INVALID_DEVICE_ID"},
        {R::missingMediaNonce, "SFU_MISSING_MEDIA_NONCE"},
        {R::invalidMediaNonce, "SFU_INVALID_MEDIA_NONCE"},
        {R::duplicateMember, "SFU_DUPLICATE_MEMBER"},
    };
    for (const auto &[reason, code] : cases) {
        SCOPED_TRACE(code);
        sent.clear();
        EXPECT_TRUE(settle(reportGroupCallFailure(*diagnostics, failure(reason))).succeeded());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value("code", ""), code);
        EXPECT_EQ(sent[0].value("stage", ""), "group_call");
        // The exception's message is in Russian and starts with this word. Finding it in the body
        // would mean that message text leaks into reports.
        EXPECT_EQ(sent[0].dump().find("Участник"), std::string::npos) << sent[0].dump();
    }
}

TEST_F(CallDiagnosticsTest, ReportsNothingElse)
{
    // The null pointer needs its own row: rethrowing an empty exception_ptr is undefined, so it
    // has to be caught before the failure is inspected.
    const struct
    {
        const char *why;
        std::exception_ptr failure;
    } cases[] = {
        {"a call failure without a roster reason", failure(std::nullopt)},
        {"another error", std::make_exception_ptr(std::runtime_error("boom"))},
        {"no error", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(settle(reportGroupCallFailure(*diagnostics, c.failure)).succeeded());
    }
    EXPECT_TRUE(sent.empty());
}

} // namespace
} // namespace calls::test
