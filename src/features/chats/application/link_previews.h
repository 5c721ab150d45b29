#pragma once

// Links in message text and the preview of one of them: a title and a description taken from the
// linked page, which the sender's device fetches itself. Pages come only from public internet
// addresses over TLS: the host is resolved first, every address it resolves to must be public,
// and the connection goes to the address that was checked.

#include "core/state/provider.h"
#include "features/chats/domain/chat_models.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace chats {

struct FoundLink
{
    qsizetype start = 0; // UTF-16 code units of the text
    qsizetype end = 0; // exclusive
    QString url;
    bool operator==(const FoundLink &) const = default;
};

std::vector<FoundLink> findLinks(const QString &text);
// The first link written with "https://", as written; none otherwise.
std::optional<QString> previewLink(const QString &text);

namespace LinkPreviewTransport {
bool isPublic(const QHostAddress &address);
} // namespace LinkPreviewTransport

class LinkPreviewFetcher
{
public:
    static constexpr std::chrono::milliseconds kTimeout {5000};

    // Resolves a host name; hands the addresses (none on failure) to `done`, at most once.
    using Lookup
        = std::function<void(const QString &host, std::function<void(QList<QHostAddress>)> done)>;

    struct Options
    {
        Lookup lookup; // empty: the system resolver
        // Which resolved addresses may be connected to; tests let a local page through.
        std::function<bool(const QHostAddress &)> allowed = LinkPreviewTransport::isPublic;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The name the certificate must carry; empty: the link's host.
        QString certificateName;
        std::chrono::milliseconds timeout = kTimeout; // each of resolving, connecting, receiving
    };

    LinkPreviewFetcher();
    explicit LinkPreviewFetcher(Options options);

    // Never fails: every problem on the way gives none.
    QCoro::Task<std::optional<LinkPreview>> fetch(QString url);
    static std::optional<LinkPreview> parse(const QString &url, const QString &html);

private:
    Options m_options;
};

extern const core::state::Provider<LinkPreviewFetcher> linkPreviewFetcherProvider;

} // namespace chats
