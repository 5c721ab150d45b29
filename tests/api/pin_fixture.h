// Shared setup of the PIN and emergency operation tests: the account-side fixture plus the PIN
// headers a request carried, and the device-PIN road driven with the PIN library's client half
// (configure a PIN, unlock it for a grant, or put a device into unprotected mode).
#pragma once

#include "account_side_fixture.h"
#include "api/model/record_text.h"
#include "api/operations/device_pin_api.h"
#include "pinauth/vesk_pin_auth.h"

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>

namespace api::test {

inline CallOptions withHeader(CallOptions options, const QByteArray &name, const std::string &value)
{
    options.headers.set(name, QByteArray::fromStdString(value));
    return options;
}

// One call of the PIN library: its value, or none when it answers with an error (a response
// that does not open with the PIN, for one).
inline std::optional<Json> tryPinCall(const Json &request)
{
    const std::string text = request.dump();
    std::string out(16384, '\0');
    const auto n = vesk_pin_call(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(),
        reinterpret_cast<std::uint8_t *>(out.data()), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const Json answer = Json::parse(out, nullptr, false);
    if (!answer.is_object() || !answer.value("ok", false) || !answer.contains("value"))
        return std::nullopt;
    return answer["value"];
}

// One call of the PIN library that must succeed.
inline Json pinCall(const Json &request)
{
    auto value = tryPinCall(request);
    EXPECT_TRUE(value) << request.value("op", "");
    return value.value_or(Json::object());
}

inline std::string hexToBase64(const std::string &hex)
{
    return QByteArray::fromHex(QByteArray::fromStdString(hex)).toBase64().toStdString();
}

inline std::string base64ToHex(const std::string &base64)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(base64)).toHex().toStdString();
}

inline EmergencyMaterial emptyMaterial()
{
    return make<EmergencyMaterial>([](EmergencyMaterialBuilder &b) {
        b.set(&EmergencyMaterial::manifest, "").set(&EmergencyMaterial::signature, "");
    });
}

class PinTest : public AccountSideTest
{
protected:
    DevicePinApi devicePin() const { return DevicePinApi(client(), standardSerializers()); }

    // The PIN headers of the last logged request, none when absent.
    static std::optional<std::string> seenHeader(const char *lowerName)
    {
        const QJsonObject headers = lastSeen().value("headers").toObject();
        if (!headers.contains(lowerName))
            return std::nullopt;
        return headers.value(lowerName).toString().toStdString();
    }

    // Configures a normal PIN (and a panic PIN when given) through the whole configuration road.
    void configurePin(const TestAccount &account, const std::string &pin,
        const std::optional<std::string> &panicPin = {}, CallOptions authority = {})
    {
        const auto api = devicePin();
        const auto status = answer(api.getDevicePinStatus(account.auth())).status;
        CallOptions options = account.auth();
        for (const auto &[name, value] : authority.headers.entries())
            options.headers.set(name, value);
        const auto prepared = answer(api.prepareDevicePinConfiguration(
            {status.revision, panicPin ? "normal-and-panic" : "normal",
                status.revision == 0 ? "setup" : "change"},
            options));
        ASSERT_TRUE(prepared.ticket) << toText(prepared);
        const auto &ticket = *prepared.ticket;
        const Json start = pinCall({{"op", "register_start"}, {"pin", pin}});
        const Json panicStart
            = panicPin ? pinCall({{"op", "register_start"}, {"pin", *panicPin}}) : Json();
        const auto registered = answer(api.registerDevicePin(
            {ticket.registrationId, ticket.capability, hexToBase64(start["message"]),
                panicPin ? std::optional(hexToBase64(panicStart["message"])) : std::nullopt},
            account.auth()));
        ASSERT_TRUE(registered.registration) << toText(registered);
        const Json finish
            = pinCall({{"op", "register_finish"}, {"pin", pin}, {"state", start["state"]},
                {"message", base64ToHex(registered.registration->normalResponse)}});
        std::optional<std::string> panicUpload;
        if (panicPin) {
            panicUpload = hexToBase64(pinCall(
                {{"op", "register_finish"}, {"pin", *panicPin}, {"state", panicStart["state"]},
                    {"message", base64ToHex(*registered.registration->panicResponse)}})["message"]);
        }
        const Json login = pinCall({{"op", "client_start"}, {"pin", pin}});
        const auto staged = answer(api.stageDevicePin(
            {ticket.registrationId, ticket.capability, hexToBase64(finish["message"]),
                hexToBase64(login["message"]), panicUpload},
            account.auth()));
        ASSERT_TRUE(staged.staged) << toText(staged);
        const Json confirm = pinCall({{"op", "client_finish"}, {"pin", pin},
            {"state", login["state"]}, {"message", base64ToHex(staged.staged->normalResponse)},
            {"context", staged.staged->context}});
        const auto activated = answer(api.activateDevicePin(
            {ticket.registrationId, ticket.capability, hexToBase64(confirm["message"])},
            account.auth()));
        ASSERT_EQ(activated.revision, ticket.revision) << toText(activated);
    }

    // Runs one unlock with `pin`; the finish answer (a grant when a response opened).
    PinAccessResponse unlock(const TestAccount &account, const std::string &pin,
        const EmergencyMaterial &material = emptyMaterial())
    {
        const auto api = devicePin();
        const auto revision = answer(api.getDevicePinStatus(account.auth())).status.revision;
        const auto prepared = answer(api.preparePinAttempt({revision}, account.auth()));
        if (!prepared.attempt) {
            ADD_FAILURE() << toText(prepared);
            return {};
        }
        return finishAttempt(account, prepared.attempt->attemptId, pin, material);
    }

    PinAccessResponse finishAttempt(const TestAccount &account, const std::string &attemptId,
        const std::string &pin, const EmergencyMaterial &material)
    {
        const auto api = devicePin();
        const Json start = pinCall({{"op", "client_start"}, {"pin", pin}});
        const auto begun = answer(
            api.beginPinAttempt({attemptId, hexToBase64(start["message"])}, account.auth()));
        if (!begun.challenge) {
            ADD_FAILURE() << toText(begun);
            return {};
        }
        std::string message = QByteArray(64, '\0').toBase64().toStdString();
        for (const auto &response : begun.challenge->messages) {
            if (const auto opened
                = tryPinCall({{"op", "client_finish"}, {"pin", pin}, {"state", start["state"]},
                    {"message", base64ToHex(response)}, {"context", begun.challenge->context}}))
                message = hexToBase64((*opened)["message"]);
        }
        return answer(api.finishPinAttempt({attemptId, message, material}, account.auth()));
    }

    // The grant of a fresh unlock with `pin`, as "X-Pin-Grant" options of the account.
    CallOptions granted(const TestAccount &account, const std::string &pin)
    {
        const auto access = unlock(account, pin).access;
        EXPECT_TRUE(access);
        return withHeader(account.auth(), "X-Pin-Grant", access ? access->grant : std::string());
    }

    // Puts the account's device into unprotected mode (no PIN, revision 1): its PIN-gated
    // requests then need no grant.
    void unprotect(const TestAccount &account)
    {
        const auto api = devicePin();
        const auto ticket
            = answer(api.prepareDevicePinConfiguration({0, "unprotected", "setup"}, account.auth()))
                  .ticket;
        ASSERT_TRUE(ticket);
        ASSERT_TRUE(answer(
            api.removeDevicePin({0, ticket->registrationId, ticket->capability}, account.auth()))
                        .ok);
    }
};

} // namespace api::test
