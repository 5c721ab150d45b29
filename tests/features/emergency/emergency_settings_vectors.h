/*
 * Fixed identifiers, texts and expected results that tests compare byte for byte with what the
 * settings code produces. The values depend on one another: the context text spells out the
 * recipient and consent ids, and the digest belongs to the envelope made of that context, the
 * ciphertext, the manifest and the signature. Changing one means building the dependent ones
 * again.
 */
#pragma once

// A settings envelope built outside this code base from the format's definition (Python's
// hashlib for BLAKE2b and SHA-256, the "cryptography" package for Ed25519 and ChaCha20-Poly1305
// with HChaCha20 written out): settings key 32 x 0x01, nonce bytes 5..28, signer seed 32 x 0x03.

namespace emergency::testing::settings_vectors {

// Lower-case identifiers, as the format demands. They appear again inside kContext, so the two
// places must agree.
inline constexpr const char *kRecipient1 = "1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d";
inline constexpr const char *kConsent1 = "22222222-3333-4444-8555-666666666666";
inline constexpr const char *kRecipient2 = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
inline constexpr const char *kConsent2 = "33333333-4444-4555-8666-777777777777";
// Quotes, a line break, Cyrillic, a character outside the basic plane and angle brackets:
// characters that JSON writers may escape in different ways.
inline constexpr const char *kText1 = "Позвони маме \"сразу\"\n";
inline constexpr const char *kText2 = "\xf0\x9f\x98\x80 <b>x</b>";

// Revision 3, signer serial 2, recipients (1, key version 4) and (2, key version 1).
inline constexpr const char *kContext
    = R"(["vesk/emergency-settings/1","0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",3,"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",2,[["1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d","22222222-3333-4444-8555-666666666666",4],["bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","33333333-4444-4555-8666-777777777777",1]]])";
// The account and device are those of kContext, with revision 1 and signer serial 1. An empty
// recipient list is still written, as [].
inline constexpr const char *kEmptyContext
    = R"(["vesk/emergency-settings/1","0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",1,"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",1,[]])";
// The adjacent literals join into one string with no separator, so the line breaks here are not
// part of the value.
inline constexpr const char *kCiphertext
    = "BQYHCAkKCwwNDg8QERITFBUWFxgZGhscS1xehPvE3nUnHVT+"
      "Mh2gAU9HcL6pZtgKEZwEqsKHz2bKHJVGdNXgxsp0DvOC6qF1lW84lgf8KWy568A3/"
      "WWqPULfsGSK4QaYMnch4dIqN7lpuIBnciLbY4bWB6oYFGoCu7Tll//"
      "7s6+A9OS14WeWEsz87T304rAzwR18OL7COMqIDCAxvQMijzKcK/cAB3T/"
      "u7LN7gZ6Mes3QJtsIC4tL77J7pxzTXeJqonOn38FZ268L9RuC3jWOQIICUtzaV0zidD2GV0wpKkUvsjAHhh/"
      "PK87drSkAb6kSLtkczXzYY4NpresZAHOPwSlwWXkvbvrTv5xA4skaxYjD8aO7VxxdiYnsg0w1hFejtqfw+"
      "SZO51RjeJ4KYEqTtiXAyEtEn3OMhVd5SmRE1OO5LoGwjLbjRyAHGfKLz92e3wSYhdZjlZALmBvQv9MVUyrRCqcU+"
      "GMAo9f6uy3Z1jfMosaqAnMojlPNRE=";
// The closing "=" is padding and belongs to the value: the envelope's bounds refuse a manifest
// without it.
inline constexpr const char *kManifest
    = "WyJ2ZXNrL2VtZXJnZW5jeS1zZXR0aW5ncy8xIiwiMGYxZTJkM2MtNGI1YS00OTc4LTg3OTYtYTViNGMzZDJlMWYwIiwz"
      "LCJhYWFhYWFhYS1iYmJiLTRjY2MtOGRkZC1lZWVlZWVlZWVlZWUiLDIsW1siMWEyYjNjNGQtNWU2Zi00YTBiLTljMWQt"
      "MmUzZjRhNWI2YzdkIiwiMjIyMjIyMjItMzMzMy00NDQ0LTg1NTUtNjY2NjY2NjY2NjY2Iiw0XSxbImJiYmJiYmJiLWNj"
      "Y2MtNGRkZC04ZWVlLWZmZmZmZmZmZmZmZiIsIjMzMzMzMzMzLTQ0NDQtNDU1NS04NjY2LTc3Nzc3Nzc3Nzc3NyIsMV1d"
      "LCJlYzYzNjZjODM0YWQ0YWM4ZWI1OWM5NTRhYjMzOWZhNjRlMDhlOWRkMTIwYjVmNmFmYTQxMzVhZTE3YmQxNjk1Il0"
      "=";
// Base64 of 64 bytes, the length of an Ed25519 signature, hence the two padding signs.
inline constexpr const char *kSignature
    = "ayOScP+iNXkjo9Zqs4kD4wNOwM6EQ4ZN1IAu3J+RY9Pw5pSeEccL6nypQrJicX0TjWgcxUj/YLORMrAxKh3ZCg==";
inline constexpr const char *kSignerKey = "7UkoxijRwsbq6QM4kFmVYSlZJzpcY/k2NsFGFKyHN9E=";
// 32 bytes in lower-case hex, compared as text with the result of digest().
inline constexpr const char *kDigest
    = "03ef60ce5c5ff96b3ff37c04874fbb125a7958e2341dd325ba38a5b19f7398b1";

} // namespace emergency::testing::settings_vectors
