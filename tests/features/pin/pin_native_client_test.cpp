// The native PIN client: requests, answer checks and wiping, against stand-in entry points, and
// one round trip through the real library.
#include "core/state/container.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/domain/pin_native_failure.h"
#include "settle.h"

#include <QCoreApplication>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace pin::test {

namespace {

// What the stand-in entry answers: its text (copied into the response) or a count of its own.
struct Script
{
    // The bytes copied into the response buffer. They need not be valid JSON or UTF-8, so a test
    // can feed the client a broken answer.
    std::string answer;
    // When set, this is returned instead of the number of bytes copied, so a test can report a
    // length that disagrees with the buffer, such as 0 or -1 beside a good answer.
    std::optional<std::intptr_t> count;
    std::string lastRequest;
    int calls = 0;
    // Atomic because the test lowers it while a call already under way may be polling it from
    // another thread.
    std::atomic<bool> hold {false};
};
// Global because the client is given a plain function pointer, which has no room for a context
// argument. SetUp clears it, since it outlives each fixture.
Script script;

std::intptr_t scriptedEntry(
    const std::uint8_t *request, std::size_t length, std::uint8_t *response, std::size_t capacity)
{
    ++script.calls;
    script.lastRequest.assign(reinterpret_cast<const char *>(request), length);
    // Keeps the call in flight while a test acts. The wait is bounded at 500 rounds of 5 ms, about
    // 2.5 seconds, so a test that never lowers the flag still ends.
    for (int i = 0; script.hold && i < 500; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Copies no more than the caller's buffer holds, even when the scripted answer is longer.
    const auto n = std::min(script.answer.size(), capacity);
    std::memcpy(response, script.answer.data(), n);
    return script.count.value_or(static_cast<std::intptr_t>(n));
}

// Two digits stand for one byte, so hex(96) is 192 characters. The digit can be changed to 'A' to
// produce upper-case text.
std::string hex(std::size_t bytes, char digit = 'a')
{
    return std::string(bytes * 2, digit);
}

std::string failureOf(const testing_support::Outcome<std::shared_ptr<PinNativeStart>> &outcome)
{
    // A failure of some other type gives "other", so a case expecting a PIN message cannot pass on
    // an unrelated error.
    const auto failure = outcome.failure<PinNativeFailure>();
    return failure ? failure->message() : (outcome.succeeded() ? "ok" : "other");
}

template <class T> std::string messageOf(const testing_support::Outcome<T> &outcome)
{
    const auto failure = outcome.template failure<PinNativeFailure>();
    return failure ? failure->message() : (outcome.succeeded() ? "ok" : "other");
}

class PinNativeClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        script.answer.clear();
        script.count.reset();
        script.calls = 0;
        script.hold = false;
    }
    PinNativeClient client {&scriptedEntry};
};

// Builds a start without calling the entry, so call counts and the last request belong to the
// finish step alone. Its sizes, 96 and 160 bytes, match the good answer in the strict reading
// test.
std::shared_ptr<PinNativeStart> aStart()
{
    auto start = std::make_shared<PinNativeStart>();
    start->message = core::SecretBytes(96);
    start->state = core::SecretBytes::random(160);
    return start;
}

} // namespace

TEST_F(PinNativeClientTest, ChecksThePinBeforeAnythingIsCalled)
{
    // The full-width case has six digits to the eye but takes 18 bytes in UTF-8, so neither a
    // count of characters nor a Unicode digit test would be enough to reject it.
    const struct
    {
        const char *why;
        std::string pin;
        bool valid;
    } cases[] = {
        {"six zeros", "000000", true},
        {"five digits", "12345", false},
        {"seven digits", "1234567", false},
        {"a letter", "12345a", false},
        {"a space", "12345 ", false},
        {"full-width digits",
            "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(PinNativeClient::valid(c.pin), c.valid);
        if (!c.valid) {
            const auto outcome = settle(client.startLogin(core::SecretBytes::fromText(c.pin)));
            EXPECT_EQ(failureOf(outcome), "Введите шесть цифр PIN.");
        }
    }
    // Valid PINs are only passed to valid() here, so a single call would mean that a bad PIN had
    // reached the entry.
    EXPECT_EQ(script.calls, 0);
}

TEST_F(PinNativeClientTest, ReadsTheLibraryAnswerStrictly)
{
    // This text is 557 bytes long, so the full-buffer case below pads it with 15827 spaces, which
    // JSON allows after the value.
    const std::string good = "{\"ok\":true,\"value\":{\"state\":\"" + hex(160) + "\",\"message\":\""
        + hex(96) + "\"}}";
    // The expected texts tell the stages apart: an impossible byte count, text that cannot be
    // parsed, JSON of the wrong shape, a refusal, and damaged fields. The count cases reuse the
    // good answer, so only the returned number can make them fail.
    const struct
    {
        const char *why;
        std::string answer;
        std::optional<std::intptr_t> count;
        std::string expected;
    } cases[] = {
        {"a good answer", good, {}, "ok"},
        {"a full buffer of 16384 bytes", good + std::string(16384 - good.size(), ' '), 16384, "ok"},
        {"count 0", good, 0, "Ошибка библиотеки PIN."},
        {"a negative count", good, -1, "Ошибка библиотеки PIN."},
        {"count 16385", good, 16385, "Ошибка библиотеки PIN."},
        {"not JSON", "{\"ok\":tru", {}, "Протокольная библиотека PIN недоступна."},
        {"not UTF-8", "{\"ok\":false,\"e\":\"\xff\"}", {},
            "Протокольная библиотека PIN недоступна."},
        {"ok not a boolean", "{\"ok\":1}", {}, "Повреждён ответ библиотеки PIN."},
        {"no value", "{\"ok\":true}", {}, "Повреждён ответ библиотеки PIN."},
        {"value not an object", "{\"ok\":true,\"value\":[]}", {},
            "Повреждён ответ библиотеки PIN."},
        {"refused", "{\"ok\":false,\"error\":\"x\"}", {}, "Не удалось начать обмен PIN."},
        {"upper-case hex",
            "{\"ok\":true,\"value\":{\"state\":\"" + hex(160, 'A') + "\",\"message\":\"" + hex(96)
                + "\"}}",
            {}, "Повреждены данные библиотеки PIN."},
        {"message of 95 bytes",
            "{\"ok\":true,\"value\":{\"state\":\"" + hex(160) + "\",\"message\":\"" + hex(95)
                + "\"}}",
            {}, "Повреждены данные библиотеки PIN."},
        {"odd hex", "{\"ok\":true,\"value\":{\"state\":\"abc\",\"message\":\"" + hex(96) + "\"}}",
            {}, "Повреждены данные библиотеки PIN."},
        {"state too long",
            "{\"ok\":true,\"value\":{\"state\":\"" + hex(2049) + "\",\"message\":\"" + hex(96)
                + "\"}}",
            {}, "Повреждены данные библиотеки PIN."},
        {"message not text",
            "{\"ok\":true,\"value\":{\"state\":\"" + hex(16) + "\",\"message\":7}}", {},
            "Повреждены данные библиотеки PIN."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        script.answer = c.answer;
        script.count = c.count;
        const auto outcome = settle(client.startLogin(core::SecretBytes::fromText("123456")));
        EXPECT_EQ(failureOf(outcome), c.expected);
        if (outcome.succeeded()) {
            EXPECT_EQ((*outcome.value)->message.size(), 96u);
        }
    }
    // Every case sends the same PIN, so the request left by the last one can be compared whole,
    // including the order of its fields.
    EXPECT_EQ(script.lastRequest, "{\"op\":\"client_start\",\"pin\":\"123456\"}");
}

TEST_F(PinNativeClientTest, RefusesARequestPastTheLimitBeforeTheLibrary)
{
    script.answer = "{\"ok\":false}";
    // The 12 characters of the JSON object replace 12 spaces, so the length stays at exactly 16384
    // and one more space makes 16385.
    std::string exact(16384, ' ');
    exact.replace(0, 12, "{\"ok\":false}");
    EXPECT_TRUE(settle(client.call(core::SecretBytes::fromText(exact))).succeeded());
    EXPECT_EQ(script.calls, 1);
    const auto tooLong = settle(client.call(core::SecretBytes::fromText(exact + " ")));
    EXPECT_EQ(messageOf(tooLong), "Превышен размер обмена PIN.");
    // An empty request is refused with the same text as an oversized one. The call count stays at
    // 1 from the accepted request, which shows that neither reached the entry.
    EXPECT_EQ(messageOf(settle(client.call(core::SecretBytes()))), "Превышен размер обмена PIN.");
    EXPECT_EQ(script.calls, 1);
}

TEST_F(PinNativeClientTest, FinishLoginChecksItsInputsAndTreatsARefusalAsNoLogin)
{
    const auto pin = [] { return core::SecretBytes::fromText("123456"); };
    script.answer = "{\"ok\":false}";
    const auto none = settle(client.finishLogin(pin(), aStart(), core::SecretBytes(320), "ctx"));
    ASSERT_TRUE(none.succeeded());
    // A refusal here is a success holding an empty value, whereas startLogin turns the same kind
    // of answer into a failure. Callers must therefore check the value as well as the outcome.
    EXPECT_FALSE(*none.value);
    EXPECT_NE(script.lastRequest.find("\"context\":\"ctx\""), std::string::npos);

    // The entry still answers with a refusal, so "ok" here means that the inputs were accepted,
    // not that a login was made.
    const struct
    {
        const char *why;
        std::size_t response;
        std::string context;
        std::string expected;
    } cases[] = {
        {"context of 1024 bytes", 320, std::string(1024, 'c'), "ok"},
        {"context of 1025 bytes", 320, std::string(1025, 'c'), "Повреждён контекст обмена PIN."},
        {"empty context", 320, "", "Повреждён контекст обмена PIN."},
        {"response of 319 bytes", 319, "ctx", "Повреждён протокольный ответ PIN."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(messageOf(settle(client.finishLogin(
                      pin(), aStart(), core::SecretBytes(c.response), c.context))),
            c.expected);
    }
    // A context with quotes and control characters travels as one well-formed JSON text.
    settle(client.finishLogin(pin(), aStart(), core::SecretBytes(320), "a\"b\\c\n"));
    EXPECT_NE(script.lastRequest.find("\"context\":\"a\\\"b\\\\c\\u000a\"}"), std::string::npos);
}

TEST_F(PinNativeClientTest, AStartDisposedDuringTheCallEndsInCancellation)
{
    // The entry answers positively, so the cancellation expected below cannot be mistaken for a
    // refusal.
    script.answer = "{\"ok\":true,\"value\":{\"message\":\"" + hex(64) + "\",\"export\":\""
        + hex(64) + "\"}}";
    script.hold = true;
    const auto start = aStart();
    auto finishing = client.finishLogin(
        core::SecretBytes::fromText("123456"), start, core::SecretBytes(320), "ctx");
    // Dispose comes before the hold is lowered. In the other order the call could finish first and
    // the test would depend on timing.
    start->dispose();
    script.hold = false;
    EXPECT_EQ(messageOf(settle(std::move(finishing))), "Обмен PIN отменён.");
    // A start stays unusable once disposed: a fresh call with it is cancelled too, though nothing
    // is held any more.
    EXPECT_EQ(messageOf(settle(client.finishLogin(
                  core::SecretBytes::fromText("123456"), start, core::SecretBytes(320), "ctx"))),
        "Обмен PIN отменён.");
}

TEST_F(PinNativeClientTest, AMissingLibraryIsUnavailable)
{
    // The application's client looks beside the program, where no library is in a test.
    core::state::Container container;
    const auto path = container.read(pinNativeClientProvider)->libraryPath();
    EXPECT_EQ(path,
        (QCoreApplication::applicationDirPath() + QStringLiteral("/libvesk_pin_auth.so"))
            .toStdString());

    // Constructing the client with a bad path is not where the error shows. It arrives as an
    // ordinary failure from the first operation.
    const PinNativeClient missing("/nonexistent/libvesk_pin_auth.so");
    EXPECT_EQ(failureOf(settle(missing.startLogin(core::SecretBytes::fromText("123456")))),
        "Протокольная библиотека PIN недоступна.");
}

TEST_F(PinNativeClientTest, TheRealLibraryStartsALoginAndARegistration)
{
    const PinNativeClient real(VESK_PIN_LIBRARY);
    const auto login = settle(real.startLogin(core::SecretBytes::fromText("731904")));
    // Stops the test here on failure, because the next line dereferences the value. The message
    // names the PIN failure.
    ASSERT_TRUE(login.succeeded()) << failureOf(login);
    EXPECT_EQ((*login.value)->message.size(), 96u);
    const auto registration = settle(real.startRegistration(core::SecretBytes::fromText("731904")));
    ASSERT_TRUE(registration.succeeded());
    EXPECT_EQ((*registration.value)->message.size(), 32u);
    // Uses the start just made by the real library, so the 63-byte response is the input at fault.
    const auto refused = settle(real.finishRegistration(
        core::SecretBytes::fromText("731904"), *registration.value, core::SecretBytes(63)));
    EXPECT_EQ(messageOf(refused), "Повреждён протокольный ответ PIN.");
}

} // namespace pin::test
