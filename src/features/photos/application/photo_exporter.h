#pragma once

// Saving a decrypted photo to a file the user picks. The save-location dialog is given from
// outside: the process's save panel, which the chat screen's save dialog serves, or a test's
// answer.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <span>

namespace photos {

// "Vesk-YYYYMMDD-hhmmss.jpg" in the given (local) time.
QString exportFileName(const QDateTime &time);

// The save-location panel of the process. The runtime's exporter asks it; a save dialog on
// screen claims the request and answers. One choice at a time.
class PhotoSavePanel : public QObject
{
    Q_OBJECT
public:
    static PhotoSavePanel &instance();

    // The chosen path; none when the user cancelled, another choice is open or no dialog on
    // screen claimed the request.
    QCoro::Task<std::optional<QString>> choose(QString suggested);
    // Called from `requested`: true for the one dialog that shows this choice.
    bool claim();
    // Answers the open choice; an empty path cancels it.
    void answer(const QString &path);
    bool asking() const { return m_request != nullptr; }

signals:
    void requested(const QString &suggested);
    void answered();

private:
    struct Request
    {
        std::optional<QString> path;
        bool claimed = false;
        bool done = false;
    };
    std::shared_ptr<Request> m_request;
};

class PhotoExporter
{
public:
    // The chosen path, or none when the user cancelled.
    using ChooseLocation = std::function<QCoro::Task<std::optional<QString>>(QString suggested)>;
    using Permission = std::function<QCoro::Task<bool>()>;
    using Active = std::function<bool()>;

    explicit PhotoExporter(ChooseLocation choose);

    // True when the file was written; false when the user cancelled or saving is no longer
    // wanted. A file that cannot be written fails with PhotoFailure.
    QCoro::Task<bool> save(std::span<const std::uint8_t> bytes, QString suggested,
        Permission permission, Active active) const;

private:
    ChooseLocation m_choose;
};

// Saving through the process's save panel.
std::shared_ptr<PhotoExporter> panelExporter();

} // namespace photos
