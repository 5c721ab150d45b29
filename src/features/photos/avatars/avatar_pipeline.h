#pragma once

// The own avatar's way from a file to the server: picking the file, normalising and encoding it
// in workers of their own, and the crop the user chose on the crop screen. Also the holders of
// the account's avatar cache, the avatar client and the picker.

#include "core/state/provider.h"
#include "features/photos/avatars/avatar.h"

#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace photos {

class AvatarGateway;
class AvatarImages;

// One worker per call; inputs copied in, the result copied back.
QCoro::Task<NormalizedAvatar> normalizeAvatar(std::vector<std::uint8_t> bytes);
QCoro::Task<std::vector<std::uint8_t>> prepareAvatar(
    std::vector<std::uint8_t> normalized, AvatarCrop crop);

// The square the crop screen's frame shows. The image of width × height pixels is laid out
// with its shorter side filling the frame of side `frame`, then zoomed by `scale` and moved by
// (tx, ty) in frame units; each result is kept between 0 and 1.
AvatarCrop avatarCropOf(double scale, double tx, double ty, int width, int height, double frame);

class AvatarPicker
{
public:
    virtual ~AvatarPicker() = default;
    // The picked file's bytes, or none when the user cancelled.
    virtual QCoro::Task<std::optional<std::vector<std::uint8_t>>> pick() = 0;
};

// Picks an image file through the screens' file dialog.
class GalleryAvatarPicker final : public AvatarPicker
{
public:
    static constexpr qint64 kMaxFileBytes = 31457280;
    // The chosen file, or none when the dialog was cancelled.
    using ChooseFile = std::function<QCoro::Task<std::optional<QString>>()>;

    explicit GalleryAvatarPicker(ChooseFile choose);
    QCoro::Task<std::optional<std::vector<std::uint8_t>>> pick() override;

    // The file's bytes; its size is checked before anything is read.
    static std::vector<std::uint8_t> readFile(const QString &path);

private:
    ChooseFile m_choose;
};

// The active account's avatar client; "Сначала завершите регистрацию." without an active account.
extern const core::state::Provider<AvatarGateway> avatarGatewayProvider;
// The active account's avatar cache and shared fetches, made anew for another account.
extern const core::state::Provider<AvatarImages> avatarCacheProvider;
// The picker; by default its dialog is never answered (screens give their own).
extern const core::state::Provider<AvatarPicker> avatarPickerProvider;

} // namespace photos
