// The pairwise call keys as the controller uses them: the certificate an outgoing offer is
// wrapped with, and the identity that opens an incoming offer, plain or wrapped. Any failure
// here only means the call goes on without call keys.
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/controller/call_record.h"
#include "features/calls/keys/background_call_keys.h"
#include "features/calls/keys/call_key_certificate.h"
#include "features/calls/keys/call_keys_providers.h"
#include "features/pin/application/pin_providers.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {

std::function<bool()> CallController::currencyTest(const CallPtr &call)
{
    // The keys are prepared from the chat identity, which only this PIN session vouches for.
    const auto pins = m_container.read(pin::pinSessionProvider);
    const std::weak_ptr<pin::PinSession> session = pins ? pins->session() : nullptr;
    return [guard = QPointer(this), weak = std::weak_ptr(call), session] {
        const auto held = weak.lock();
        const auto remembered = session.lock();
        if (!guard || !held || !guard->current(held) || !remembered || !remembered->valid())
            return false;
        const auto now = guard->m_container.read(pin::pinSessionProvider);
        return now && now->session() == remembered;
    };
}

QCoro::Task<std::optional<std::string>> CallController::outgoingKeys(CallPtr call)
{
    const auto keys = m_container.read(backgroundCallKeysProvider);
    if (!keys || !call->identity)
        co_return std::nullopt;
    QPointer guard(this);
    const auto current = currencyTest(call);
    try {
        co_await keys->prepare(call->peerId, call->identity->identity.copy(),
            call->identity->remote, call->identity->verified, current);
        if (!guard)
            co_return std::nullopt;
        if (!current()) {
            finish(call, "cancelled");
            co_return std::nullopt;
        }
        auto keyed = co_await keys->outgoing(call->peerId);
        if (!guard || !keyed)
            co_return std::nullopt;
        if (!current()) {
            keyed->identity.clear();
            finish(call, "cancelled");
            co_return std::nullopt;
        }
        call->identity->identity.clear();
        call->identity = CallIdentity {std::move(keyed->identity), keyed->remote, keyed->verified};
        co_return keyed->certificate;
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the call goes on without call keys:" << e.what();
    }
    co_return std::nullopt;
}

std::string CallController::wrapOffer(const std::string &offer, const std::string &certificate)
{
    return CallKeyCertificate::wrapOffer(offer, certificate);
}

std::optional<std::pair<std::string, std::string>> CallController::unwrapOffer(
    const std::string &offer)
{
    auto wrapped = CallKeyCertificate::unwrapOffer(offer);
    if (!wrapped)
        return std::nullopt;
    return std::pair(std::move(wrapped->certificate), std::move(wrapped->offer));
}

QCoro::Task<std::optional<CallIdentity>> CallController::incomingIdentity(
    CallPtr call, std::string certificate, bool wrapped)
{
    QPointer guard(this);
    if (!wrapped) {
        const auto source = m_container.read(callIdentityProvider);
        co_return co_await (*source)(call->peerId);
    }
    const auto keys = m_container.read(backgroundCallKeysProvider);
    if (!keys)
        co_return std::nullopt;
    std::optional<IncomingCallKeys> keyed;
    try {
        keyed = co_await keys->incoming(call->peerId, certificate);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "no call key opens this offer:" << e.what();
    }
    if (!guard)
        co_return std::nullopt;
    if (!keyed && current(call) && !m_locked) {
        // The caller may hold keys this device never prepared: prepare them now and ask again.
        const auto current = currencyTest(call);
        std::optional<CallIdentity> chat;
        try {
            const auto source = m_container.read(callIdentityProvider);
            chat = co_await (*source)(call->peerId);
            if (guard && current()) {
                co_await keys->prepare(
                    call->peerId, chat->identity.copy(), chat->remote, chat->verified, current);
                if (guard && current())
                    keyed = co_await keys->incoming(call->peerId, certificate);
            }
        } catch (const std::exception &e) {
            qCInfo(lcCalls) << "call keys could not be prepared:" << e.what();
        }
        if (chat)
            chat->identity.clear();
    }
    if (!keyed)
        co_return std::nullopt;
    co_return CallIdentity {std::move(keyed->identity), keyed->remote, keyed->verified};
}

} // namespace calls
