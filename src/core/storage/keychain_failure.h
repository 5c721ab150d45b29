#pragma once

#include "core/failure/failure.h"

#include <string>

namespace core {

// Statuses SecureKeyValueStore reports that callers tell apart (the keychain library's own
// error numbers; the store checks that they still match).
namespace keychain_status {
inline constexpr int kAccessDeniedByUser = 3; // the user dismissed the unlock prompt
inline constexpr int kAccessDenied = 4; // the keyring is locked
inline constexpr int kNoService = 5; // no Secret Service in this session at all
} // namespace keychain_status

// The system keychain did not do what was asked. `status` is the keychain's own status code,
// which the keychain probe and the storage-failure diagnostics classify; `cause` is its
// technical text, for logs only.
class KeychainFailure : public Failure
{
public:
    KeychainFailure(int status, std::string cause)
        : Failure("Не удалось обратиться к защищённому хранилищу.", "keychain")
        , m_status(status)
        , m_cause(std::move(cause))
    { }

    int status() const { return m_status; }
    const std::string &cause() const { return m_cause; }
    const char *what() const noexcept override { return m_cause.c_str(); }

private:
    int m_status;
    std::string m_cause;
};

} // namespace core
