#pragma once

#include <QString>
#include <QStringList>

namespace core {

struct DiagnosticState
{
    QString installationId; // lower-case version-4 UUID
    QString release;
    QStringList sent; // codes delivered for `release`, in order
};

// The installation's diagnostics state in one JSON file, written atomically.
class FileDiagnosticStateStore
{
public:
    explicit FileDiagnosticStateStore(QString path);

    // "client_diagnostics_v1.json" in the application-data directory.
    static QString defaultPath();
    const QString &path() const { return m_path; }

    // The stored state for `release` (its sent codes only when they belong to it). A missing
    // file is created with a fresh state. Throws std::runtime_error when the file cannot be read
    // or written, and "Invalid diagnostic state" when it does not hold a valid installation id
    // (the file is left as it is).
    DiagnosticState load(const QString &release) const;
    // Writes a ".tmp" sibling, flushes it to disk and renames it over the file.
    void save(const DiagnosticState &state) const;

private:
    QString m_path;
};

} // namespace core
