// Shared pieces of the chat engine's tests: a vault key protector, a keychain in memory, and
// temporary vault files, also read past the vault.
#pragma once

#include "core/encoding/base64.h"
#include "core/storage/memory_key_value_store.h"
#include "features/chats/data/chat_vault.h"
#include "settle.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <qcoro/qcorotimer.h>
#include <sigproto/gcm_siv.h>
#include <sqlite3.h>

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

// One account's vault file in a folder of its own, opened as often as a test likes.
class VaultFileTest : public ::testing::Test
{
protected:
    explicit VaultFileTest(std::string account)
        : m_account(std::move(account))
    { }
    std::string path() const { return m_dir.filePath("vault.sqlite").toStdString(); }
    std::shared_ptr<ChatVault> open()
    {
        return openVault(path(), m_account, m_protector, m_keychain);
    }

    QTemporaryDir m_dir;
    std::shared_ptr<TestProtector> m_protector = std::make_shared<TestProtector>();
    std::shared_ptr<core::MemoryKeyValueStore> m_keychain
        = std::make_shared<core::MemoryKeyValueStore>();

private:
    std::string m_account;
};

// The keys of the file's rows that start with `prefix`, in order, as the file holds them.
inline std::vector<std::string> rawKeys(const std::string &path, const std::string &prefix)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT key FROM records WHERE substr(key, 1, ?) = ? ORDER BY key", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, static_cast<int>(prefix.size()));
    sqlite3_bind_text(st, 2, prefix.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Every row of the file as its sealed bytes: a row written again has a fresh nonce.
inline std::map<std::string, std::string> rawRows(const std::string &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, data FROM records", -1, &st, nullptr);
    std::map<std::string, std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] = std::string(
            static_cast<const char *>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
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
