#pragma once

// The ways in for photos a user sends: image files chosen in the file dialog, and an image on
// the clipboard fetched through the host. Every buffer this collected is wiped when it fails.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace core {
class HostMessenger;
}

namespace photos {

using PhotoBytes = std::vector<std::uint8_t>;

enum class PhotoSource { Camera, Gallery };

class ChatPhotoPicker
{
public:
    static constexpr int kMaxFiles = 10;
    static constexpr qint64 kMaxFileBytes = 31457280;
    // The chosen files (empty: cancelled); fails with a code-carrying error of the dialog.
    using Select = std::function<QCoro::Task<QStringList>()>;

    explicit ChatPhotoPicker(Select select);

    // The files' bytes in the order chosen; `active` false means the photo runtime closed.
    QCoro::Task<std::vector<PhotoBytes>> pick(std::function<bool()> active, PhotoSource source);

private:
    Select m_select;
};

// A platform error of the file dialog, with its code.
struct PickerError
{
    QString code;
};

class PhotoClipboard
{
public:
    static constexpr qsizetype kMaxBytes = 31457280;

    explicit PhotoClipboard(std::shared_ptr<core::HostMessenger> messenger);
    // The clipboard image as it is held there (PNG or another type the toolkit reads), or none.
    QCoro::Task<std::optional<PhotoBytes>> read();

private:
    std::shared_ptr<core::HostMessenger> m_messenger;
};

void wipeAll(std::vector<PhotoBytes> &buffers);

} // namespace photos
