/*
 * Carries the own avatar from a picked file to upload-ready bytes and provides the avatar client,
 * cache and picker. The bytes from pick go through normalizeAvatar, avatarCropOf turns the crop
 * screen's zoom and offset into fractions, and prepareAvatar cuts and encodes that square. Both
 * image steps run through inWorker, so the calling coroutine is suspended while a thread does the
 * work.
 */
#include "features/photos/avatars/avatar_pipeline.h"

#include "core/network/http_client_provider.h"
#include "core/session/completion.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/photos/avatars/avatar_api.h"
#include "features/photos/presentation/user_avatar_model.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <sodium.h>

namespace photos {

using core::state::Provider;
using core::state::Ref;

namespace {

const char kCannotOpen[] = "Не удалось открыть изображение.";
const char kTooLarge[] = "Файл слишком большой. Выберите фото до 30 МБ.";

// Runs `work` in a worker of its own; its AvatarFailure comes back as it was.
template <typename T> QCoro::Task<T> inWorker(std::function<T()> work)
{
    struct Outcome
    {
        std::optional<T> value;
        std::optional<std::string> failure;
    };
    // Shared by the worker and the coroutine. The worker writes it before it finishes and the
    // coroutine reads it after `done` fires, so no lock is needed.
    auto outcome = std::make_shared<Outcome>();
    QThread *worker = QThread::create([work = std::move(work), outcome] {
        try {
            outcome->value = work();
        } catch (const AvatarFailure &failure) {
            outcome->failure = failure.message();
        } catch (...) {
            // An exception that left the thread's function would end the program, so whatever else
            // is thrown becomes a plain "cannot open".
            outcome->failure = kCannotOpen;
        }
    });
    auto done = std::make_shared<core::session::Completion>();
    // Connected before start, so a quick worker cannot finish unnoticed. The application object as
    // context makes the handler run in that object's thread, not in the worker.
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), [worker, done] {
        worker->deleteLater();
        done->fire();
    });
    worker->start();
    co_await *done;
    if (outcome->failure)
        throw AvatarFailure(*outcome->failure);
    co_return std::move(*outcome->value);
}

void wipeBytes(std::vector<std::uint8_t> &bytes)
{
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
}

// Until a screen gives its dialog, nothing is picked.
class NoDialogPicker final : public AvatarPicker
{
public:
    QCoro::Task<std::optional<std::vector<std::uint8_t>>> pick() override
    {
        co_return std::nullopt;
    }
};

} // namespace

QCoro::Task<NormalizedAvatar> normalizeAvatar(std::vector<std::uint8_t> bytes)
{
    auto input = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    // Captures a pointer, not the vector: copies of the std::function then share one buffer, and
    // wiping it once is enough.
    std::function<NormalizedAvatar()> work = [input] {
        // Its destructor clears the picked bytes in the worker, also when normalizeSync throws.
        struct Wipe
        {
            std::vector<std::uint8_t> &bytes;
            ~Wipe() { wipeBytes(bytes); }
        } wipe {*input};
        return AvatarEncoder::normalizeSync(*input);
    };
    auto result = co_await inWorker(std::move(work));
    co_return result;
}

QCoro::Task<std::vector<std::uint8_t>> prepareAvatar(
    std::vector<std::uint8_t> normalized, AvatarCrop crop)
{
    auto input = std::make_shared<std::vector<std::uint8_t>>(std::move(normalized));
    std::function<std::vector<std::uint8_t>()> work
        = [input, crop] { return AvatarEncoder::encode(*input, crop); };
    auto result = co_await inWorker(std::move(work));
    co_return result;
}

// For a 1000 × 500 image, frame 250, scale 2 and tx -100, e is 0.5 and the laid-out size 500 ×
// 250. Left is 100 / 2 / 500 = 0.1 and size 250 / 2 / 500 = 0.25, which encode turns into a
// 250-pixel square at x 100.
AvatarCrop avatarCropOf(double scale, double tx, double ty, int width, int height, double frame)
{
    // std::clamp would let NaN through, so values that are not finite become 0.
    const auto unit
        = [](double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; };
    // The negated comparisons also catch NaN. The fallback is the full width from the top left,
    // which encode limits to the shorter side.
    if (width < 1 || height < 1 || !(scale > 0) || !(frame > 0))
        return {0, 1, 0};
    const double e = frame / std::min(width, height);
    const double laidWidth = width * e;
    const double laidHeight = height * e;
    AvatarCrop crop;
    crop.left = unit(-tx / scale / laidWidth);
    crop.top = unit(-ty / scale / laidHeight);
    crop.size = unit(frame / scale / laidWidth);
    return crop;
}

GalleryAvatarPicker::GalleryAvatarPicker(ChooseFile choose)
    : m_choose(std::move(choose))
{ }

QCoro::Task<std::optional<std::vector<std::uint8_t>>> GalleryAvatarPicker::pick()
{
    // The local copy keeps the callable and its captures alive while the dialog is open, even if
    // the picker is destroyed meanwhile.
    auto choose = m_choose;
    const auto path = co_await choose();
    if (!path || path->isEmpty())
        co_return std::nullopt;
    co_return readFile(*path);
}

std::vector<std::uint8_t> GalleryAvatarPicker::readFile(const QString &path)
{
    QFile file(path);
    // A sequential device such as a pipe has no size to check beforehand.
    if (!file.open(QIODevice::ReadOnly) || file.isSequential())
        throw AvatarFailure(kCannotOpen);
    // The size is known before anything is read; a file that grows meanwhile is cut off at
    // the limit and refused.
    if (file.size() > kMaxFileBytes)
        throw AvatarFailure(kTooLarge);
    // One byte beyond the limit is enough to tell a file that has grown from one of exactly
    // 31457280 bytes.
    const QByteArray data = file.read(kMaxFileBytes + 1);
    if (data.size() > kMaxFileBytes)
        throw AvatarFailure(kTooLarge);
    return {data.begin(), data.end()};
}

const Provider<AvatarGateway> avatarGatewayProvider {
    "avatarGateway", [](Ref &ref) -> std::shared_ptr<AvatarGateway> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        if (!account || !account->isActive())
            throw AvatarFailure("Сначала завершите регистрацию.");
        return std::make_shared<AvatarApi>(
            ref.watch(core::httpClientProvider), std::string(account->deviceSecret.text()));
    }};

// Without an active account the cache gets no gateway. With one, the gateway is read when asked
// for, so its failure shows at a fetch and not while the cache is built. The callback holds a bare
// container pointer, so the container must outlive its use.
const Provider<AvatarImages> avatarCacheProvider {
    "avatarCache", [](Ref &ref) {
        const auto account = ref.watch(accounts::activeAccountProvider);
        auto images = std::make_shared<AvatarImages>();
        if (account && account->isActive()) {
            images->setGateway(
                [container = &ref.container()] { return container->read(avatarGatewayProvider); });
        }
        return images;
    }};

const Provider<AvatarPicker> avatarPickerProvider {
    "avatarPicker", [](Ref &) { return std::make_shared<NoDialogPicker>(); }};

} // namespace photos
