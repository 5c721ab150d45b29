/*
 * Gathers licence entries on demand: addSource() only queues a source, and the next entries() call
 * runs it once and keeps its result. shippedLicences() reads a tab-separated index and the text
 * file each line names. Bad lines and unreadable texts are skipped, so one broken entry does not
 * cost the others.
 */
#include "core/config/licence_registry.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

namespace core {

namespace {

Q_LOGGING_CATEGORY(lcLicences, "app.licences")

constexpr qint64 kMaxIndexBytes = 256 * 1024;
constexpr qint64 kMaxTextBytes = 1024 * 1024;
constexpr int kMaxEntries = 500;

// Reads a whole file of at most `limit` bytes; empty when it is missing or larger.
QByteArray readBounded(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return {};
    // The limit is applied again in case the file grew after the size check.
    return file.read(limit);
}

} // namespace

LicenceRegistry &LicenceRegistry::instance()
{
    static LicenceRegistry registry;
    return registry;
}

void LicenceRegistry::addSource(Source source)
{
    m_pending.push_back(std::move(source));
}

const std::vector<LicenceEntry> &LicenceRegistry::entries()
{
    // The queue is emptied before the sources run, so a source that adds another does not change
    // the list being walked; the new one waits for the next call.
    auto pending = std::exchange(m_pending, {});
    for (const auto &source : pending) {
        auto more = source();
        m_entries.insert(m_entries.end(), std::make_move_iterator(more.begin()),
            std::make_move_iterator(more.end()));
    }
    return m_entries;
}

std::vector<LicenceEntry> shippedLicences(const QString &directory)
{
    const QDir dir(directory);
    const QByteArray index = readBounded(dir.filePath(QStringLiteral("index.tsv")), kMaxIndexBytes);
    if (index.isEmpty())
        qCWarning(lcLicences) << "no licence index in" << directory;
    std::vector<LicenceEntry> entries;
    for (const QByteArray &line : index.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        // The empty piece after a final line feed has one field and is dropped here, as is the
        // single empty line of a missing index.
        if (fields.size() != 3 || fields[0].isEmpty())
            continue;
        // Only a plain file name beside the index.
        const QString name = QString::fromUtf8(fields[2]);
        if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
            continue;
        const QByteArray text = readBounded(dir.filePath(name), kMaxTextBytes);
        if (text.isEmpty()) {
            qCWarning(lcLicences) << "licence text missing or too large:" << name;
            continue;
        }
        entries.push_back({{QString::fromUtf8(fields[0])}, QString::fromUtf8(text)});
        // Counts accepted entries, so skipped lines do not use up the limit.
        if (entries.size() == kMaxEntries)
            break;
    }
    return entries;
}

} // namespace core
