#pragma once

// The program's licence registry: start-up registers where the texts come from, and the licence
// page reads them when it is first opened; start-up itself reads nothing.

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace core {

struct LicenceEntry
{
    // The packages the text applies to, as the page names them.
    QStringList packages;
    QString text;
    bool operator==(const LicenceEntry &) const = default;
};

class LicenceRegistry
{
public:
    using Source = std::function<std::vector<LicenceEntry>()>;

    static LicenceRegistry &instance();

    void addSource(Source source);
    // Every source's entries in the order the sources were added. The sources run on the first
    // call only: each text is read once for the life of the process.
    const std::vector<LicenceEntry> &entries();

private:
    std::vector<Source> m_pending;
    std::vector<LicenceEntry> m_entries;
};

// What this build ships, as the build wrote it into `directory` (assets/licenses beside the
// program): index.tsv with one line per entry (label, Debian packages, text file) and the texts.
// Lines that do not parse, and texts that are missing or over 1 MiB, are left out.
std::vector<LicenceEntry> shippedLicences(const QString &directory);

} // namespace core
