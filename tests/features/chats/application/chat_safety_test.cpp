/*
 * Checks the safety code of a chat between two accounts: both sides derive the same code, a
 * verification marks the chat only while the code fits the pinned key, and a mark that loses races
 * for the shared state is retried within a limit. The cases start from talk(), which leaves both
 * devices in m_a and m_b with the other side's key pinned. A view supplies the scannable code,
 * verify() takes it back, and flags() reads the result from the device's stored record. Each
 * account's shared state sits behind a wrapper that can make a set number of writes lose.
 */
#include "chat_engine_fixture.h"
#include "features/chats/domain/chat_failure.h"

using namespace chats;
using namespace chats::test;

namespace {

// The one answer to a foreign code, a malformed code, a chat without a state and a code that has
// gone stale.
const char kKeysChanged[] = "Ключи изменились. Откройте код безопасности заново.";

// Another device of the account writes the same state just before each of the next `races`
// writes, so those writes lose.
class RacingSharing final : public ChatStateSharing
{
public:
    explicit RacingSharing(std::shared_ptr<MemoryChatStateSharing> inner)
        : m_inner(std::move(inner))
    { }
    int races = 0;
    int puts = 0;

    QCoro::Task<std::int64_t> put(std::string peer, Json state, std::int64_t expected) override
    {
        ++puts;
        // A race is used up even when nothing is stored yet, since there is then no revision to
        // overtake.
        if (races > 0) {
            --races;
            const auto current = co_await m_inner->get(peer);
            if (current) {
                // As that device seals it: at the revision it writes.
                const auto revision = current->revision;
                auto again = current->state;
                again["revision"] = revision + 1;
                // With revision 5 stored, the copy says 6 and is put with 5 expected. The caller's
                // write below also expects 5 and so conflicts.
                co_await m_inner->put(peer, again, revision);
            }
        }
        // The caller's expected revision goes through unchanged, so a conflict is raised by the
        // store itself and not staged here.
        const auto written = co_await m_inner->put(peer, std::move(state), expected);
        co_return written;
    }
    QCoro::Task<std::optional<SharedChatState>> get(std::string peer) override
    {
        const auto value = co_await m_inner->get(std::move(peer));
        co_return value;
    }

private:
    std::shared_ptr<MemoryChatStateSharing> m_inner;
};

class ChatSafetyTest : public ChatEngineTest
{
protected:
    std::shared_ptr<ChatStateSharing> sharingFor(const api::test::TestAccount &account) override
    {
        // The reference fills the map slot on first use. Later requests for the account get the
        // same wrapper, so a test can find it by account id and set its races.
        auto &slot = m_racing[account.id];
        if (!slot)
            slot = std::make_shared<RacingSharing>(sharingOf(account.id));
        return slot;
    }

    // Two accounts that wrote to each other once, so both chats pinned the other's key.
    void talk(const std::string &suffix = "")
    {
        // The suffix keeps the account names distinct when one test calls this more than once.
        m_alice = signUp("alice" + suffix);
        m_bob = signUp("bob" + suffix);
        befriend(m_alice, m_bob);
        m_a = device(m_alice);
        m_b = device(m_bob);
        ASSERT_TRUE(settle(m_b.service->publishAcceptedKeys()).succeeded());
        send(m_a, m_bob.id, "привет");
        ASSERT_TRUE(sentAll(m_a, m_bob.id));
        // Bob takes in the first message before he answers, and Alice takes in the answer last, so
        // each side has received from the other.
        inbox(m_b);
        send(m_b, m_alice.id, "привет и тебе");
        ASSERT_TRUE(sentAll(m_b, m_alice.id));
        inbox(m_a);
    }

    static ChatView view(Device &d, const std::string &peer)
    {
        auto outcome = settle(d.service->localView(peer));
        EXPECT_TRUE(outcome.succeeded()) << (outcome.error ? failureText(outcome.error) : "");
        // A failed read is reported above and gives an empty view, which holds no codes.
        return outcome.succeeded() ? *outcome.value : ChatView {};
    }

    std::string verifyFailure(Device &d, const std::string &peer, const std::string &scannable,
        SafetyVerificationMethod method)
    {
        auto outcome = settle(d.service->verify(peer, scannable, method));
        return outcome.succeeded() ? std::string("succeeded") : failureText(outcome.error);
    }

    // The full check comes first, the emoji check second. A missing state or field counts as
    // false.
    std::pair<bool, bool> flags(Device &d, const std::string &peer)
    {
        const auto state = record(d, "state:" + peer);
        return {state && state->value("verified", false),
            state && state->value("emojiVerified", false)};
    }

    std::map<std::string, std::shared_ptr<RacingSharing>> m_racing;
    api::test::TestAccount m_alice;
    api::test::TestAccount m_bob;
    Device m_a;
    Device m_b;
};

} // namespace

TEST_F(ChatSafetyTest, BothSidesSeeOneCodeAndEachMethodSetsOnlyItsOwnFlag)
{
    talk();
    const auto a = view(m_a, m_bob.id);
    const auto b = view(m_b, m_alice.id);
    ASSERT_TRUE(a.safetyCode && a.scannableCode && b.safetyCode && b.scannableCode);
    EXPECT_EQ(a.safetyCode->size(), 60u);
    EXPECT_EQ(*a.safetyCode, *b.safetyCode);
    // The two scannable codes are not interchangeable as the safety code is: each must match the
    // other side's, in both directions, but not itself.
    EXPECT_TRUE(ChatService::matchesScannedCode(*a.scannableCode, *b.scannableCode));
    EXPECT_TRUE(ChatService::matchesScannedCode(*b.scannableCode, *a.scannableCode));
    // Scanning the own code, or something that is not a code at all, is no match.
    EXPECT_FALSE(ChatService::matchesScannedCode(*a.scannableCode, *a.scannableCode));
    EXPECT_FALSE(ChatService::matchesScannedCode(*a.scannableCode, "не код!"));
    // A chat whose peer key was never pinned has no code.
    const auto stranger = view(m_a, api::test::newUuid());
    EXPECT_FALSE(stranger.safetyCode || stranger.scannableCode);

    EXPECT_EQ(flags(m_a, m_bob.id), std::make_pair(false, false));
    // The emoji check goes first, so the flags pass through (false, true) and show that it does
    // not set the full one.
    EXPECT_EQ(verifyFailure(m_a, m_bob.id, *a.scannableCode, SafetyVerificationMethod::emoji),
        "succeeded");
    EXPECT_EQ(flags(m_a, m_bob.id), std::make_pair(false, true));
    EXPECT_EQ(verifyFailure(m_a, m_bob.id, *a.scannableCode, SafetyVerificationMethod::full),
        "succeeded");
    EXPECT_EQ(flags(m_a, m_bob.id), std::make_pair(true, true));
    const auto shown = view(m_a, m_bob.id);
    EXPECT_TRUE(shown.verified && shown.emojiVerified);
    // The flags went to the account's shared state too, for its other devices.
    const auto shared = settle(sharingOf(m_alice.id)->get(m_bob.id));
    ASSERT_TRUE(shared.succeeded() && *shared.value);
    // The shared state keeps the flags under "signal", while the device's own record has them at
    // the top level.
    EXPECT_EQ((*shared.value)->state["signal"].value("verified", false), true);
    EXPECT_EQ((*shared.value)->state["signal"].value("emojiVerified", false), true);

    // The other side's full check leaves its emoji flag alone.
    EXPECT_EQ(verifyFailure(m_b, m_alice.id, *b.scannableCode, SafetyVerificationMethod::full),
        "succeeded");
    EXPECT_EQ(flags(m_b, m_alice.id), std::make_pair(true, false));
}

TEST_F(ChatSafetyTest, ACodeShownBeforeTheKeysChangedMarksNothing)
{
    talk();
    const auto before = view(m_a, m_bob.id);
    ASSERT_TRUE(before.scannableCode);
    // The peer's code, a code of no chat and a chat without a state are all refused.
    for (const auto &[peer, code] : std::vector<std::pair<std::string, std::string>> {
             {m_bob.id, *view(m_b, m_alice.id).scannableCode}, {m_bob.id, "AAAA"},
             {api::test::newUuid(), *before.scannableCode}}) {
        // Three pairs by two methods give six refusals, and the flags read afterwards must still
        // both be false.
        for (const auto method : {SafetyVerificationMethod::full, SafetyVerificationMethod::emoji})
            EXPECT_EQ(verifyFailure(m_a, peer, code, method), kKeysChanged) << code;
    }
    EXPECT_EQ(flags(m_a, m_bob.id), std::make_pair(false, false));

    // The pinned key changes (here to a key of another identity, valid but not the peer's).
    auto state = *record(m_a, "state:" + m_bob.id);
    state["remote"] = state["public"]["identityKey"];
    // The record is written straight to the vault, past the service, so the new codes below can
    // come only from reading the stored key again.
    chats::test::run(
        *m_a.vault, [&](VaultTransaction &tx) { tx.write("state:" + m_bob.id, state); });
    const auto after = view(m_a, m_bob.id);
    ASSERT_TRUE(after.scannableCode && after.safetyCode);
    EXPECT_NE(*after.scannableCode, *before.scannableCode);
    EXPECT_NE(*after.safetyCode, *before.safetyCode);
    EXPECT_EQ(verifyFailure(m_a, m_bob.id, *before.scannableCode, SafetyVerificationMethod::full),
        kKeysChanged);
    EXPECT_EQ(flags(m_a, m_bob.id), std::make_pair(false, false));
    // The code of the keys as they are now is accepted.
    EXPECT_EQ(verifyFailure(m_a, m_bob.id, *after.scannableCode, SafetyVerificationMethod::full),
        "succeeded");
    // Only the full flag is set: the earlier refusals left no trace in the emoji one.
    EXPECT_EQ(flags(m_a, m_bob.id), std::make_pair(true, false));
}

// One write and two retries make three puts at most. One race takes 2 puts and two races take 3,
// both ending stored; with three races the third put loses as well and the verification fails.
TEST_F(ChatSafetyTest, LostSharedStateRacesAreRetriedTwiceAtMost)
{
    struct Case
    {
        int races;
        bool stored;
    };
    for (const auto &c : {Case {1, true}, Case {2, true}, Case {3, false}}) {
        SCOPED_TRACE(c.races);
        talk(std::to_string(c.races));
        const auto code = *view(m_a, m_bob.id).scannableCode;
        auto &racing = *m_racing.at(m_alice.id);
        // Set only after talk(), whose own writes would otherwise use up the races and add to the
        // count.
        racing.races = c.races;
        racing.puts = 0;
        auto outcome = settle(m_a.service->verify(m_bob.id, code, SafetyVerificationMethod::full));
        EXPECT_EQ(racing.puts, std::min(c.races + 1, 3));
        if (c.stored) {
            EXPECT_TRUE(outcome.succeeded());
        } else {
            ASSERT_FALSE(outcome.succeeded());
            // The conflict itself reaches the caller once the retries are spent.
            EXPECT_THROW(std::rethrow_exception(outcome.error), SharedStateConflict);
        }
        // After a final conflict the device's own flag stays unset too, so it does not claim a
        // mark the shared state lacks.
        EXPECT_EQ(flags(m_a, m_bob.id).first, c.stored);
        // Both devices are stopped before the next round's talk() assigns new ones to the same
        // members.
        stop(m_a);
        stop(m_b);
    }
}
