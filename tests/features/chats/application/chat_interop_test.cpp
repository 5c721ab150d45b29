// One conversation whose peer is libsignal itself (libs/signal/tests/interop/chat_peer.mjs): what
// the engine sends a libsignal client reads, and what that client sends the engine stores.
#include "chat_engine_fixture.h"
#include "core/id/uuid.h"
#include "core/time/utc_time.h"
#include "features/chats/domain/message_rules.h"

#include <QJsonDocument>
#include <QProcess>

using namespace chats;
using namespace chats::test;

namespace {

// Runs the peer as a child process that reads one JSON request per line and answers each with one
// line. Its session state lives in that process, so a conversation has to stay with one object.
class LibsignalPeer
{
public:
    // Blocks for up to 10 seconds and does not throw on failure; the test has to ask started()
    // before its first call.
    explicit LibsignalPeer(const std::string &accountId)
    {
        m_process.setProgram("node");
        m_process.setArguments(
            {QString(VESK_SOURCE_DIR) + "/libs/signal/tests/interop/chat_peer.mjs",
                QString::fromStdString(accountId)});
        // Errors of the script go to the test's own output and stay out of the answers read from
        // standard output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        m_started = m_process.waitForStarted(10000);
    }
    ~LibsignalPeer()
    {
        // Closing its input tells the script that no more requests follow. If it has not ended
        // after 3 seconds it is killed and waited for, because a QProcess should not be destroyed
        // while its process runs.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    bool started() const { return m_started; }

    // Sends one request and blocks until its answer is there, so calls do not overlap. Throws when
    // no full line comes within the deadline or the peer reports an error.
    Json call(Json request)
    {
        request["id"] = ++m_next;
        m_process.write(QByteArray::fromStdString(request.dump() + "\n"));
        // The 20 seconds cover the whole wait. It goes in slices of 200 ms, since an answer can
        // arrive in parts and just a complete line counts.
        QDeadlineTimer deadline(20000);
        while (!m_process.canReadLine() && !deadline.hasExpired())
            m_process.waitForReadyRead(200);
        if (!m_process.canReadLine())
            throw std::runtime_error("the libsignal peer did not answer");
        const auto answer = Json::parse(m_process.readLine().toStdString());
        // An answer without "ok" counts as an error.
        if (!answer.value("ok", false))
            throw std::runtime_error("libsignal peer: " + answer.value("error", std::string()));
        return answer["result"];
    }

private:
    QProcess m_process;
    bool m_started = false;
    int m_next = 0;
};

} // namespace

TEST_F(ChatEngineTest, ALibsignalClientReadsWhatTheEngineSendsAndTheReverse)
{
    const auto alice = signUp("alice");
    const auto bob = signUp("bob");
    // The same consent id goes with Bob's published keys and later with his reply.
    const auto consentId = befriend(alice, bob);
    LibsignalPeer libsignal(bob.id);
    ASSERT_TRUE(libsignal.started());

    // Bob's chat bundle comes from libsignal and is published as any client would.
    const auto b = libsignal.call(Json {{"op", "bundle"}});
    // Filled by position, so the order has to follow the fields of ChatKeyBundle.
    const api::ChatKeyBundle bundle {b["registrationId"].get<std::int64_t>(), b["identityKey"],
        b["preKey"], b["signedPreKey"], b["signedPreKeySignature"], b["kyberPreKey"],
        b["kyberPreKeySignature"]};
    ASSERT_TRUE(answer(chats().publishChatKeys(alice.id, {consentId, bundle}, bob.auth())).ok);

    auto a = device(alice);
    const auto sentId = send(a, bob.id, "привет, libsignal 🙂");
    ASSERT_TRUE(sentAll(a, bob.id));

    const auto page = answer(chats().syncChatMessages(alice.id, 0, std::nullopt, bob.auth()));
    ASSERT_TRUE(page.page);
    ASSERT_EQ(page.page->messages.size(), 1u);
    const auto &wire = page.page->messages.front();
    // The first message of the session has type 3; after the peer has opened it, its reply and the
    // engine's next message have type 2.
    EXPECT_EQ(wire.messageType, 3);
    const auto opened = libsignal.call(Json {{"op", "decrypt"}, {"peer", alice.id},
        {"type", wire.messageType}, {"ciphertext", wire.ciphertext}});
    const auto plaintext = Json::parse(opened["plaintext"].get<std::string>());
    EXPECT_TRUE(validPlaintext(plaintext, sentId, alice.id, bob.id));
    EXPECT_EQ(plaintext["text"], "привет, libsignal 🙂");
    // The first key is "version" and not "id", so the plaintext keeps the order in which it was
    // written and is not sorted.
    EXPECT_EQ(plaintext.begin().key(), "version");

    // libsignal answers in the chat plaintext format; the engine stores what it said.
    const auto replyId = core::Uuid::generate().toString();
    const Json reply {{"version", 1}, {"id", replyId}, {"sender", bob.id}, {"recipient", alice.id},
        {"text", "ответ от libsignal"}, {"time", core::UtcTime::now().toIso8601()}};
    const auto sealed
        = libsignal.call(Json {{"op", "encrypt"}, {"peer", alice.id}, {"plaintext", reply.dump()}});
    EXPECT_EQ(sealed["type"], 2);
    ASSERT_TRUE(answer(
        chats().sendChatMessage(alice.id,
            {replyId, sealed["type"].get<std::int64_t>(), sealed["ciphertext"].get<std::string>(),
                consentId, std::nullopt, std::nullopt},
            bob.auth()))
                    .ok);
    EXPECT_EQ(inbox(a).at(bob.id), 1);
    const auto stored = record(a, "message:" + bob.id + ":" + bob.id + ":" + replyId);
    ASSERT_TRUE(stored);
    // Compares field by field, so the stored record may hold more than the reply did.
    for (const char *key : {"version", "id", "sender", "recipient", "text", "time"})
        EXPECT_EQ(stored->at(key), reply[key]) << key;

    // And the conversation goes on both ways over the same session.
    send(a, bob.id, "второе");
    ASSERT_TRUE(sentAll(a, bob.id));
    // The first message and the reply are behind cursor 2, so the page holds just the third
    // message.
    const auto more = answer(chats().syncChatMessages(alice.id, 2, std::nullopt, bob.auth()));
    ASSERT_TRUE(more.page);
    ASSERT_EQ(more.page->messages.size(), 1u);
    EXPECT_EQ(more.page->messages.front().messageType, 2);
    const auto second = libsignal.call(Json {{"op", "decrypt"}, {"peer", alice.id}, {"type", 2},
        {"ciphertext", more.page->messages.front().ciphertext}});
    EXPECT_EQ(Json::parse(second["plaintext"].get<std::string>())["text"], "второе");
}
