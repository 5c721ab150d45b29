// The settings workflow over devices of one account: acceptance of what the server serves, the
// pending write across lost answers, and the refusals that must leave the device's record alone.
#include "emergency_settings_fixture.h"
#include "features/emergency/data/emergency_settings_observation_store.h"

#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using testing_support::settle;
using Workflow = EmergencySettingsWorkflow;

// A sorts before B. The first test saves B ahead of A, so a list that came back sorted would be
// noticed.
const std::string kPeerA = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
const std::string kPeerB = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
// The workflow gives this one message for several refusals: an unresolvable certificate, older or
// differing settings, too many recipients and a closed session. Tests that expect it therefore
// also check the state left behind.
const std::string kUnconfirmed = "Не подтверждены настройки тревоги.";

// The framework builds a new fixture for each test, so server, keychain and counters start afresh
// and no revision carries over.
struct SettingsWorkflowTest : ::testing::Test
{
    void SetUp() override
    {
        settle(EmergencyOwnKeys::create());
        prepare(first);
    }

    static void prepare(Device &device)
    {
        // The setup is closed before the outcome is asserted, because a failed ASSERT returns from
        // this function at once.
        const auto setup = device.setup();
        const auto outcome = settle(setup->prepare());
        setup->close();
        ASSERT_TRUE(outcome.succeeded()) << failureText(outcome);
    }

    // A new workflow on each call, over the device's own keychain and the one settings server
    // shared by the devices. Calling it again for the same device shows what was kept in the
    // device's storage rather than in an earlier workflow object.
    std::shared_ptr<Workflow> workflow(Device &device)
    {
        return std::make_shared<Workflow>(
            device.keychain, device.barrier, device.session, settings, certificates, device.owner);
    }

    // The message of a format error or settings failure, empty on success.
    template <class T> static std::string failureOf(const testing_support::Outcome<T> &outcome)
    {
        // Failures of other types go through failureText(), so a mismatch in a test shows what
        // really happened instead of an empty text.
        if (const auto f = outcome.template failure<EmergencySettingsFailure>())
            return f->message();
        if (const auto f = outcome.template failure<EmergencyFormatError>())
            return f->message();
        return outcome.succeeded() ? "" : failureText(outcome);
    }

    // Reads the device's record through a store of its own, beside the workflow, so the tests see
    // what was really kept. The store is closed again before the result is returned.
    std::optional<EmergencySettingsObservation> observed(Device &device)
    {
        const EmergencySettingsObservationStore::Current always = [] { return true; };
        auto store = *settle(EmergencySettingsObservationStore::open(
                                 device.keychain, device.barrier, device.session, always))
                          .value;
        auto observation = *settle(store->read()).value;
        store->close();
        return observation;
    }

    // The order of the members matters: they are initialized from top to bottom, and both the
    // device and the certificates take the server.
    AccountServer server;
    Device first {server};
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<FakeCertificates> certificates
        = std::make_shared<FakeCertificates>(server.keys);
};

TEST_F(SettingsWorkflowTest, StoresRevisionsThatEveryOwnDeviceOpens)
{
    const auto flow = workflow(first);
    // Nothing has been saved yet. That is a success with revision 0, not a failure.
    const auto empty = settle(flow->load());
    ASSERT_TRUE(empty.succeeded()) << failureText(empty);
    EXPECT_EQ(empty.value->revision, 0);

    // Configuring writes a real first revision with no recipients, so the server holds an envelope
    // from here on.
    const auto configured = settle(flow->ensureConfigured());
    ASSERT_TRUE(configured.succeeded()) << failureText(configured);
    EXPECT_EQ(configured.value->revision, 1);
    EXPECT_TRUE(configured.value->instructions.empty());
    ASSERT_TRUE(settings->held);
    EXPECT_TRUE(settings->held->context.recipients().empty());

    const std::vector<EmergencyInstruction> chosen {
        instructionFor(kPeerB, "Позвони в 112"), instructionFor(kPeerA, "")};
    // The first argument is the revision the change is based on: a save on 1 produces 2.
    const auto saved = settle(flow->save(1, chosen));
    ASSERT_TRUE(saved.succeeded()) << failureText(saved);
    EXPECT_EQ(saved.value->revision, 2);
    // Vectors compare in order, so this also shows that the order of the instructions and the
    // empty text survive the round trip.
    EXPECT_EQ(saved.value->instructions, chosen);
    EXPECT_EQ(observed(first)->revision, 2);
    // The record ties the revision to the exact envelope on the server, not just to its number.
    EXPECT_EQ(observed(first)->digest, settings->held->digest());
    // Nothing left pending, so nothing is retried.
    EXPECT_FALSE(flow->pending());
    EXPECT_EQ(failureOf(settle(flow->retryPending())), "Нет ожидающего сохранения.");

    // A second device of the account opens them through the first device's certificate.
    Device second {server, kOtherDevice};
    prepare(second);
    const auto read = settle(workflow(second)->load());
    ASSERT_TRUE(read.succeeded()) << failureText(read);
    EXPECT_EQ(read.value->instructions, chosen);
    // The counter runs from the start of the test, so this one lookup is the second device's. The
    // first device needed none for the settings it signed itself.
    EXPECT_EQ(certificates->resolves, 1);

    // ... and only when that exact certificate can be resolved.
    const auto again = settle(workflow(second)->save(2, {}));
    ASSERT_TRUE(again.succeeded()) << failureText(again);
    // The second device has just signed revision 3, so the first device now depends on a lookup,
    // and hiding the certificate must make its load fail.
    certificates->hide = true;
    EXPECT_EQ(failureOf(settle(workflow(first)->load())), kUnconfirmed);
}

TEST_F(SettingsWorkflowTest, RefusesServedSettingsThatGoBackOrDiffer)
{
    const auto flow = workflow(first);
    ASSERT_TRUE(settle(flow->ensureConfigured()).succeeded());
    // Copies, because the envelope held by the server is replaced by the next save.
    const auto one = *settings->held;
    ASSERT_TRUE(settle(flow->save(1, {instructionFor(kPeerA, "a")})).succeeded());
    const auto two = *settings->held;
    // Revision 2 with other bytes.
    auto swapped = two;
    // The context still says revision 2, but the ciphertext is that of revision 1, so the digest
    // no longer matches the one recorded.
    swapped.ciphertext = one.ciphertext;

    const struct
    {
        const char *why;
        std::optional<EmergencySettingsEnvelope> served;
    } cases[] = {
        {"an older revision", one},
        {"the same revision with other bytes", swapped},
        {"no settings at all", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // An envelope is served through the replay. For the row without settings the replay is
        // empty, so what the server holds has to be removed as well.
        settings->replay = c.served;
        if (!c.served)
            settings->held.reset();
        EXPECT_EQ(failureOf(settle(workflow(first)->load())), kUnconfirmed);
        // A refused answer must not move the record back or replace its digest; otherwise the same
        // answer would be accepted next time.
        EXPECT_EQ(observed(first)->revision, 2);
        EXPECT_EQ(observed(first)->digest, two.digest());
        // Puts revision 2 back for the next row, since the last row removes it.
        settings->held = two;
    }
    // With the real revision 2 served again the load succeeds, so the refusals have not made the
    // device's record unusable.
    settings->replay.reset();
    EXPECT_TRUE(settle(workflow(first)->load()).succeeded());
}

TEST_F(SettingsWorkflowTest, RefusesStaleOrOversizedSavesBeforeSealing)
{
    const auto flow = workflow(first);
    ASSERT_TRUE(settle(flow->ensureConfigured()).succeeded());
    ASSERT_TRUE(settle(flow->save(1, {})).succeeded());
    // Forgets the writes made so far, so the check at the end covers both refused saves.
    settings->sent.clear();

    // The settings stand at revision 2, so a change based on 1 is stale. It is reported as a
    // conflict, which tells the caller to load and repeat.
    const auto stale = settle(flow->save(1, {instructionFor(kPeerA, "x")}));
    const auto conflict = stale.failure<EmergencySettingsFailure>();
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->message(), "Настройки изменились. Загрузите их и повторите изменение.");
    EXPECT_TRUE(conflict->revisionConflict());

    std::vector<EmergencyInstruction> many;
    for (int i = 0; i < 501; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000001", i + 1);
        many.push_back(instructionFor(id, ""));
    }
    // The base revision 2 is right this time, so only the number of recipients can be the reason.
    // The unchanged count of reads shows that the refusal comes before the server is asked.
    const auto gets = settings->gets;
    EXPECT_EQ(failureOf(settle(flow->save(2, many))), kUnconfirmed);
    EXPECT_EQ(settings->gets, gets);
    EXPECT_TRUE(settings->sent.empty());
    EXPECT_FALSE(flow->pending());
}

TEST_F(SettingsWorkflowTest, ALostAnswerLeavesOnePendingChangeThatARetryConfirms)
{
    const auto flow = workflow(first);
    ASSERT_TRUE(settle(flow->ensureConfigured()).succeeded());
    const auto chosen = std::vector {instructionFor(kPeerA, "жди")};

    // The answer is lost after the server stored it: the retry finds it and writes nothing.
    settings->lose = FakeSettings::Loss::Answer;
    // The server now holds revision 2, but the device only sees a lost connection and can't tell
    // whether the write took effect.
    EXPECT_EQ(failureOf(settle(flow->save(1, chosen))), "Нет связи с сервером.");
    ASSERT_TRUE(flow->pending());
    // Even the same change is refused while one is pending, so there is never a second unconfirmed
    // write beside the first.
    EXPECT_EQ(failureOf(settle(flow->save(1, chosen))),
        "Сначала подтвердите результат предыдущего сохранения.");
    // The count taken here proves that the retry recognizes its own envelope on the server and
    // sends nothing.
    const auto sentBefore = settings->sent.size();
    auto confirmed = settle(flow->retryPending());
    ASSERT_TRUE(confirmed.succeeded()) << failureText(confirmed);
    EXPECT_EQ(confirmed.value->revision, 2);
    EXPECT_EQ(settings->sent.size(), sentBefore);
    EXPECT_FALSE(flow->pending());

    // The request is lost: the retry sends the very same envelope again.
    settings->lose = FakeSettings::Loss::Request;
    // This time the server never stored the change and stays at revision 2, so the retry has to
    // send it.
    EXPECT_FALSE(settle(flow->save(2, {})).succeeded());
    ASSERT_TRUE(flow->pending());
    confirmed = settle(flow->retryPending());
    ASSERT_TRUE(confirmed.succeeded()) << failureText(confirmed);
    // Guards the index below, which reads the last entry but one.
    ASSERT_GE(settings->sent.size(), 2u);
    // The last two entries are the lost attempt and its retry. Equal envelopes show that the
    // change was not sealed anew.
    EXPECT_EQ(settings->sent.back(), settings->sent[settings->sent.size() - 2]);
    EXPECT_EQ(confirmed.value->revision, 3);

    // Meanwhile another device moved on: the pending change is dropped as a conflict.
    settings->lose = FakeSettings::Loss::Request;
    // The pending change would become revision 4. The second device then writes 4 and 5, so the
    // retry finds a server that has moved past it and can neither confirm nor send it.
    EXPECT_FALSE(settle(flow->save(3, chosen)).succeeded());
    Device second {server, kOtherDevice};
    prepare(second);
    ASSERT_TRUE(settle(workflow(second)->save(3, {})).succeeded());
    ASSERT_TRUE(settle(workflow(second)->save(4, {})).succeeded());
    const auto dropped = settle(flow->retryPending()).failure<EmergencySettingsFailure>();
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->revisionConflict());
    EXPECT_FALSE(flow->pending());
}

TEST_F(SettingsWorkflowTest, AServerRefusalDropsThePendingChangeAndAnUnconfirmedAnswerKeepsIt)
{
    const auto flow = workflow(first);
    ASSERT_TRUE(settle(flow->ensureConfigured()).succeeded());
    // The row that keeps its change has to come last: a pending change blocks the next save with
    // another message. The refused saves store nothing, so all rows can be based on revision 1.
    const struct
    {
        const char *why;
        std::uint32_t flags;
        bool kept;
    } cases[] = {
        {"contact refused", EmergencySettingsFailure::kContactUnavailable, false},
        {"key refused", EmergencySettingsFailure::kKeyUnavailable, false},
        {"authority refused", EmergencySettingsFailure::kAuthorityRequired, false},
        {"invalid input", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        settings->refuseWith = c.flags;
        EXPECT_EQ(failureOf(settle(flow->save(1, {instructionFor(kPeerA, "")}))),
            "Не удалось обработать настройки тревоги.");
        EXPECT_EQ(flow->pending(), c.kept);
    }
    // The change kept by the last row is still usable, and a retry carries it through.
    ASSERT_TRUE(settle(flow->retryPending()).succeeded());
}

TEST_F(SettingsWorkflowTest, ALockWhileAwaitingTheServerClosesTheWorkflow)
{
    const auto flow = workflow(first);
    // The hook runs while the workflow waits for the server's answer, so the session is gone by
    // the time the load resumes. The lambda is stored in the fake, which keeps its captured
    // pointer alive while the coroutine runs.
    settings->onGet = [this]() -> QCoro::Task<void> {
        first.session->dispose();
        co_return;
    };
    EXPECT_EQ(failureOf(settle(flow->load())), kUnconfirmed);
    EXPECT_TRUE(flow->closed());
    // Closing is final: a later load on the same workflow is refused too.
    EXPECT_EQ(failureOf(settle(flow->load())), kUnconfirmed);
}

} // namespace
} // namespace emergency::testing
