#include "core/storage/secure_key_value_store.h"

#include "core/storage/keychain_failure.h"
#include "core/storage/storage_logging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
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

static_assert(keychain_status::kAccessDeniedByUser == QKeychain::AccessDeniedByUser);
static_assert(keychain_status::kAccessDenied == QKeychain::AccessDenied);
static_assert(keychain_status::kNoService == QKeychain::NoBackendAvailable);

// The keychain library answers "other error" both when the session has no message bus or no
// Secret Service on it and when a running service fails; the first two mean the user must start
// a service, so they get their own status. Asked only after a failure.
bool secretServiceReachable()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(name).value())
        return true;
    const QDBusReply<QStringList> activatable
        = bus.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(name);
}

KeychainFailure failureOf(const QKeychain::Job &job, const char *operation)
{
    int status = static_cast<int>(job.error());
    if (job.error() == QKeychain::OtherError && !secretServiceReachable())
        status = keychain_status::kNoService;
    qCWarning(lcStorage) << operation << "failed with keychain status" << status;
    return KeychainFailure(status, std::string(operation) + ": " + job.errorString().toStdString());
}

} // namespace

QString SecureKeyValueStore::serviceNameFor(const QString &profile)
{
    if (profile.isEmpty() || profile == QLatin1String("default"))
        return QString::fromLatin1(kServiceName);
    return QString::fromLatin1(kServiceName) + u'-' + profile;
}

QString SecureKeyValueStore::serviceNameOfThisProcess()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return serviceNameFor(
        application ? application->property("profileName").toString() : QString());
}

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
