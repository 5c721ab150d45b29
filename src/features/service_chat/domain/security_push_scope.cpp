/*
 * Derives the scope that ties a security push to one account and device, and compares it with the
 * one a push carries. A strict UUID text check stands beside it and shares no state with it.
 */
#include "features/service_chat/domain/security_push_scope.h"

#include "core/encoding/base64.h"

#include <QCryptographicHash>
#include <algorithm>

namespace service_chat {

namespace {

const char kPushLabel[] = "vesk/security-push/1|";

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

// Hashes the label, the lowercased account id, '|' and the hex SHA-256 of the decoded secret.
// Letter case in the account id therefore does not matter, while any change to the label or the
// order gives a different scope.
std::string SecurityPushScope::forDevice(
    const std::string &accountId, const std::string &deviceSecret)
{
    const auto secret = core::base64::decode(deviceSecret);
    if (!secret)
        return {};
    const QByteArray secretBytes(
        reinterpret_cast<const char *>(secret->data()), static_cast<qsizetype>(secret->size()));
    const QByteArray input = QByteArray(kPushLabel) + QByteArray::fromStdString(accountId).toLower()
        + '|' + sha256Hex(secretBytes);
    return sha256Hex(input).toStdString();
}

bool SecurityPushScope::matches(
    const QVariantMap &data, const std::string &accountId, const std::string &deviceSecret)
{
    const auto scope = data.value("securityScope");
    if (scope.typeId() != QMetaType::QString)
        return false;
    const auto expected = forDevice(accountId, deviceSecret);
    // The empty check matters: without it, an undecodable secret would match a push with an empty
    // scope. The comparison is case-sensitive against lowercase hex.
    return !expected.empty() && scope.toString().toStdString() == expected;
}

bool isStrictUuid(const std::string &text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both for a dash in the wrong place and for another character where a dash belongs.
        if (dash != (c == '-'))
            return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    const std::string lowered = [&] {
        std::string t = text;
        std::transform(
            t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
        return t;
    }();
    if (lowered == "00000000-0000-0000-0000-000000000000"
        || lowered == "ffffffff-ffff-ffff-ffff-ffffffffffff")
        return true;
    // In 123e4567-e89b-42d3-a456-426614174000, index 14 is '4' and index 19 is 'a', so it passes.
    const char version = lowered[14];
    const char variant = lowered[19];
    return version >= '1' && version <= '8'
        && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

} // namespace service_chat
