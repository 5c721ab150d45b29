// The JSON contract of vesk_pin_call: answer shapes, a clear refusal for every malformed request,
// and the shared library's exports.
#include "test_vectors.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pinauth/opaque_client.h>
#include <pinauth/vesk_pin_auth.h>
#include <string>
#include <thread>
#include <vector>

namespace pinauth {
namespace {

// Sends JSON text through the C entry point and checks the answers by byte count, by fixed leading
// text and by parsing. call() owns the answer buffer and turns the returned count into a string,
// from which field() picks single members. There is no server here: messages from the RFC vectors
// take its place. A valid registration response can finish a registration with any blind, whereas
// KE2 belongs to one login and is refused with the made-up state used here. The export test loads
// the shared library separately with dlopen.
struct Answer
{
    intptr_t count;
    std::string text;
};

Answer call(const std::string &request, std::size_t capacity = 16384)
{
    std::string buffer(capacity, '\0');
    const intptr_t count = vesk_pin_call(reinterpret_cast<const std::uint8_t *>(request.data()),
        request.size(), reinterpret_cast<std::uint8_t *>(buffer.data()), buffer.size());
    // A zero or negative count gives an empty text. Without the test, -1 would turn into a huge
    // length and substr would return the whole buffer.
    return {count, count > 0 ? buffer.substr(0, static_cast<std::size_t>(count)) : std::string()};
}

// Every answer must be strict JSON; a text member or "" when absent.
std::string field(const std::string &answer, const std::string &key)
{
    const auto json = nlohmann::json::parse(answer);
    const auto &holder = json.contains("value") ? json.at("value") : json;
    return holder.contains(key) ? holder.at(key).get<std::string>() : std::string();
}

bool lowerHex(const std::string &text)
{
    // An empty text passes too, so callers check the length as well.
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(VeskPinCall, StartsAnswerLowerCaseHexOfTheContractSizes)
{
    // Sizes are in bytes and the answer holds two digits for each: client_start gives 320 digits
    // of state and 192 of message.
    const struct
    {
        const char *op;
        std::size_t state, message;
    } cases[] = {{"register_start", 32, 32}, {"client_start", 160, 96}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        const Answer a = call(std::string("{\"op\":\"") + c.op + "\",\"pin\":\"123456\"}");
        ASSERT_GT(a.count, 0);
        // rfind with position 0 matches only at the very start, so this also fixes the order of
        // the members and the absence of spaces.
        EXPECT_EQ(a.text.rfind("{\"ok\":true,\"value\":{\"state\":\"", 0), 0u) << a.text;
        EXPECT_EQ(field(a.text, "state").size(), 2 * c.state);
        EXPECT_EQ(field(a.text, "message").size(), 2 * c.message);
        EXPECT_TRUE(lowerHex(field(a.text, "state")));
        EXPECT_TRUE(lowerHex(field(a.text, "message")));
    }
}

TEST(VeskPinCall, RefusesEveryMalformedRequestWithAMessage)
{
    const auto &v = test::rfc9807_vectors().at("real-1");
    const std::string response = test::to_hex(v.at("registration_response"));
    const std::string ke2 = test::to_hex(v.at("KE2"));
    // 320 digits are 160 bytes, the right length and alphabet for a login state though not from a
    // real login. The cases about KE2 or the context therefore do not trip over its format.
    const std::string login_state(320, 'a');
    const std::string reg_state = test::to_hex(v.at("blind_registration"));
    auto upper = [](std::string s) {
        for (auto &c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // The context is inserted as it stands, so callers pass its JSON quotes themselves; "\"\"" is
    // an empty string value.
    auto finish
        = [&](const std::string &state, const std::string &message, const std::string &context) {
              return "{\"op\":\"client_finish\",\"pin\":\"123456\",\"state\":\"" + state
                  + "\",\"message\":\"" + message + "\",\"context\":" + context + "}";
          };
    std::string identity_response = response;
    // Digits 0–63 are the evaluated element and 64–127 the server key, so each replacement spoils
    // one element and leaves the length alone.
    identity_response.replace(0, 64, std::string(64, '0'));
    std::string bad_key_response = response;
    bad_key_response.replace(64, 64, std::string(64, 'f'));
    // Bit 255 of a valid element: the last byte's high nibble gains 8.
    auto with_top_bit = [](std::string hex, std::size_t element) {
        // Digit 62 of an element is the high half of its last byte. A 5 there becomes 5 | 8 = 13,
        // written d. In a canonical element this digit is at most 7, so the change always takes
        // effect.
        char &digit = hex[element * 64 + 62];
        const int high = std::stoi(std::string(1, digit), nullptr, 16) | 8;
        digit = "0123456789abcdef"[high];
        return hex;
    };
    auto register_finish = [&](const std::string &message) {
        return "{\"op\":\"register_finish\",\"pin\":\"123456\",\"state\":\"" + reg_state
            + "\",\"message\":\"" + message + "\"}";
    };

    // Doubled backslashes reach the parser as JSON escapes, while \xff and \n arrive as raw bytes.
    // Dropping two digits shortens a value by one byte, as 64 to 62 digits for the 31-byte state;
    // dropping one leaves an odd count. The full-width digits are six characters once decoded, so
    // a PIN check that counts characters or accepts any Unicode digit would let them in.
    const struct
    {
        const char *why;
        std::string request;
    } cases[] = {
        {"not JSON", "hello"},
        {"a JSON array", "[\"op\"]"},
        {"truncated object", "{\"op\":\"client_start\",\"pin\":\"123456\""},
        {"trailing bytes", "{\"op\":\"client_start\",\"pin\":\"123456\"}x"},
        {"a number value", "{\"op\":\"client_start\",\"pin\":123456}"},
        {"a nested object", "{\"op\":\"client_start\",\"pin\":{\"v\":\"123456\"}}"},
        {"duplicate key", "{\"op\":\"client_start\",\"op\":\"client_start\",\"pin\":\"123456\"}"},
        {"invalid UTF-8", "{\"op\":\"client_start\",\"pin\":\"12345\xff\"}"},
        {"lone surrogate escape", "{\"op\":\"client_start\",\"pin\":\"\\ud800\"}"},
        {"raw control character", "{\"op\":\"client_start\",\"pin\":\"12\n3456\"}"},
        {"missing op", "{\"pin\":\"123456\"}"},
        {"unknown op", "{\"op\":\"server_start\",\"pin\":\"123456\"}"},
        {"missing pin", "{\"op\":\"client_start\"}"},
        {"five-digit pin", "{\"op\":\"register_start\",\"pin\":\"12345\"}"},
        {"pin with a letter", "{\"op\":\"register_start\",\"pin\":\"12345a\"}"},
        {"pin of full-width digits",
            "{\"op\":\"register_start\",\"pin\":\"\\uff11\\uff12\\uff13\\uff14\\uff15\\uff16\"}"},
        {"registration state of 31 bytes",
            "{\"op\":\"register_finish\",\"pin\":\"123456\",\"state\":\"" + reg_state.substr(2)
                + "\",\"message\":\"" + response + "\"}"},
        {"registration response in upper case",
            "{\"op\":\"register_finish\",\"pin\":\"123456\",\"state\":\"" + reg_state
                + "\",\"message\":\"" + upper(response) + "\"}"},
        {"registration response of 63 bytes",
            "{\"op\":\"register_finish\",\"pin\":\"123456\",\"state\":\"" + reg_state
                + "\",\"message\":\"" + response.substr(2) + "\"}"},
        {"registration response with the identity element",
            "{\"op\":\"register_finish\",\"pin\":\"123456\",\"state\":\"" + reg_state
                + "\",\"message\":\"" + identity_response + "\"}"},
        {"registration response with a non-canonical key",
            "{\"op\":\"register_finish\",\"pin\":\"123456\",\"state\":\"" + reg_state
                + "\",\"message\":\"" + bad_key_response + "\"}"},
        {"registration response whose evaluated element has bit 255 set",
            register_finish(with_top_bit(response, 0))},
        {"registration response whose server key has bit 255 set",
            register_finish(with_top_bit(response, 1))},
        {"login state of odd length", finish(login_state.substr(1), ke2, "\"ctx\"")},
        {"KE2 of 319 bytes", finish(login_state, ke2.substr(2), "\"ctx\"")},
        {"KE2 with a non-hex digit", finish(login_state, "g" + ke2.substr(1), "\"ctx\"")},
        {"missing context",
            "{\"op\":\"client_finish\",\"pin\":\"123456\",\"state\":\"" + login_state
                + "\",\"message\":\"" + ke2 + "\"}"},
        {"empty context", finish(login_state, ke2, "\"\"")},
        {"context of 1025 bytes", finish(login_state, ke2, "\"" + std::string(1025, 'c') + "\"")},
        {"KE2 the PIN does not open", finish(login_state, ke2, "\"ctx\"")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const Answer a = call(c.request);
        // A refusal is still a written answer, so its count is positive.
        ASSERT_GT(a.count, 0);
        EXPECT_EQ(a.text.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << a.text;
        const auto json = nlohmann::json::parse(a.text);
        EXPECT_EQ(json.at("ok"), false);
        EXPECT_FALSE(json.at("error").get<std::string>().empty()) << a.text;
        EXPECT_FALSE(json.contains("value"));
    }
}

TEST(VeskPinCall, BoundsRequestAndAnswerSizes)
{
    std::string buffer(16384, '\0');
    auto *out = reinterpret_cast<std::uint8_t *>(buffer.data());
    // Position 1 is right after the opening brace. A null request of length 0 is thus answered
    // with a refusal.
    EXPECT_EQ(vesk_pin_call(nullptr, 0, out, buffer.size()) > 0 && buffer.find("\"ok\":false") == 1,
        true);

    // 16385 bytes are refused before parsing; 16384 bytes of valid JSON are read.
    const std::string prefix = "{\"op\":\"client_start\",\"pin\":\"123456\",\"x\":\"";
    // The prefix is 41 bytes and the closing quote and brace are 2, so 16341 filler characters
    // reach 16384 exactly. The success also shows that the unknown member x is tolerated.
    std::string exact = prefix + std::string(16384 - prefix.size() - 2, 'p') + "\"}";
    ASSERT_EQ(exact.size(), 16384u);
    EXPECT_NE(call(exact).text.find("\"ok\":true"), std::string::npos);
    // A trailing space is legal JSON, so only the size can be the reason for this refusal.
    EXPECT_NE(call(exact + " ").text.find("\"ok\":false"), std::string::npos);

    // An answer that does not fit is replaced by a refusal; one that cannot even hold that is -1.
    const Answer small = call("{\"op\":\"client_start\",\"pin\":\"123456\"}", 100);
    // A successful client_start holds 512 hex digits and cannot fit in 100 bytes, but the short
    // refusal can.
    EXPECT_EQ(small.text.rfind("{\"ok\":false", 0), 0u) << small.text;
    EXPECT_EQ(call("{}", 10).count, -1);
    EXPECT_EQ(vesk_pin_call(reinterpret_cast<const std::uint8_t *>("{}"), 2, nullptr, 16384), -1);
}

TEST(VeskPinCall, ServesSeveralThreadsAtOnce)
{
    // Any valid response finishes a registration, so each thread runs the whole registration.
    const std::string response
        = test::to_hex(test::rfc9807_vectors().at("real-1").at("registration_response"));
    // Sized before the threads start and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<std::string> exports(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < exports.size(); ++i) {
        // i is copied because the loop goes on changing it. The other captures are references,
        // valid because the threads are joined before the locals go away.
        threads.emplace_back([&, i] {
            // Gives the PINs 100000 to 100003. Ten or more threads would make a seven-digit PIN
            // from i = 10 on.
            const Answer start
                = call("{\"op\":\"register_start\",\"pin\":\"10000" + std::to_string(i) + "\"}");
            const Answer finish = call("{\"op\":\"register_finish\",\"pin\":\"10000"
                + std::to_string(i) + "\",\"state\":\"" + field(start.text, "state")
                + "\",\"message\":\"" + response + "\"}");
            exports[i] = field(finish.text, "export");
        });
    }
    // The results may be read only after every thread has ended.
    for (auto &t : threads)
        t.join();
    for (std::size_t i = 0; i < exports.size(); ++i) {
        SCOPED_TRACE(i);
        // 128 digits are a 64-byte export key; a refused request would leave the text empty.
        EXPECT_EQ(exports[i].size(), 128u);
        // Compares each pair once: four threads give 0 + 1 + 2 + 3 = 6 comparisons.
        for (std::size_t k = 0; k < i; ++k)
            EXPECT_NE(exports[i], exports[k]);
    }
}

TEST(VeskPinCall, SharedLibraryExportsOnlyTheEntryPoint)
{
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here and
    // not in a later call.
    void *library = dlopen(PINAUTH_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // Must end the test on failure: with glibc a null handle means the default search, and dlsym
    // would look in the test program itself.
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "vesk_pin_call"), nullptr);
    // C++ interface symbols stay hidden (pinauth::to_string(ErrorCode), pinauth::login_start).
    EXPECT_EQ(dlsym(library, "_ZN7pinauth9to_stringENS_9ErrorCodeE"), nullptr);
    // The mangled name encodes the parameter types. If the signature of login_start changes, this
    // text must change with it, or the lookup finds nothing whatever the library exports.
    EXPECT_EQ(
        dlsym(library, "_ZN7pinauth11login_startESt4spanIKhLm18446744073709551615EERNS_3RngE"),
        nullptr);
    dlclose(library);
}

} // namespace
} // namespace pinauth
