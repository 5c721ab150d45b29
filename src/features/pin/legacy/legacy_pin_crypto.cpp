/*
 * Turns a checked PIN and salt into a key while the calling coroutine waits. derive copies both
 * inputs into a shared work block and zeroes its own copies; deriveOnWorker lets a new thread fill
 * the key and picks the result up when that thread has finished. The block has no lock: the worker
 * uses it first, the coroutine only after the wait.
 */
#include "features/pin/legacy/legacy_pin_crypto.h"

#include "core/session/completion.h"
#include "features/pin/domain/pin_failure.h"

#include <QCoreApplication>
#include <QThread>
#include <array>
#include <sodium.h>

namespace pin {

namespace {

struct Derivation
{
    core::SecretBytes password;
    std::array<std::uint8_t, PinCrypto::kSaltSize> salt {};
    core::SecretBytes key {PinCrypto::kKeySize};
    bool ok = false;
};

QCoro::Task<core::SecretBytes> deriveOnWorker(std::shared_ptr<Derivation> work)
{
    // The lambda holds its own reference to the block, so the buffers stay valid even if the
    // waiting coroutine is destroyed.
    QThread *worker = QThread::create([work] {
        work->ok = sodium_init() >= 0
            && crypto_pwhash(work->key.data(), work->key.size(),
                   reinterpret_cast<const char *>(work->password.data()), work->password.size(),
                   work->salt.data(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                   crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13)
                == 0;
        work->password.clear();
    });
    auto done = std::make_shared<core::session::Completion>();
    // The application object as context queues this handler to its thread, so the coroutine does
    // not resume on the worker.
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), [worker, done] {
        worker->deleteLater();
        done->fire();
    });
    worker->start();
    co_await *done;
    sodium_memzero(work->salt.data(), work->salt.size());
    if (!work->ok) {
        work->key.clear();
        throw PinFailure("Не удалось вычислить ключ PIN.");
    }
    co_return std::move(work->key);
}

} // namespace

bool PinCrypto::valid(std::string_view pin)
{
    if (pin.size() != 4)
        return false;
    for (const char c : pin) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

QCoro::Task<core::SecretBytes> PinCrypto::derive(std::string pin, std::vector<std::uint8_t> salt)
{
    auto work = std::make_shared<Derivation>();
    const bool usable = valid(pin) && salt.size() == kSaltSize;
    if (usable) {
        work->password = core::SecretBytes::fromText(pin);
        std::copy(salt.begin(), salt.end(), work->salt.begin());
    }
    // Usability is decided above, so refused inputs are zeroed too.
    sodium_memzero(pin.data(), pin.size());
    sodium_memzero(salt.data(), salt.size());
    if (!usable)
        throw PinFailure("PIN должен состоять из четырёх цифр.", "format");
    auto key = co_await deriveOnWorker(std::move(work));
    co_return key;
}

} // namespace pin
