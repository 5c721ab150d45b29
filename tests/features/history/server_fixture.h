#pragma once
// The stand-in server with one account of two devices, and history gateways for each device.

#include "core/network/http_client_provider.h"
#include "features/history/data/history_api.h"
#include "history_test_support.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

namespace history::test {

inline std::string uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

class HistoryServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        m_client = core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        accountId = uuid();
        secretA = "device-a-" + uuid();
        secretB = "device-b-" + uuid();
        // secretA comes with the account itself; secretB is added through the extra device list,
        // so both are known before the first request.
        server().addAccount(QString::fromStdString(accountId), QString::fromStdString(secretA),
            {{"devices",
                QJsonArray {QJsonObject {{"deviceSecret", QString::fromStdString(secretB)}}}}});
    }

    static StandInServer &server() { return StandInServer::shared(); }
    std::shared_ptr<core::HttpClient> client() const { return m_client; }
    std::shared_ptr<HistoryApi> gateway(
        const std::string &secret, HistoryApi::PinCredentials pin = {})
    {
        return std::make_shared<HistoryApi>(m_client, secret, std::move(pin));
    }
    int requests(const QString &method, const QString &path)
    {
        return server().log(method, path).size();
    }

    std::string accountId, secretA, secretB;

private:
    std::shared_ptr<core::HttpClient> m_client;
};

} // namespace history::test
