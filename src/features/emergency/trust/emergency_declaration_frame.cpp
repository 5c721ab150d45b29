// Structure only, as the chat frame rules give it; the full key trust rules replace this file.
#include "features/emergency/trust/emergency_declaration_frame.h"

#include "features/emergency/data/emergency_client_call.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"

namespace emergency {

nlohmann::json EmergencyDeclarationFrame::encode(const EmergencyIdentityDeclaration &d)
{
    nlohmann::json frame
        = {{"kind", "emergency-identity"}, {"text", "Emergency identity declaration"},
            {"emergencyIdentity",
                {d.accountId, d.rootVersion, d.rootPublicKey, d.recipientKeyVersion, d.identityKey,
                    d.payload, d.signature}}};
    decode(frame, d.accountId);
    return frame;
}

EmergencyIdentityDeclaration EmergencyDeclarationFrame::decode(
    const nlohmann::json &frame, const std::string &expected)
{
    validateEmergencyId(expected);
    const auto bad = [] { return EmergencyFormatError(kInvalidDeclarationFrame); };
    if (!frame.is_object() || frame.value("kind", "") != "emergency-identity")
        throw bad();
    const auto text = frame.find("text");
    if (text == frame.end() || !text->is_string() || text->get<std::string>().empty()
        || text->get<std::string>().size() > 64)
        throw bad();
    const auto list = frame.find("emergencyIdentity");
    if (list == frame.end() || !list->is_array() || list->size() != 7)
        throw bad();
    const auto &l = *list;
    if (!l[0].is_string() || !l[1].is_number_integer() || !l[2].is_string()
        || !l[3].is_number_integer() || !l[4].is_string() || !l[5].is_string() || !l[6].is_string())
        throw bad();
    EmergencyIdentityDeclaration d {l[0], l[1], l[2], l[3], l[4], l[5], l[6]};
    validateEmergencyId(d.accountId);
    if (d.accountId != expected || d.rootVersion != 1 || d.recipientKeyVersion < 1)
        throw bad();
    if (!detail::canonicalBase64(d.rootPublicKey, 32, 32)
        || !detail::canonicalBase64(d.identityKey, 33, 33)
        || !detail::canonicalBase64(d.payload, 2048)
        || !detail::canonicalBase64(d.signature, 64, 64))
        throw bad();
    if (QByteArray::fromBase64(QByteArray::fromStdString(d.identityKey)).at(0) != 5)
        throw bad();
    return d;
}

} // namespace emergency
