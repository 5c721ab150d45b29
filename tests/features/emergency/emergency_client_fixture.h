// Shared setup of the emergency client tests: an account of the stand-in server whose device is
// in unprotected mode (its PIN-gated emergency requests need no grant), a PIN session for it, and
// well-formed statements the server stores without judging their signatures.
#pragma once

#include "account_side_fixture.h"
#include "api/operations/device_pin_api.h"
#include "api/operations/devices_api.h"
#include "core/encoding/base64.h"
#include "features/emergency/domain/emergency_statements.h"
#include "features/pin/application/pin_session.h"

#include <memory>
#include <string>

namespace emergency::test {

using api::test::randomBase64;
using api::test::randomBytes;
using api::test::TestAccount;

inline std::string keyBase64(int bytes, char first)
{
    QByteArray raw = randomBytes(bytes);
    raw[0] = first;
    return raw.toBase64().toStdString();
}

// Structurally valid; the stand-in checks forms, not signatures.
inline EmergencyIdentityDeclaration declarationOf(
    const std::string &accountId, std::int64_t recipientKeyVersion = 1)
{
    return {accountId, 1, randomBase64(32), recipientKeyVersion, keyBase64(33, 5),
        randomBase64(300), randomBase64(64)};
}

inline EmergencyDeviceKeyCertificate certificateOf(
    const std::string &deviceId, std::int64_t serial = 1)
{
    return {deviceId, serial, 1, randomBase64(32), randomBase64(180), randomBase64(64)};
}

class EmergencyClientTest : public api::test::AccountSideTest
{
protected:
    void SetUp() override
    {
        AccountSideTest::SetUp();
        account = signUp("owner");
        deviceId = currentDevice(account);
        unprotect(account);
        session = sessionOf(account, deviceId);
    }

    std::string currentDevice(const TestAccount &a)
    {
        const auto devices
            = answer(api::DevicesApi(client(), api::standardSerializers()).listDevices(a.auth()))
                  .devices;
        for (const auto &d : devices) {
            if (d.current)
                return d.id;
        }
        ADD_FAILURE() << "no current device";
        return {};
    }

    // No PIN on the device, revision 1: the server takes its requests without a grant.
    void unprotect(const TestAccount &a)
    {
        const api::DevicePinApi pins(client(), api::standardSerializers());
        const auto ticket
            = answer(pins.prepareDevicePinConfiguration({0, "unprotected", "setup"}, a.auth()))
                  .ticket;
        ASSERT_TRUE(ticket);
        ASSERT_TRUE(
            answer(pins.removeDevicePin({0, ticket->registrationId, ticket->capability}, a.auth()))
                .ok);
    }

    static std::shared_ptr<pin::PinSession> sessionOf(const TestAccount &a,
        const std::string &device, bool unprotected = true,
        std::shared_ptr<pin::PinProtocolLease> lease = nullptr)
    {
        return std::make_shared<pin::PinSession>(a.id, std::nullopt, core::SecretBytes::random(32),
            std::move(lease), pin::PinEnvelopeIdentity {a.id, device, 1, "credential"},
            unprotected);
    }

    int requests(const QString &method, const QString &path)
    {
        return static_cast<int>(server().log(method, path).size());
    }

    TestAccount account;
    std::string deviceId;
    std::shared_ptr<pin::PinSession> session;
};

} // namespace emergency::test
