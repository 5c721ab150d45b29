/*
 * Keeps the installation id, the release and the codes already delivered in one JSON file. Loading
 * creates that file when it is missing, and otherwise checks the id strictly while being lenient
 * about the rest. Saving replaces the whole file, so a caller that changes a loaded state must
 * pass the complete state back. No lock is taken here, and the temporary file has a fixed name, so
 * saves to one path must not overlap.
 */
#include "core/diagnostics/diagnostic_state_store.h"

#include "core/id/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDiagnosticState, "app.diagnostics")

namespace core {

namespace {

constexpr qint64 kMaxStateBytes = 1 << 20;

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant);
// upper-case digits fail. The line-feed test is needed because "$" also matches just before a
// final line feed.
bool validInstallationId(const std::string &id)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const QString text = QString::fromStdString(id);
    return !text.endsWith(u'\n') && pattern.match(text).hasMatch();
}

DiagnosticState freshState(const QString &release)
{
    return {QString::fromStdString(Uuid::generate().toString()), release, {}};
}

} // namespace

FileDiagnosticStateStore::FileDiagnosticStateStore(QString path)
    : m_path(std::move(path))
{ }

QString FileDiagnosticStateStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/client_diagnostics_v1.json");
}

DiagnosticState FileDiagnosticStateStore::load(const QString &release) const
{
    QFile file(m_path);
    if (!file.exists()) {
        // Saved before it is returned: if the write throws, the caller never gets an id that the
        // next start would not find again.
        auto state = freshState(release);
        save(state);
        return state;
    }
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("diagnostic state unreadable");
    // Reads one byte past the limit so that an oversized file shows: 1,048,576 bytes pass, while a
    // longer file yields 1,048,577 and is rejected below.
    const QByteArray bytes = file.read(kMaxStateBytes + 1);
    file.close();

    nlohmann::json json;
    try {
        if (bytes.size() > kMaxStateBytes)
            throw std::runtime_error("too large");
        json = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const std::exception &) {
        // Oversized and unparsable content both become null, which is not an object and so ends in
        // the same rejection as a bad id.
        json = nullptr;
    }
    const auto id = json.is_object() ? json.find("installationId") : json.end();
    if (!json.is_object() || id == json.end() || !id->is_string()
        || !validInstallationId(id->get<std::string>())) {
        // Not repaired or replaced: a new id would count this installation twice.
        qCWarning(lcDiagnosticState) << "invalid diagnostic state";
        throw std::runtime_error("Invalid diagnostic state");
    }

    // The id outlives a release change but the sent codes do not: a file written for "1.4.2+57"
    // and loaded for "1.4.3+58" gives the same id and an empty list. The file itself changes only
    // at the next save.
    DiagnosticState state {QString::fromStdString(id->get<std::string>()), release, {}};
    const auto storedRelease = json.find("release");
    const auto sent = json.find("sent");
    if (storedRelease != json.end() && storedRelease->is_string()
        && QString::fromStdString(storedRelease->get<std::string>()) == release
        && sent != json.end() && sent->is_array()) {
        for (const auto &code : *sent) {
            if (code.is_string())
                state.sent << QString::fromStdString(code.get<std::string>());
        }
    }
    return state;
}

void FileDiagnosticStateStore::save(const DiagnosticState &state) const
{
    const QFileInfo info(m_path);
    if (!QDir().mkpath(info.absolutePath()))
        throw std::runtime_error("diagnostic state directory unavailable");
    nlohmann::ordered_json json;
    json["installationId"] = state.installationId.toStdString();
    json["release"] = state.release.toStdString();
    json["sent"] = nlohmann::ordered_json::array();
    for (const QString &code : state.sent)
        json["sent"].push_back(code.toStdString());
    const QByteArray bytes = QByteArray::fromStdString(json.dump());

    const QString temporary = m_path + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("diagnostic state not writable");
    // The order matters: flush hands Qt's buffer to the system, fsync then forces it to disk, and
    // only after that may the rename expose the new content. The rename replaces an existing
    // target, so a failure up to here leaves the previous state in place.
    const bool written
        = file.write(bytes) == bytes.size() && file.flush() && ::fsync(file.handle()) == 0;
    file.close();
    if (!written
        || std::rename(
               QFile::encodeName(temporary).constData(), QFile::encodeName(m_path).constData())
            != 0) {
        QFile::remove(temporary);
        throw std::runtime_error("diagnostic state not written");
    }
}

} // namespace core
