// Shared setup of the chat, history and service-chat operation tests: users who are contacts,
// chat key bundles and their JSON forms.
#pragma once

#include "account_side_fixture.h"
#include "api/operations/chats_api.h"
#include "api/operations/contacts_api.h"

namespace api::test {

inline QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

inline ChatKeyBundle randomBundle()
{
    return {77, randomBase64(33), randomBase64(33), randomBase64(33), randomBase64(64),
        randomBase64(1569), randomBase64(64)};
}

inline QJsonObject bundleJson(const ChatKeyBundle &b)
{
    return {{"registrationId", static_cast<qint64>(b.registrationId)},
        {"identityKey", q(b.identityKey)}, {"preKey", q(b.preKey)},
        {"signedPreKey", q(b.signedPreKey)}, {"signedPreKeySignature", q(b.signedPreKeySignature)},
        {"kyberPreKey", q(b.kyberPreKey)}, {"kyberPreKeySignature", q(b.kyberPreKeySignature)}};
}

class ChatSideTest : public AccountSideTest
{
protected:
    ChatsApi chats() const { return ChatsApi(client(), standardSerializers()); }

    // Makes the two contacts through an accepted request; the consent id.
    std::string befriend(const TestAccount &a, const TestAccount &b)
    {
        ContactsApi contacts(client(), standardSerializers());
        const auto requestId = newUuid();
        answer(contacts.sendContactRequest(requestId, {b.id, std::nullopt}, a.auth()));
        const auto accepted = answer(contacts.acceptContactRequest(requestId, b.auth()));
        if (!accepted.request || !accepted.request->consentId) {
            ADD_FAILURE() << "the request was not accepted";
            return {};
        }
        return *accepted.request->consentId;
    }

    // Contacts whose chat bundles are both published; the consent id.
    std::string chatting(const TestAccount &a, const TestAccount &b)
    {
        const auto consentId = befriend(a, b);
        EXPECT_TRUE(
            answer(chats().publishChatKeys(b.id, {consentId, randomBundle()}, a.auth())).ok);
        EXPECT_TRUE(
            answer(chats().publishChatKeys(a.id, {consentId, randomBundle()}, b.auth())).ok);
        return consentId;
    }

    // Posts one message; the server's copy.
    EncryptedMessage post(
        const TestAccount &from, const TestAccount &to, const std::string &consentId)
    {
        const auto r = answer(chats().sendChatMessage(to.id,
            {newUuid(), 2, randomBase64(48), consentId, std::nullopt, std::nullopt}, from.auth()));
        if (!r.message) {
            ADD_FAILURE() << "not posted";
            return {};
        }
        return *r.message;
    }
};

} // namespace api::test
