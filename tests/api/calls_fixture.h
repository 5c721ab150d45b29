// Shared setup of the call operation tests: the account-side fixture plus mutual contacts, the
// condition under which the server lets two accounts call each other.
#pragma once

#include "account_side_fixture.h"
#include "api/operations/contacts_api.h"

#include <QUuid>

namespace api::test {

class CallsTest : public AccountSideTest
{
protected:
    // A contact request from a to b, accepted by b.
    void befriend(const TestAccount &a, const TestAccount &b)
    {
        ContactsApi contacts(client(), standardSerializers());
        const auto requestId = newUuid();
        EXPECT_TRUE(
            answer(contacts.sendContactRequest(requestId, {b.id, std::nullopt}, a.auth())).ok);
        EXPECT_TRUE(answer(contacts.acceptContactRequest(requestId, b.auth())).ok);
    }

    // Accounts that are all mutual contacts of each other.
    std::vector<TestAccount> circle(const std::vector<std::string> &nicknames)
    {
        std::vector<TestAccount> accounts;
        for (const auto &nickname : nicknames)
            accounts.push_back(signUp(nickname));
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            for (std::size_t j = i + 1; j < accounts.size(); ++j)
                befriend(accounts[i], accounts[j]);
        }
        return accounts;
    }

    static QString str(const std::string &text) { return QString::fromStdString(text); }
};

} // namespace api::test
