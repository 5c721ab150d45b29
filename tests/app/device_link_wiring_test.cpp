// The chat preparation before a link code shows: the chat engine's step decides, and only a lost
// request key is let pass of the request-key sync's failures. The scanner's clipboard: the host's
// picture, else the code's text the other device's screen had the user copy.

#include "core/presentation/qr_codes.h"
#include "core/presentation/qr_scanner.h"
#include "core/state/container.h"
#include "device_link_wiring.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "host_double.h"
#include "settle.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>

namespace {

using contact_requests::RequestGreetingFailure;

TEST(DeviceLinkChatPreparation, TheChatsDecideAndOnlyALostRequestKeyIsLetPass)
{
    const struct
    {
        const char *why;
        bool chatsReady;
        // Thrown by the key sync step when set. The flag in its second argument decides the row:
        // with true the preparation still ends in true, with false the failure reaches the caller.
        std::optional<RequestGreetingFailure> syncFailure;
        // Whether the key sync may run at all; it must not once the chats have answered false.
        bool synced;
        const char *outcome;
    } cases[] = {
        {"all ready", true, std::nullopt, true, "true"},
        {"a chat upload failed: no key sync", false, std::nullopt, false, "false"},
        {"the account lost its request key", true, RequestGreetingFailure("lost", true), true,
            "true"},
        {"the request keys could not be read", true, RequestGreetingFailure("broken", false), true,
            "failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        bool synced = false;
        // Both steps are temporary lambdas that refer to c and synced, so the task has to run to
        // its end within this statement.
        const auto outcome = testing_support::settle(
            app::prepareForLink([&]() -> QCoro::Task<bool> { co_return c.chatsReady; },
                [&]() -> QCoro::Task<void> {
                    // Set before the throw, so a sync that fails still counts as one that ran.
                    synced = true;
                    if (c.syncFailure)
                        throw *c.syncFailure;
                    co_return;
                }));
        EXPECT_EQ(synced, c.synced);
        // The value is read only after success; a failure of another type gives "other", which no
        // row expects.
        const std::string got = outcome.succeeded()        ? (*outcome.value ? "true" : "false")
            : outcome.failedWith<RequestGreetingFailure>() ? "failed"
                                                           : "other";
        EXPECT_EQ(got, c.outcome);
    }
}

TEST(DeviceLinkClipboard, TheScannerReadsTheHostsPictureElseTheCopiedText)
{
    const QString copied = QStringLiteral("vesk-link:v2:copied:k:s");
    // The two texts differ in one part, so the text that is detected tells which source was read.
    const QString pictured = QStringLiteral("vesk-link:v2:pictured:k:s");
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(presentation::qrImage(pictured, 6).save(&buffer, "PNG"));
    ASSERT_TRUE(QGuiApplication::clipboard());
    // The spaces and the line break stand for a careless copy: the scanner has to report the bare
    // link text.
    QGuiApplication::clipboard()->setText(QStringLiteral("  ") + copied + "\n");

    const struct
    {
        const char *why;
        QVariant hostAnswer;
        QString read;
    } cases[] = {
        {"no picture on the host's clipboard", QVariant(), copied},
        {"a picture wins over the text", QVariant(png), pictured},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        core::state::Container container;
        testing_support::HostDouble host;
        container.overrideWithValue(core::hostMessengerProvider, host.appEnd());
        host.handle(QStringLiteral("zemaro/photo_clipboard"),
            [answer = c.hostAnswer](
                const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
                // An invalid QVariant is still a successful reply, meaning that the host holds no
                // picture; the scanner must then fall back to the text.
                reply(method == QStringLiteral("readImage") ? core::ChannelReply::success(answer)
                                                            : core::ChannelReply::notImplemented());
            });
        app::installDeviceLinks(container);
        presentation::QrScanner scanner;
        // The spy has to listen before the clipboard is offered, or an early signal would be
        // missed.
        QSignalSpy detected(&scanner, &presentation::QrScanner::detected);
        scanner.offerClipboard();
        ASSERT_TRUE(testing_support::spinUntil([&] { return !detected.isEmpty(); }))
            << scanner.problem().toStdString();
        EXPECT_EQ(detected[0][0].toString(), c.read);
        // The reader is static and would outlive this row's container and host, so it is cleared
        // before they go.
        presentation::QrScanner::setClipboardReader({});
    }
    QGuiApplication::clipboard()->clear();
}

} // namespace
