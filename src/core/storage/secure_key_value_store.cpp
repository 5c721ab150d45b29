#include "core/storage/secure_key_value_store.h"

#include "core/storage/keychain_failure.h"
#include "core/storage/storage_logging.h"

#include <QScopedPointer>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace core {

namespace {

// Values are stored as bytes, so that any byte sequence a caller writes reads back unchanged.
// Jobs are freed by us (later), not by the keychain, so that they can be read after the await.
template <typename Job> using JobPtr = std::unique_ptr<Job, QScopedPointerDeleteLater>;

template <typename Job> void configure(Job *job, const QString &key)
{
    job->setAutoDelete(false);
    job->setKey(key);
    job->setInsecureFallback(false);
}

QCoro::Task<void> finish(QKeychain::Job *job)
{
    co_await qCoro(job, &QKeychain::Job::finished);
}

KeychainFailure failureOf(const QKeychain::Job &job, const char *operation)
{
    qCWarning(lcStorage) << operation << "failed with keychain status" << job.error();
    return KeychainFailure(static_cast<int>(job.error()),
        std::string(operation) + ": " + job.errorString().toStdString());
}

} // namespace

SecureKeyValueStore::SecureKeyValueStore(QString serviceName)
    : m_serviceName(std::move(serviceName))
{ }

QCoro::Task<std::optional<std::string>> SecureKeyValueStore::read(std::string key)
{
    const JobPtr<QKeychain::ReadPasswordJob> owner(new QKeychain::ReadPasswordJob(m_serviceName));
    auto *job = owner.get();
    configure(job, QString::fromStdString(key));
    auto finished = finish(job);
    job->start();
    co_await std::move(finished);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw failureOf(*job, "read");
    const QByteArray bytes = job->binaryData();
    co_return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QCoro::Task<void> SecureKeyValueStore::write(std::string key, std::string value)
{
    const JobPtr<QKeychain::WritePasswordJob> owner(new QKeychain::WritePasswordJob(m_serviceName));
    auto *job = owner.get();
    configure(job, QString::fromStdString(key));
    job->setBinaryData(QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    auto finished = finish(job);
    job->start();
    co_await std::move(finished);
    if (job->error() != QKeychain::NoError)
        throw failureOf(*job, "write");
}

QCoro::Task<void> SecureKeyValueStore::remove(std::string key)
{
    const JobPtr<QKeychain::DeletePasswordJob> owner(
        new QKeychain::DeletePasswordJob(m_serviceName));
    auto *job = owner.get();
    configure(job, QString::fromStdString(key));
    auto finished = finish(job);
    job->start();
    co_await std::move(finished);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw failureOf(*job, "delete");
}

} // namespace core
