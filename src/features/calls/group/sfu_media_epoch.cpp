/*
 * Checks the joined devices of one call epoch and uses them to seal and open per-sender media
 * keys. The constructor does the validation, so the other methods can read each device id and
 * nonce without testing for them. binding() turns roster, epoch and devices into one JSON text;
 * seal() puts that text beside the key in the encrypted payload, and open() builds its own and
 * compares the two as strings. Any difference in epoch, roster data or device list therefore makes
 * the key unusable.
 */
#include "features/calls/group/sfu_media_epoch.h"

#include "core/encoding/base64.h"
#include "core/id/uuid.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/sealed_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace calls {
namespace {

using Json = nlohmann::ordered_json;

// Written into each sealed payload and compared on opening, so a peer with a different text here
// gets kMismatch.
const char *const kPurpose = "vesk/sfu-sender-key/v1";
const char *const kBadRecipient = "Неверный получатель ключа звонка.";
const char *const kBadSender = "Неверный отправитель ключа звонка.";
const char *const kMismatch = "Ключ звонка не соответствует составу устройств.";

// Six hours, passed to openOffer when a sender key is opened.
constexpr std::chrono::seconds kMaxAge {21600};

[[noreturn]] void deviceFailure(SfuDeviceFailureReason reason)
{
    throw CallFailure("Неверный состав устройств звонка.", reason);
}

// Texts that held a key in Base64 are overwritten before they are freed.
void wipe(std::string &text)
{
    // sodium_memzero is used because a compiler may drop an ordinary fill of memory that is about
    // to be freed.
    if (!text.empty())
        sodium_memzero(text.data(), text.size());
}

} // namespace

SfuMediaEpoch::SfuMediaEpoch(
    GroupCallRoster roster, std::int64_t epoch, const std::vector<GroupMemberInfo> &members)
    : m_roster(std::move(roster))
    , m_epoch(epoch)
{
    if (m_epoch < 0)
        deviceFailure(SfuDeviceFailureReason::invalidEpoch);
    for (const auto &member : members) {
        // Other statuses are dropped before the checks, so a member who has not joined may lack a
        // device id or nonce.
        if (member.status == "joined")
            m_devices.push_back(member);
    }
    if (m_devices.empty())
        deviceFailure(SfuDeviceFailureReason::emptyMembers);
    // Ordered and told apart as ids: the same account in the other letter case is no new one.
    const auto lower
        = [](const std::string &id) { return core::canonicalUuidText(id).value_or(id); };
    // This order ends up in the binding text, so it must not depend on how the members were passed
    // in. It also puts equal accounts side by side, which lets the loop below compare with the
    // previous entry only.
    std::stable_sort(m_devices.begin(), m_devices.end(),
        [&lower](const auto &a, const auto &b) { return lower(a.accountId) < lower(b.accountId); });
    const GroupMemberInfo *previous = nullptr;
    for (const auto &device : m_devices) {
        // The order of the checks decides the reported reason: a device outside the roster that
        // also lacks an id gives unexpectedMember.
        if (!m_roster.contains(device.accountId))
            deviceFailure(SfuDeviceFailureReason::unexpectedMember);
        if (!device.deviceId)
            deviceFailure(SfuDeviceFailureReason::missingDeviceId);
        // Both go into the binding exactly as the server wrote them, one text for every device.
        // Device ids of any version are in use, so only their shape is asked for.
        if (!core::isUuidText(*device.deviceId))
            deviceFailure(SfuDeviceFailureReason::invalidDeviceId);
        if (!device.mediaNonce)
            deviceFailure(SfuDeviceFailureReason::missingMediaNonce);
        if (!core::isValidUuidText(*device.mediaNonce))
            deviceFailure(SfuDeviceFailureReason::invalidMediaNonce);
        if (previous && core::sameUuidText(previous->accountId, device.accountId))
            deviceFailure(SfuDeviceFailureReason::duplicateMember);
        previous = &device;
    }
}

bool SfuMediaEpoch::hasDevice(const std::string &accountId) const
{
    return std::any_of(m_devices.begin(), m_devices.end(),
        [&](const auto &device) { return core::sameUuidText(device.accountId, accountId); });
}

std::string SfuMediaEpoch::binding() const
{
    Json devices = Json::array();
    for (const auto &device : m_devices)
        devices.push_back(Json::array({device.accountId, *device.deviceId, *device.mediaNonce}));
    // ordered_json keeps insertion order, so the order of these assignments is part of the text.
    // Moving one would make this device refuse keys from peers that build it the old way.
    Json object = Json::object();
    object["groupId"] = m_roster.groupId();
    object["hostId"] = m_roster.hostId();
    object["video"] = m_roster.video();
    object["epoch"] = m_epoch;
    object["devices"] = std::move(devices);
    return object.dump();
}

EncryptedGroupPayload SfuMediaEpoch::seal(const CallCrypto &crypto, ByteSpan ownIdentity,
    ByteSpan key, const std::string &messageId, const std::string &recipientId,
    ByteSpan recipientPublic, const std::string &senderId) const
{
    // A wrong key length or message id gives the same failure as a wrong recipient.
    if (key.size() != kKeySize || core::sameUuidText(recipientId, senderId)
        || !hasDevice(recipientId) || !hasDevice(senderId) || !core::isValidUuidText(messageId))
        throw CallFailure(kBadRecipient);
    Json object = Json::object();
    object["purpose"] = kPurpose;
    object["binding"] = binding();
    object["key"] = core::base64::encode(key);
    std::string payload = object.dump();
    // The payload now holds its own copy of the encoded key, so this one is overwritten at once.
    wipe(object["key"].get_ref<std::string &>());
    try {
        auto sealed
            = crypto.offer(messageId, recipientId, senderId, ownIdentity, recipientPublic, payload);
        wipe(payload);
        return {std::move(sealed.text)};
    } catch (...) {
        wipe(payload);
        throw;
    }
}

core::SecretBytes SfuMediaEpoch::open(const CallCrypto &crypto, const std::string &box,
    ByteSpan ownIdentity, const std::string &messageId, const std::string &recipientId,
    ByteSpan senderPublic, const std::string &senderId) const
{
    if (core::sameUuidText(senderId, recipientId) || !hasDevice(senderId)
        || !hasDevice(recipientId))
        throw CallFailure(kBadSender);
    // A box that large is no sender key; it is refused as the call crypto refuses unreadable data.
    if (box.size() > kMaxKeyBox)
        throw CallFailure("Данные звонка повреждены.");
    // Called outside the try, so its failures reach the caller unchanged instead of becoming
    // kMismatch.
    auto opened = crypto.openOffer(
        messageId, recipientId, senderId, ownIdentity, box, senderPublic, kMaxAge);
    // Declared before the try so that the handler can still reach the key text and overwrite it.
    Json object;
    try {
        object = parseSealedJson(opened.sdp);
        // A member of the wrong type makes get_ref throw a std::exception, so a number under "key"
        // also ends as kMismatch.
        if (!hasExactly(object, {"purpose", "binding", "key"})
            || object.at("purpose").get_ref<const std::string &>() != kPurpose
            || object.at("binding").get_ref<const std::string &>() != binding())
            throw std::invalid_argument("another binding");
        auto &encoded = object.at("key").get_ref<std::string &>();
        auto bytes = core::base64::decode(encoded);
        wipe(encoded);
        if (!bytes || bytes->size() != kKeySize) {
            if (bytes)
                sodium_memzero(bytes->data(), bytes->size());
            throw std::invalid_argument("not a key");
        }
        core::SecretBytes key(*bytes);
        sodium_memzero(bytes->data(), bytes->size());
        wipe(opened.sdp);
        return key;
    } catch (const std::exception &) {
        wipe(opened.sdp);
        // After a failed parse the object is still null, hence the type tests before the key is
        // touched.
        if (object.is_object() && object.contains("key") && object["key"].is_string())
            wipe(object["key"].get_ref<std::string &>());
        throw CallFailure(kMismatch);
    }
}

} // namespace calls
