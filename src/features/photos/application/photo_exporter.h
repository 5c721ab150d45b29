#pragma once

// Saving a decrypted photo to a file the user picks. The save-location dialog is given from
// outside (the screens' file dialog layer, or a test's answer).

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <span>

namespace photos {

// "Vesk-YYYYMMDD-hhmmss.jpg" in the given (local) time.
QString exportFileName(const QDateTime &time);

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

} // namespace photos
