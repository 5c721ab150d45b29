// Shared setup of the account-side operation tests: the stand-in server, a shared HTTP client
// that trusts only its CA, registered accounts, and what the server saw of the last request.
#pragma once

#include "api/model/json_codec.h"
#include "api/model/register_user.h"
#include "api/operations/accounts_api.h"
#include "api/operations/response.h"
#include "api/serializer_registry.h"
#include "core/network/http_client_provider.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUuid>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace api::test {

// A registered account as a test holds it.
struct TestAccount
{
    std::string id;
    std::string nickname;
    std::string secret;

    CallOptions auth() const
    {
        CallOptions options;
        options.headers.set(
            "Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(secret));
        return options;
    }
};

inline std::string newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

inline QByteArray randomBytes(int n)
{
    QByteArray bytes(n, '\0');
    for (auto &b : bytes)
        b = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

inline std::string randomBase64(int n)
{
    return randomBytes(n).toBase64().toStdString();
}

// What the server saw of one request, as its log entry holds it.
struct Seen
{
    Seen(QByteArray method, QString rawPath, QJsonObject query = {},
        QJsonValue body = QJsonValue::Null, std::optional<std::string> bearer = {},
        std::optional<std::string> linkSecret = {})
        : method(std::move(method))
        , rawPath(std::move(rawPath))
        , query(std::move(query))
        , body(std::move(body))
        , bearer(std::move(bearer))
        , linkSecret(std::move(linkSecret))
    { }

    QByteArray method;
    QString rawPath;
    QJsonObject query;
    QJsonValue body; // null: no JSON body
    std::optional<std::string> bearer; // the secret after "Bearer ", none: no Authorization
    std::optional<std::string> linkSecret; // "X-Link-Secret", none: absent
};

// One operation call of a table: it checks the typed answer itself; `seen` is read afterwards,
// so it may name ids the call learned.
struct OperationCase
{
    std::string name;
    std::function<void()> call;
    std::function<Seen()> seen;
};

// The names of the flags that are true, in the record's member order as written.
template <class E> std::vector<std::string> trueFlags(const std::optional<E> &errors)
{
    std::vector<std::string> names;
    if (!errors)
        return names;
    const Json written = standardSerializers().serialize(*errors);
    for (const auto &[key, value] : written.items()) {
        if (value == true)
            names.push_back(key);
    }
    return names;
}

class AccountSideTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        m_client = core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
    }

    static StandInServer &server() { return StandInServer::shared(); }
    std::shared_ptr<core::HttpClient> client() const { return m_client; }

    // Registers through the real operation; fails the test when the server refuses.
    TestAccount signUp(const std::string &nickname)
    {
        TestAccount account {newUuid(), nickname, randomBase64(32)};
        AccountsApi accounts(m_client, standardSerializers());
        const auto answer = settle(accounts.registerUser(make<RegisterUserRequest>([&](auto &b) {
            b.set(&RegisterUserRequest::accountId, account.id)
                .set(&RegisterUserRequest::nickname, nickname)
                .set(&RegisterUserRequest::deviceSecret, account.secret)
                .set(&RegisterUserRequest::deviceName, std::string("Mac"))
                .set(&RegisterUserRequest::platform, std::string("macos"));
        })));
        EXPECT_TRUE(answer.succeeded() && answer.value->record && answer.value->record->ok)
            << nickname;
        return account;
    }

    // Awaits an operation that must succeed and hands back its typed response.
    template <class T> static Response<T> done(QCoro::Task<Response<T>> task)
    {
        auto outcome = settle(std::move(task));
        if (!outcome.succeeded()) {
            ADD_FAILURE() << (outcome.timedOut ? "timed out" : "failed");
            return {};
        }
        return std::move(*outcome.value);
    }

    // The record of an answer that must have one.
    template <class T> static T answer(QCoro::Task<Response<T>> task)
    {
        auto r = done(std::move(task));
        if (!r.record) {
            ADD_FAILURE() << "the answer has no record";
            return T {};
        }
        return std::move(*r.record);
    }

    // The last request the server logged.
    static QJsonObject lastSeen()
    {
        const QJsonArray entries = server().log();
        return entries.isEmpty() ? QJsonObject {} : entries.last().toObject();
    }

    static void expectSeen(const Seen &want)
    {
        const QJsonObject entry = lastSeen();
        EXPECT_EQ(entry.value("method").toString().toUtf8(), want.method);
        EXPECT_EQ(entry.value("rawPath").toString(), want.rawPath);
        EXPECT_EQ(entry.value("query").toObject(), want.query);
        EXPECT_EQ(entry.value("body"), want.body)
            << QJsonDocument(entry).toJson(QJsonDocument::Compact).toStdString();
        const QJsonObject headers = entry.value("headers").toObject();
        EXPECT_EQ(headers.contains("content-type"), !want.body.isNull());
        if (want.bearer)
            EXPECT_EQ(
                headers.value("authorization").toString().toStdString(), "Bearer " + *want.bearer);
        else
            EXPECT_FALSE(headers.contains("authorization"));
        // The application headers ride only beside a credential.
        EXPECT_EQ(headers.contains("x-app-platform"), want.bearer.has_value());
        if (want.linkSecret)
            EXPECT_EQ(headers.value("x-link-secret").toString().toStdString(), *want.linkSecret);
        else
            EXPECT_FALSE(headers.contains("x-link-secret"));
    }

    static void run(const std::vector<OperationCase> &cases)
    {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            c.call();
            expectSeen(c.seen());
        }
    }

    static QJsonValue json(const char *text) { return QJsonDocument::fromJson(text).object(); }

private:
    std::shared_ptr<core::HttpClient> m_client;
};

} // namespace api::test
