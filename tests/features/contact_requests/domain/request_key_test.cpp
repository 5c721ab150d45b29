/*
 * Pins the JSON form of the request records: the written text is compared whole, so names, order
 * and the null of an absent greeting are fixed, and reading it back must give an equal value.
 */
#include "core/failure/failure.h"
#include "features/contact_requests/domain/request_key.h"

#include <gtest/gtest.h>

using namespace contact_requests;

TEST(RequestRecords, WriteTheirMembersInTheFixedOrderAndReadThemBack)
{
    const RequestPublicKey key {"k", "cGs=", 1};
    const RequestKeyMaterial material {key, RequestKeySeed("c2VlZA==")};
    const EncryptedRequestGreeting greeting {1, "s", "r", "bm9uY2U=", "Ym94"};
    const RequestSendAttempt bare {"q", "s", "r", std::nullopt};
    RequestSendAttempt withGreeting = bare;
    withGreeting.greeting = greeting;

    EXPECT_EQ(material.toJson().dump(),
        R"({"key":{"keyId":"k","publicKey":"cGs=","protocolVersion":1},"seed":"c2VlZA=="})");
    EXPECT_EQ(greeting.toJson().dump(),
        R"({"protocolVersion":1,"senderKeyId":"s","recipientKeyId":"r","nonce":"bm9uY2U=",)"
        R"("ciphertext":"Ym94"})");
    EXPECT_EQ(bare.toJson().dump(),
        R"({"requestId":"q","senderId":"s","recipientId":"r","greeting":null})");

    // Plain nlohmann::json sorts the members by name when parsing, so reading must not depend on
    // the written order.
    EXPECT_EQ(
        RequestKeyMaterial::fromJson(nlohmann::json::parse(material.toJson().dump())), material);
    EXPECT_EQ(RequestSendAttempt::fromJson(nlohmann::json::parse(withGreeting.toJson().dump())),
        withGreeting);
    // An absent greeting member reads the same as an explicit null.
    EXPECT_EQ(RequestSendAttempt::fromJson(
                  nlohmann::json::parse(R"({"requestId":"q","senderId":"s","recipientId":"r"})")),
        bare);
}

TEST(RequestRecords, WrongTypesAreFormatErrors)
{
    // Each text breaks one thing, such as a version given as "1" or 1.5, a numeric id, a missing
    // public key or a null seed; nothing may be converted silently.
    const char *const cases[] = {
        R"({"key":{"keyId":"k","publicKey":"p","protocolVersion":"1"},"seed":"s"})",
        R"({"key":{"keyId":"k","publicKey":"p","protocolVersion":1.5},"seed":"s"})",
        R"({"key":{"keyId":7,"publicKey":"p","protocolVersion":1},"seed":"s"})",
        R"({"key":{"keyId":"k","protocolVersion":1},"seed":"s"})",
        R"({"key":{"keyId":"k","publicKey":"p","protocolVersion":1},"seed":null})",
        R"({"key":[],"seed":"s"})",
        R"([])",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        // The texts are all valid JSON, so parse() succeeds and the error has to come from
        // fromJson.
        EXPECT_THROW(RequestKeyMaterial::fromJson(nlohmann::json::parse(text)), core::FormatError);
    }
    EXPECT_THROW(RequestSendAttempt::fromJson(nlohmann::json::parse(
                     R"({"requestId":"q","senderId":"s","recipientId":"r","greeting":"g"})")),
        core::FormatError);
}
