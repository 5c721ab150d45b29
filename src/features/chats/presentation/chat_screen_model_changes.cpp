#include "features/chats/presentation/chat_screen_model.h"

// The changes the chat screen makes: the disappearing-message period and the safety-code
// confirmation through the controller, and links handed to the platform.

#include "core/diagnostics/global_diagnostics.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/presentation/chat_screen_rules.h"
#include "features/chats/presentation/safety_code_dialog.h"

#include <QQmlEngine>

namespace chats {

namespace {

// The longest side an avatar has, and the time its decoding may take.
constexpr int kAvatarViewerSide = 1280;
constexpr int kAvatarDecodeLimitMs = 5000;

QCoro::Task<void> setTimerOf(std::shared_ptr<ChatService> service, std::string peer, std::int64_t s)
{
    co_await service->setTimer(std::move(peer), s);
}

QCoro::Task<void> verifyWith(std::shared_ptr<ChatService> service, std::string peer,
    std::string scannable, SafetyVerificationMethod method)
{
    co_await service->verify(std::move(peer), std::move(scannable), method);
}

} // namespace

void ChatScreenModel::openAvatar()
{
    if (m_peer.avatarId.isEmpty() || !m_host.avatarBytes)
        return;
    auto bytes = m_host.avatarBytes(m_peer.avatarId);
    if (bytes.isEmpty())
        return;
    // The server's avatar may be built to decode for minutes: the shared reader decodes it under
    // the pictures' limit.
    m_avatarOpening = presentation::decodePictureLater(std::move(bytes), kAvatarViewerSide,
        kAvatarDecodeLimitMs, this, [this](presentation::DecodedPicture decoded) {
            if (decoded.outcome == presentation::DecodedPicture::Outcome::decoded)
                emit avatarOpened(decoded.pixels);
        });
}

QVariantList ChatScreenModel::timerOptions() const
{
    const auto ttl = m_controller ? m_controller->state().view.ttl : 0;
    QVariantList out;
    for (const auto seconds : screen::kPeriods) {
        out.push_back(QVariantMap {{"seconds", qint64(seconds)},
            {"label", screen::periodLabel(seconds)}, {"current", seconds == ttl}});
    }
    return out;
}

void ChatScreenModel::chooseTimer(int seconds)
{
    if (!m_controller || seconds == m_controller->state().view.ttl)
        return;
    core::detach(changeTimer(seconds));
}

QCoro::Task<void> ChatScreenModel::changeTimer(std::int64_t seconds)
{
    QPointer self(this);
    const auto controller = m_controller;
    ChatController::Action action
        = [peer = m_peer.id, seconds](std::shared_ptr<ChatService> service) {
              return setTimerOf(std::move(service), peer, seconds);
          };
    const auto failed = co_await controller->change(std::move(action));
    // Success shows in the status line and as a notice in the timeline.
    if (self && failed)
        emit notice(QString::fromStdString(*failed));
}

QObject *ChatScreenModel::safetyCode()
{
    if (!m_controller)
        return nullptr;
    const auto &view = m_controller->state().view;
    if (!view.safetyCode || !view.scannableCode)
        return nullptr;
    if (m_safety)
        m_safety->deleteLater();
    m_safety = new SafetyCodeDialogModel(QString::fromStdString(*view.safetyCode),
        QString::fromStdString(*view.scannableCode), peerName(), view.verified, view.emojiVerified,
        this);
    // Ours to delete: the dialog's view may let go of it before its result is recorded.
    QQmlEngine::setObjectOwnership(m_safety, QQmlEngine::CppOwnership);
    // The code the user compared is the one to record, whatever the view holds by then.
    connect(m_safety, &SafetyCodeDialogModel::finished, this,
        [this, scannable = *view.scannableCode](const QString &method) {
            if (method == QLatin1String("full"))
                core::detach(verifyNow(scannable, int(SafetyVerificationMethod::full)));
            else if (method == QLatin1String("emoji"))
                core::detach(verifyNow(scannable, int(SafetyVerificationMethod::emoji)));
        });
    return m_safety;
}

QCoro::Task<void> ChatScreenModel::verifyNow(std::string scannable, int method)
{
    QPointer self(this);
    const auto controller = m_controller;
    const auto how = static_cast<SafetyVerificationMethod>(method);
    ChatController::Action action
        = [peer = m_peer.id, scannable, how](std::shared_ptr<ChatService> service) {
              return verifyWith(std::move(service), peer, scannable, how);
          };
    const auto failed = co_await controller->change(std::move(action));
    if (!self)
        co_return;
    if (failed)
        emit notice(QString::fromStdString(*failed));
    else
        emit notice(how == SafetyVerificationMethod::full ? QStringLiteral("Код подтверждён")
                                                          : QStringLiteral("Эмодзи сверены"));
}

void ChatScreenModel::openLink(const QString &link)
{
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    bool opened = false;
    // Only web addresses leave the application: a message may carry any scheme.
    if (url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
        && m_host.openUrl) {
        try {
            opened = m_host.openUrl(url);
        } catch (...) {
            opened = false;
        }
    }
    if (!opened)
        emit notice(QStringLiteral("Не удалось открыть ссылку"));
}

} // namespace chats
