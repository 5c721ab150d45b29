// Shared pieces of the chat engine's tests: a vault key protector, a keychain in memory, and
// temporary vault files.
#pragma once

#include "core/encoding/base64.h"
#include "core/storage/memory_key_value_store.h"
#include "features/chats/data/chat_vault.h"
#include "settle.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>
#include <sigproto/gcm_siv.h>

namespace chats::test {

// Seals under a fixed key, as the history key would under its own.
class TestProtector final : public VaultKeyProtector
{
public:
    std::string seal(std::span<const std::uint8_t> key) override
    {
        ++seals;
        const auto nonce = core::SecretBytes::random(12);
        auto out = m_cipher.encrypt(key, nonce.view(), {});
        std::vector<std::uint8_t> all(nonce.view().begin(), nonce.view().end());
        all.insert(all.end(), out.begin(), out.end());
        return core::base64::encode(all);
    }
    core::SecretBytes open(std::string_view sealed) override
    {
        const auto all = core::base64::decode(sealed);
        if (!all || all->size() < 12)
            throw std::runtime_error("sealed key malformed");
        const std::span<const std::uint8_t> view(*all);
        const auto plain = m_cipher.decrypt(view.subspan(12), view.first(12), {});
        return core::SecretBytes(plain.view());
    }
    int seals = 0;

private:
    static std::vector<std::uint8_t> fixedKey() { return std::vector<std::uint8_t>(32, 7); }
    sigproto::Aes256GcmSiv m_cipher {fixedKey()};
};

inline std::shared_ptr<ChatVault> openVault(const std::string &path, const std::string &account,
    std::shared_ptr<VaultKeyProtector> protector, std::shared_ptr<core::KeyValueStore> keychain)
{
    auto outcome = settle(ChatVault::open(path, account, protector, keychain));
    if (!outcome.succeeded()) {
        ADD_FAILURE() << "vault did not open";
        return nullptr;
    }
    return *outcome.value;
}

template <class Body> void run(ChatVault &vault, Body body)
{
    const auto outcome = settle(vault.update(body));
    ASSERT_TRUE(outcome.succeeded());
}

inline std::string failureText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::Failure &e) {
        return e.message();
    } catch (const std::exception &e) {
        return std::string("other: ") + e.what();
    }
}

} // namespace chats::test
