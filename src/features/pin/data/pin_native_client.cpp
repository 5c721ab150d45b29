/*
 * Turns PIN logins and registrations into JSON requests for a native library and its hex answers
 * into byte buffers. The start and finish methods check the PIN, build the request and await call,
 * which runs invoke on a new thread and resumes when that thread has finished. No exception leaves
 * the worker: invoke stores a message, and call throws it on the awaiting side. A refusal by the
 * library arrives as an empty optional, which each caller interprets for itself. An exchange is a
 * start followed by a finish with the same PinNativeStart, whose cancelled flag is tested before
 * and after the library call.
 */
#include "features/pin/data/pin_native_client.h"

#include "core/session/completion.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_native_failure.h"

#include <QCoreApplication>
#include <QThread>
#include <dlfcn.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <vector>

namespace pin {

namespace {

const char *const kUnavailable = "Протокольная библиотека PIN недоступна.";
const char *const kTooLarge = "Превышен размер обмена PIN.";
const char *const kLibraryError = "Ошибка библиотеки PIN.";
const char *const kBadAnswer = "Повреждён ответ библиотеки PIN.";
const char *const kBadData = "Повреждены данные библиотеки PIN.";
const char *const kCancelled = "Обмен PIN отменён.";

// A JSON request built in place in guarded memory: it carries the PIN, so no growing string may
// leave copies behind. Appends past the exchange's limit fail before the library is opened.
class RequestText
{
public:
    RequestText()
        : m_buffer(PinNativeClient::kCapacity)
    { }
    RequestText &raw(std::string_view text)
    {
        for (const char c : text)
            put(static_cast<std::uint8_t>(c));
        return *this;
    }
    RequestText &raw(std::span<const std::uint8_t> bytes)
    {
        for (const auto b : bytes)
            put(b);
        return *this;
    }
    // A JSON string of arbitrary text.
    RequestText &quoted(std::string_view text)
    {
        static constexpr char kHex[] = "0123456789abcdef";
        put('"');
        for (const char c : text) {
            // Unsigned, because a plain char may be negative from 0x80 up and would then pass as a
            // control character below 0x20.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                put('\\');
                put(u);
            } else if (u < 0x20) {
                raw("\\u00");
                put(kHex[u >> 4]);
                put(kHex[u & 0xf]);
            } else {
                put(u);
            }
        }
        put('"');
        return *this;
    }
    RequestText &hex(std::span<const std::uint8_t> bytes)
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        put('"');
        for (const auto b : bytes) {
            put(kDigits[b >> 4]);
            put(kDigits[b & 0xf]);
        }
        put('"');
        return *this;
    }
    core::SecretBytes take()
    {
        // Copies only the written bytes; the buffer is kCapacity long and its unused tail does not
        // belong to the JSON.
        core::SecretBytes out(std::span<const std::uint8_t>(m_buffer.data(), m_length));
        m_buffer.clear();
        m_length = 0;
        return out;
    }

private:
    void put(std::uint8_t b)
    {
        // Exactly 16384 characters still fit; the next one throws.
        if (m_length >= m_buffer.size())
            throw PinNativeFailure(kTooLarge);
        m_buffer.data()[m_length++] = b;
    }
    core::SecretBytes m_buffer;
    std::size_t m_length = 0;
};

// checkPin has to run first: the PIN is placed between the quotes without escaping, which is
// correct only for plain digits.
core::SecretBytes pinRequest(const char *operation, const core::SecretBytes &pin)
{
    RequestText text;
    text.raw("{\"op\":").quoted(operation).raw(",\"pin\":\"").raw(pin.view()).raw("\"");
    return text.raw("}").take();
}

void checkPin(const core::SecretBytes &pin)
{
    const std::string_view text(reinterpret_cast<const char *>(pin.data()), pin.size());
    if (!validPin(text))
        throw PinNativeFailure("Введите шесть цифр PIN.");
}

// The outcome of one worker run, copied back to the loop.
struct Invocation
{
    // Three outcomes: a value for "ok": true, a failure message, or neither when the library
    // answered "ok": false.
    std::optional<PinNativeClient::Value> value;
    std::optional<std::string> failure;
};

void wipeJson(nlohmann::json &json)
{
    if (json.is_string()) {
        // Taken by reference so that the string inside the document is overwritten, not a copy of
        // it.
        auto &text = json.get_ref<std::string &>();
        sodium_memzero(text.data(), text.size());
    } else if (json.is_structured()) {
        for (auto &item : json)
            wipeJson(item);
    }
}

// The handle goes out through a parameter so that invoke can close the library even when the
// symbol is missing and this throws. RTLD_NOW makes unresolved symbols fail here instead of during
// the call.
PinNativeClient::Entry openEntry(const std::string &path, void **handle)
{
    *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!*handle)
        throw std::runtime_error("library not loadable");
    void *symbol = dlsym(*handle, "vesk_pin_call");
    if (!symbol)
        throw std::runtime_error("entry missing");
    return reinterpret_cast<PinNativeClient::Entry>(symbol);
}

// One complete library call; runs on its own worker.
Invocation invoke(
    const std::string &path, PinNativeClient::Entry given, const core::SecretBytes &request)
{
    Invocation result;
    void *handle = nullptr;
    // Declared outside the try block so that both buffers can be wiped after a failure as well.
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    try {
        if (request.empty() || request.size() > PinNativeClient::kCapacity)
            throw PinNativeFailure(kTooLarge);
        // With an entry given directly, handle stays null and nothing is closed at the end.
        const auto entry = given ? given : openEntry(path, &handle);
        in.assign(request.data(), request.data() + request.size());
        out.assign(PinNativeClient::kCapacity, 0);
        const auto count = entry(in.data(), in.size(), out.data(), out.size());
        // The count is the length of the answer and becomes the end of the parsed range, so zero,
        // negative and oversized values are refused first.
        if (count < 1 || count > static_cast<std::intptr_t>(PinNativeClient::kCapacity))
            throw PinNativeFailure(kLibraryError);
        auto answer = nlohmann::json::parse(out.begin(), out.begin() + count);
        // Wipes the parsed strings however the block is left, by a throw too. It must be declared
        // after answer, so that it is destroyed before it.
        struct Wipe
        {
            nlohmann::json &json;
            ~Wipe() { wipeJson(json); }
        } wipe {answer};
        if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())
            throw PinNativeFailure(kBadAnswer);
        if (answer["ok"].get<bool>()) {
            if (!answer.contains("value") || !answer["value"].is_object())
                throw PinNativeFailure(kBadAnswer);
            PinNativeClient::Value value;
            for (auto &[key, item] : answer["value"].items()) {
                // Values that are not strings are dropped; if one was needed, bytes later reports
                // the missing key.
                if (item.is_string())
                    value.emplace(key, core::SecretBytes::fromText(item.get_ref<std::string &>()));
            }
            result.value = std::move(value);
        }
    } catch (const PinNativeFailure &failure) {
        result.failure = failure.message();
    } catch (...) {
        // Covers a library that does not load, a missing symbol and an answer that is not JSON. An
        // exception escaping the thread would end the program.
        result.failure = kUnavailable;
    }
    sodium_memzero(in.data(), in.size());
    sodium_memzero(out.data(), out.size());
    if (handle)
        dlclose(handle);
    return result;
}

} // namespace

PinNativeClient::PinNativeClient(std::string libraryPath)
    : m_path(std::move(libraryPath))
{ }

PinNativeClient::PinNativeClient(Entry entry)
    : m_entry(entry)
{ }

std::string PinNativeClient::platformLibrary()
{
    return (QCoreApplication::applicationDirPath() + QStringLiteral("/libvesk_pin_auth.so"))
        .toStdString();
}

bool PinNativeClient::valid(std::string_view pin)
{
    return validPin(pin);
}

QCoro::Task<std::optional<PinNativeClient::Value>> PinNativeClient::call(
    core::SecretBytes request) const
{
    // Shared between coroutine and worker, so both objects stay alive if the coroutine is
    // destroyed while the library is still running. The path and entry are copied into the worker
    // for the same reason.
    auto shared = std::make_shared<core::SecretBytes>(std::move(request));
    auto outcome = std::make_shared<Invocation>();
    // Each call gets a worker of its own; the request is handed over and the answer copied back.
    QThread *worker = QThread::create([path = m_path, entry = m_entry, shared, outcome] {
        *outcome = invoke(path, entry, *shared);
        shared->clear();
    });
    // Connected before the start, so that a worker ending at once cannot be missed.
    auto done = std::make_shared<core::session::Completion>();
    // The application object as context brings the handler to its thread, so the waiting coroutine
    // is resumed there and not on the worker.
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), [worker, done] {
        worker->deleteLater();
        done->fire();
    });
    worker->start();
    co_await *done;
    if (outcome->failure)
        throw PinNativeFailure(*outcome->failure);
    co_return std::move(outcome->value);
}

core::SecretBytes PinNativeClient::bytes(
    const Value &value, const std::string &key, std::optional<std::size_t> exact)
{
    const auto found = value.find(key);
    if (found == value.end())
        throw PinNativeFailure(kBadData);
    const auto &text = found->second;
    // Two digits per byte: an exact length of 96 demands 192 characters, and the general limit of
    // 4096 characters allows 2048 bytes.
    if (text.size() < 1 || text.size() > 4096 || text.size() % 2 != 0
        || (exact && text.size() != *exact * 2))
        throw PinNativeFailure(kBadData);
    core::SecretBytes out(text.size() / 2);
    const auto digit = [](std::uint8_t c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        // Only lower-case digits count; "2F" is refused.
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit(text.data()[2 * i]);
        const int low = digit(text.data()[2 * i + 1]);
        if (high < 0 || low < 0)
            throw PinNativeFailure(kBadData); // `out` wipes what was decoded
        // "2f" gives high 2 and low 15, so 2 * 16 + 15 = 47.
        out.data()[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

QCoro::Task<std::shared_ptr<PinNativeStart>> PinNativeClient::start(
    const char *operation, core::SecretBytes pin, std::size_t messageSize) const
{
    checkPin(pin);
    auto request = pinRequest(operation, pin);
    auto value = co_await call(std::move(request));
    if (!value)
        throw PinNativeFailure("Не удалось начать обмен PIN.");
    auto started = std::make_shared<PinNativeStart>();
    // The state has no fixed length here; it is kept as received and sent back by the finish call.
    started->state = bytes(*value, "state");
    started->message = bytes(*value, "message", messageSize); // the state wipes itself on failure
    co_return started;
}

QCoro::Task<std::shared_ptr<PinNativeStart>> PinNativeClient::startLogin(
    core::SecretBytes pin) const
{
    return start("client_start", std::move(pin), 96);
}

QCoro::Task<std::shared_ptr<PinNativeStart>> PinNativeClient::startRegistration(
    core::SecretBytes pin) const
{
    return start("register_start", std::move(pin), 32);
}

QCoro::Task<std::optional<PinNativeLogin>> PinNativeClient::finishLogin(core::SecretBytes pin,
    std::shared_ptr<PinNativeStart> start, core::SecretBytes response, std::string context) const
{
    checkPin(pin);
    // dispose empties the state, so going on after a cancellation would send an empty one.
    if (!start || start->cancelled)
        throw PinNativeFailure(kCancelled);
    if (response.size() != 320)
        throw PinNativeFailure("Повреждён протокольный ответ PIN.");
    // The bound keeps the request within capacity: 1024 characters escaped to six each are 6144, a
    // state of 2048 bytes takes 4096 digits and the response 640, 10880 in all plus the field
    // names.
    if (context.empty() || context.size() > 1024)
        throw PinNativeFailure("Повреждён контекст обмена PIN.");
    RequestText text;
    text.raw("{\"op\":\"client_finish\",\"pin\":\"").raw(pin.view()).raw("\",\"state\":");
    text.hex(start->state.view()).raw(",\"message\":").hex(response.view());
    text.raw(",\"context\":").quoted(context).raw("}");
    auto request = text.take();
    auto value = co_await call(std::move(request));
    if (!value) {
        // The exchange may have been disposed of during the await. That must not be reported as
        // none, which callers read as a wrong PIN.
        if (start->cancelled)
            throw PinNativeFailure(kCancelled);
        co_return std::nullopt;
    }
    PinNativeLogin login;
    login.message = bytes(*value, "message", 64);
    login.exportKey = bytes(*value, "export", 64);
    if (start->cancelled)
        throw PinNativeFailure(kCancelled); // `login` wipes itself
    co_return login;
}

QCoro::Task<PinNativeRegistration> PinNativeClient::finishRegistration(
    core::SecretBytes pin, std::shared_ptr<PinNativeStart> start, core::SecretBytes response) const
{
    checkPin(pin);
    if (!start || start->cancelled)
        throw PinNativeFailure(kCancelled);
    if (response.size() != 64)
        throw PinNativeFailure("Повреждён протокольный ответ PIN.");
    RequestText text;
    text.raw("{\"op\":\"register_finish\",\"pin\":\"").raw(pin.view()).raw("\",\"state\":");
    text.hex(start->state.view()).raw(",\"message\":").hex(response.view()).raw("}");
    auto request = text.take();
    auto value = co_await call(std::move(request));
    // Unlike in finishLogin, a refusal is an error here, as there is no wrong PIN to report.
    if (!value)
        throw PinNativeFailure("Регистрация PIN отклонена.");
    PinNativeRegistration registration;
    registration.message = bytes(*value, "message", 192);
    registration.exportKey = bytes(*value, "export", 64);
    // Tested again after the await, so that a registration cancelled meanwhile yields no export
    // key.
    if (start->cancelled)
        throw PinNativeFailure(kCancelled);
    co_return registration;
}

} // namespace pin
