#pragma once

#include "core/storage/key_value_store.h"

#include <QString>

namespace core {

// The system keychain (the Secret Service here): one entry per key, all under one service
// name. Each operation is one keychain call, nothing cached. A keychain that cannot be reached
// fails with KeychainFailure; there is deliberately no fallback to a plain file.
class SecureKeyValueStore final : public KeyValueStore
{
public:
    // Every version that must read the stored entries uses this name.
    static constexpr const char *kServiceName = "vesk";

    explicit SecureKeyValueStore(QString serviceName = QString::fromLatin1(kServiceName));

    // Each profile of the program keeps its own entries: the default profile under the fixed
    // name, another one under "vesk-<profile>" (profile names are [A-Za-z0-9_-]).
    static QString serviceNameFor(const QString &profile);
    // The name of the profile the host started App for ("profileName" on the application
    // object; the default profile when it is not set).
    static QString serviceNameOfThisProcess();

    const QString &serviceName() const { return m_serviceName; }

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<void> write(std::string key, std::string value) override;
    QCoro::Task<void> remove(std::string key) override;

private:
    QString m_serviceName;
};

} // namespace core
