/*
 * Finds web links in text and builds a title and description preview from the page behind an https
 * link. The fetcher checks the URL, then a one-shot QObject runs the network part in a fixed
 * order: resolve, check addresses, connect, encrypt, request, read. Each stage can end early
 * through one shared exit that stores the page, if it got one, and wakes the waiting coroutine.
 * The HTML then goes through hand-written scanners for meta tags and the title element, and the
 * result is stripped of tags, decoded and shortened.
 */
#include "features/chats/application/link_previews.h"

#include "features/chats/data/preview_response_reader.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <array>
#include <functional>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace chats {

namespace {

constexpr int kHttpsPort = 443;

bool isSpace(QChar c)
{
    return c.isSpace();
}

// ASCII letters compared without case; the markers searched for are all ASCII.
QChar folded(QChar c)
{
    const char16_t u = c.unicode();
    return u >= 'A' && u <= 'Z' ? QChar(char16_t(u + 32)) : c;
}

// The marker must already be lower case, because the text side alone is folded. A marker that
// would run past the end of the text is a plain mismatch, so callers may pass any position.
bool startsAt(const QString &text, qsizetype at, QStringView marker)
{
    if (at < 0 || at + marker.size() > text.size())
        return false;
    for (qsizetype i = 0; i < marker.size(); ++i) {
        if (folded(text[at + i]) != marker[i])
            return false;
    }
    return true;
}

qsizetype findFolded(const QString &text, QStringView marker, qsizetype from)
{
    for (qsizetype at = std::max<qsizetype>(from, 0); at + marker.size() <= text.size(); ++at) {
        if (startsAt(text, at, marker))
            return at;
    }
    return -1;
}

bool isQuote(QChar c)
{
    return c == u'"' || c == u'\'';
}

// `property="name"` or `name='name'` at `at`; its end, or -1.
qsizetype nameAttributeEnd(const QString &text, qsizetype at, QStringView name)
{
    // For `name="description"` at 0, the word takes 5 characters, the quote 1 and the name 11, so
    // the closing quote is at 17 and 18 is returned. Requiring a quote right after the name keeps
    // `og:title` from matching `og:title:alt`.
    for (const QStringView word : {QStringView(u"property="), QStringView(u"name=")}) {
        if (!startsAt(text, at, word))
            continue;
        qsizetype i = at + word.size();
        if (i >= text.size() || !isQuote(text[i]))
            continue;
        ++i;
        if (!startsAt(text, i, name))
            continue;
        i += name.size();
        if (i < text.size() && isQuote(text[i]))
            return i + 1;
    }
    return -1;
}

// `content="` at `at`: where its value starts, or -1.
qsizetype contentValueStart(const QString &text, qsizetype at)
{
    if (!startsAt(text, at, u"content=") || at + 8 >= text.size() || !isQuote(text[at + 8]))
        return -1;
    return at + 9;
}

// The meta value of one name, as the two forms `<meta … property="N" … content="V"` and
// `<meta … content="V" … name="N"` find it: the first tag that has it, and within that tag the
// same choice a greedy match makes. Every position is looked at a bounded number of times, so a
// page full of unfinished tags costs no more than its length.
std::optional<QString> metaValue(const QString &html, QStringView name)
{
    const qsizetype n = html.size();
    // The next '>' and the next quote from every position.
    std::vector<qsizetype> nextGt(n + 1, n), nextQuote(n + 1, n);
    // Filled from right to left so that each entry can reuse its right neighbour. The extra slot
    // at n holds n, meaning none, which lets a lookup just past the last character stay in range.
    for (qsizetype i = n - 1; i >= 0; --i) {
        nextGt[i] = html[i] == u'>' ? i : nextGt[i + 1];
        nextQuote[i] = isQuote(html[i]) ? i : nextQuote[i + 1];
    }
    // The nearest name attribute at or after every position.
    std::vector<qsizetype> nameAt(n + 1, -1);
    for (qsizetype i = n - 1; i >= 0; --i) {
        const qsizetype end = nameAttributeEnd(html, i, name);
        nameAt[i] = end >= 0 ? i : nameAt[i + 1];
    }

    // Name first: in a tag, the last content value that closes, and the last name attribute that
    // ends before it.
    const auto nameFirst = [&](qsizetype first, qsizetype gt) -> std::optional<qsizetype> {
        // `content=` has 8 characters, so a later start would put its opening quote beyond gt. The
        // closing quote may lie past gt, so a value that contains '>' is still returned whole.
        for (qsizetype j = gt - 8; j >= first; --j) {
            const qsizetype start = contentValueStart(html, j);
            if (start < 0 || nextQuote[start] >= n)
                continue;
            // Walks back from the content attribute to a name attribute that ends at or before it.
            for (qsizetype i = j; i >= first; --i) {
                const qsizetype end = nameAttributeEnd(html, i, name);
                if (end >= 0 && end <= j)
                    return start;
            }
            // An earlier content value has even less text before it, so it could not find a name
            // attribute either. Stopping here also avoids repeating the backward walk.
            return std::nullopt;
        }
        return std::nullopt;
    };
    // Content first: the last content value after which a name attribute follows before the
    // next '>'.
    const auto contentFirst = [&](qsizetype first, qsizetype gt) -> std::optional<qsizetype> {
        for (qsizetype j = gt - 8; j >= first; --j) {
            const qsizetype start = contentValueStart(html, j);
            if (start < 0 || nextQuote[start] >= n)
                continue;
            // The quote was found before n, so this index is at most n, the last slot of the
            // tables. The comparison below is against the '>' after the value, not gt, since the
            // value itself may contain one.
            const qsizetype after = nextQuote[start] + 1;
            if (nameAt[after] >= 0 && nameAt[after] < nextGt[after])
                return start;
        }
        return std::nullopt;
    };
    // The whole page is searched with the first form before the second is tried. A name-first tag
    // near the end therefore wins over a content-first tag near the start.
    for (const auto &form :
        {std::function<std::optional<qsizetype>(qsizetype, qsizetype)>(nameFirst),
            std::function<std::optional<qsizetype>(qsizetype, qsizetype)>(contentFirst)}) {
        // A later tag start in the same '>'-free stretch finds nothing the first did not.
        qsizetype stretchEnd = -1;
        for (qsizetype m = findFolded(html, u"<meta", 0); m >= 0;
             m = findFolded(html, u"<meta", m + 1)) {
            if (m < stretchEnd)
                continue;
            const qsizetype first = m + 6; // one character at least after "<meta"
            if (first > n)
                break;
            // Starts at the character right after `<meta`, so in `<meta>` gt is that '>' and the
            // form has nothing to scan.
            const qsizetype gt = nextGt[first - 1];
            stretchEnd = gt;
            // An empty value counts as found: `content=""` gives an empty string, not nullopt.
            if (const auto value = form(first, gt))
                return html.mid(*value, nextQuote[*value] - *value);
        }
    }
    return std::nullopt;
}

std::optional<QString> titleElement(const QString &html)
{
    const qsizetype open = findFolded(html, u"<title", 0);
    if (open < 0)
        return std::nullopt;
    // Searching for '>' after the 6 characters of `<title` skips any attributes. In
    // `<title>Hi</title>` gt is 6 and close is 9, so the slice below takes 2 characters from 7.
    const qsizetype gt = html.indexOf(u'>', open + 6);
    if (gt < 0)
        return std::nullopt;
    const qsizetype close = findFolded(html, u"</title>", gt + 1);
    if (close < 0)
        return std::nullopt;
    return html.mid(gt + 1, close - gt - 1);
}

QString withoutTags(const QString &text)
{
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] == u'<') {
            // A lone '<' with no '>' after it is kept as text, so `a < b` survives unchanged.
            const qsizetype gt = text.indexOf(u'>', i + 1);
            if (gt < 0) {
                out += QStringView(text).mid(i); // no tag closes any more
                break;
            }
            i = gt + 1;
            continue;
        }
        out += text[i++];
    }
    return out;
}

QString decodedEntities(const QString &text)
{
    // The digit limits keep the number far below what toUInt can hold, so range checks on the code
    // point are enough later.
    static const QRegularExpression entity(
        QStringLiteral("&(#[xX][0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z]+);"));
    static const std::array<std::pair<const char16_t *, const char16_t *>, 11> named {{
        {u"amp", u"&"},
        {u"quot", u"\""},
        {u"apos", u"'"},
        {u"lt", u"<"},
        {u"gt", u">"},
        {u"nbsp", u" "},
        {u"mdash", u"\u2014"},
        {u"ndash", u"\u2013"},
        {u"hellip", u"\u2026"},
        {u"laquo", u"\u00AB"},
        {u"raquo", u"\u00BB"},
    }};
    // One pass over the source, never over its own output: `&amp;lt;` becomes `&lt;` and is not
    // decoded a second time.
    QString out;
    qsizetype last = 0;
    auto matches = entity.globalMatch(text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        out += QStringView(text).mid(last, match.capturedStart() - last);
        last = match.capturedEnd();
        const QString body = match.captured(1);
        // Starts as the entity's own text, so an unknown name or an unusable number stays in the
        // output as written.
        QString replacement = match.captured(0);
        if (body.startsWith(u'#')) {
            const bool hex = body.size() > 1 && (body[1] == u'x' || body[1] == u'X');
            bool ok = false;
            const uint code = body.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
            // Zero, surrogates and values above the Unicode range are not characters that can
            // stand alone. `&#x41;` gives 65 and becomes "A".
            if (ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
                const char32_t point = code;
                replacement = QString::fromUcs4(&point, 1);
            }
        } else {
            const QString lower = body.toLower();
            for (const auto &[name, character] : named) {
                if (lower == QStringView(name)) {
                    replacement = QString::fromUtf16(character);
                    break;
                }
            }
        }
        out += replacement;
    }
    out += QStringView(text).mid(last);
    return out;
}

std::optional<QString> cleaned(const std::optional<QString> &text, qsizetype maximum)
{
    if (!text)
        return std::nullopt;
    // Tags go first. Decoding first would turn an escaped `&lt;b&gt;` into a tag and remove it,
    // though the page meant it as visible text.
    const QString decoded = decodedEntities(withoutTags(*text));
    QString out;
    out.reserve(decoded.size());
    // Remembers a run of white space until the next visible character. That collapses the run to
    // one space and drops it at both ends.
    bool space = false;
    for (const QChar c : decoded) {
        if (isSpace(c)) {
            space = true;
            continue;
        }
        if (space && !out.isEmpty())
            out += u' ';
        space = false;
        out += c;
    }
    if (out.isEmpty())
        return std::nullopt;
    // The ellipsis counts towards the maximum, measured in UTF-16 units: with 200, a text of 201
    // keeps 199 units plus the ellipsis.
    if (out.size() > maximum)
        out = out.left(maximum - 1) + QChar(0x2026);
    return out;
}

// One page fetched from the one address that passed the check.
class PreviewFetch : public QObject
{
    Q_OBJECT

public:
    PreviewFetch(LinkPreviewFetcher::Options options, QUrl url)
        : m_options(std::move(options))
        , m_url(std::move(url))
    {
        // One timer serves the lookup, the connection with its handshake, and the answer. It is
        // restarted for each, so the timeout limits a stage and not the whole fetch.
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { finish(); });
    }

    // Lets the caller see that the fetch ended inside start(), before anyone could wait for
    // ended().
    bool finished() const { return m_finished; }
    const std::optional<std::string> &page() const { return m_page; }

    // Can finish before it returns, for example when a literal address is refused, so finished()
    // must be tested before waiting for the signal.
    void start()
    {
        const QString host = m_url.host(QUrl::FullyEncoded);
        QHostAddress literal;
        if (literal.setAddress(host)) {
            resolved({literal});
            return;
        }
        m_timer.start(m_options.timeout);
        // The lookup callback may outlive this object, so it holds a guarded pointer. The checks
        // inside also drop an answer that comes after a timeout, and a second answer to the same
        // lookup.
        QPointer<PreviewFetch> self(this);
        auto done = [self](QList<QHostAddress> addresses) {
            if (self && !self->m_finished && !self->m_resolved)
                self->resolved(std::move(addresses));
        };
        if (m_options.lookup) {
            m_options.lookup(host, done);
        } else {
            // A failed lookup is passed on as an empty list, which resolved() treats as the end of
            // the fetch.
            QHostInfo::lookupHost(host, this, [done](const QHostInfo &info) {
                done(
                    info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress> {});
            });
        }
    }

signals:
    void ended();

private:
    void resolved(QList<QHostAddress> addresses)
    {
        m_resolved = true;
        m_timer.stop();
        if (addresses.isEmpty()) {
            finish();
            return;
        }
        // Every address must pass, although the connection uses just the first. One refused
        // address among several ends the fetch.
        for (const auto &address : addresses) {
            if (!m_options.allowed(address)) {
                finish();
                return;
            }
        }
        m_socket = new QSslSocket(this);
        // With a proxy the connection would go to the proxy, and the address check would no longer
        // decide what is reached.
        m_socket->setProxy(QNetworkProxy::NoProxy);
        // Caps what waits unread in the socket, so a fast server is slowed down instead of filling
        // memory.
        m_socket->setReadBufferSize(64 * 1024);
        m_socket->setSslConfiguration(m_options.tls);
        // The socket is connected by address, so the name the certificate must match has to be
        // given separately.
        m_socket->setPeerVerifyName(m_options.certificateName.isEmpty()
                ? m_url.host(QUrl::FullyEncoded)
                : m_options.certificateName);
        connect(
            m_socket, &QSslSocket::connected, this, [this] { m_socket->startClientEncryption(); });
        connect(m_socket, &QSslSocket::encrypted, this, [this] { request(); });
        connect(m_socket, &QSslSocket::readyRead, this, [this] { read(); });
        // Bytes still buffered are fed before the reader is closed, because finish() aborts the
        // socket.
        connect(m_socket, &QSslSocket::disconnected, this, [this] {
            read();
            m_reader.close();
            finish();
        });
        connect(
            m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
                // The request asks for the connection to be closed, so a remote close after
                // sending is a normal end of the answer. Before sending it is a failure like the
                // others.
                if (error == QAbstractSocket::RemoteHostClosedError && m_sent) {
                    read();
                    m_reader.close();
                }
                finish();
            });
        // Certificate errors are not ignored; they end the fetch before a request is sent.
        connect(m_socket, &QSslSocket::sslErrors, this, [this] { finish(); });
        m_timer.start(m_options.timeout);
        // The checked address itself: a second resolution could give another.
        m_socket->connectToHost(addresses.front(), quint16(m_url.port(kHttpsPort)));
    }

    void request()
    {
        // The encoded form keeps spaces and line breaks out of the request line. An empty path
        // becomes "/", so a URL with just the query q=1 asks for `/?q=1`.
        QByteArray target = m_url.path(QUrl::FullyEncoded).toUtf8();
        if (target.isEmpty())
            target = "/";
        if (m_url.hasQuery())
            target += "?" + m_url.query(QUrl::FullyEncoded).toUtf8();
        QByteArray host = m_url.host(QUrl::FullyEncoded).toUtf8();
        // QUrl returns an IPv6 host without its brackets, but the Host header needs them to tell
        // the address from a port.
        if (host.contains(':'))
            host = "[" + host + "]";
        if (m_url.port() != -1 && m_url.port() != kHttpsPort)
            host += ":" + QByteArray::number(m_url.port());
        m_socket->write("GET " + target + " HTTP/1.1\r\nHost: " + host
            + "\r\nAccept: text/html\r\nUser-Agent: Mozilla/5.0\r\nAccept-Encoding: identity\r\n"
              "Connection: close\r\n\r\n");
        // read() does nothing until this is set.
        m_sent = true;
        m_timer.start(m_options.timeout); // the whole answer within the time
    }

    void read()
    {
        if (!m_socket || !m_sent || m_finished)
            return;
        while (m_socket->bytesAvailable() > 0
            && m_reader.state() != PreviewResponseReader::State::done
            && m_reader.state() != PreviewResponseReader::State::failed) {
            const QByteArray bytes = m_socket->read(64 * 1024);
            m_reader.feed(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        }
        const auto state = m_reader.state();
        // Status and type are judged as soon as the body begins, so an unwanted answer is dropped
        // without loading the rest.
        const bool refused = state == PreviewResponseReader::State::body
            && (m_reader.status() != 200 || !htmlType());
        if (state == PreviewResponseReader::State::done
            || state == PreviewResponseReader::State::failed || refused)
            finish();
    }

    // A substring search, since the type may carry parameters such as a charset.
    bool htmlType() const { return m_reader.contentType().find("text/html") != std::string::npos; }

    // The common exit for success, failure and timeout. Several signals may lead here for one
    // fetch, so the guard makes the first call count and ended() fire once.
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.stop();
        // A redirect also fails this test: it is not followed and leaves the page empty.
        if (m_reader.done() && m_reader.status() == 200 && htmlType())
            m_page = m_reader.body();
        if (m_socket) {
            // Disconnecting first keeps abort() from calling back into the handlers above.
            m_socket->disconnect(this);
            m_socket->abort();
        }
        // Emitted last, because the waiting coroutine may resume inside this call and read the
        // page at once.
        emit ended();
    }

    LinkPreviewFetcher::Options m_options;
    QUrl m_url;
    QTimer m_timer;
    // Null until the addresses have passed the check; owned by this object as its parent.
    QSslSocket *m_socket = nullptr;
    PreviewResponseReader m_reader;
    std::optional<std::string> m_page;
    bool m_resolved = false;
    bool m_sent = false;
    bool m_finished = false;
};

bool isLocalHost(const QString &host)
{
    QString name = host.toLower();
    // A final dot marks a fully qualified name, so "localhost." has to be treated like
    // "localhost".
    if (name.endsWith(u'.'))
        name.chop(1);
    return name == u"localhost" || name.endsWith(u".local");
}

} // namespace

std::vector<FoundLink> findLinks(const QString &text)
{
    static const QRegularExpression link(QStringLiteral("(?:https?://|www\\.)[^\\s<>\"']+"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    static const QString trailing = QStringLiteral(".,;:!?)]}\u00BB\"'");
    std::vector<FoundLink> links;
    auto matches = link.globalMatch(text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        const qsizetype start = match.capturedStart();
        qsizetype end = match.capturedEnd();
        while (end > start) {
            const QChar last = text[end - 1];
            if (!trailing.contains(last))
                break;
            if (last == u')' && QStringView(text).mid(start, end - start).contains(u'('))
                break;
            --end;
        }
        const QString candidate = text.mid(start, end - start);
        const QString url = candidate.toLower().startsWith(u"www.")
            ? QStringLiteral("https://") + candidate
            : candidate;
        const QUrl parsed(url);
        if (!parsed.isValid() || parsed.host().isEmpty() || !parsed.host().contains(u'.'))
            continue;
        links.push_back({start, end, url});
    }
    return links;
}

std::optional<QString> previewLink(const QString &text)
{
    for (const auto &link : findLinks(text)) {
        const QString candidate = text.mid(link.start, link.end - link.start);
        if (candidate.toLower().startsWith(u"https://"))
            return candidate;
    }
    return std::nullopt;
}

bool LinkPreviewTransport::isPublic(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR b = address.toIPv6Address();
        if (b[0] < 0x20 || b[0] > 0x3F)
            return false; // all but global unicast, mapped and compatible IPv4 among them
        // 6to4 addresses carry an IPv4 address inside, which the IPv4 rules below would not see.
        if (b[0] == 0x20 && b[1] == 0x02)
            return false;
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 2)
            return false;
        // The range reserved for documentation.
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8)
            return false;
        return true;
    }
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 v4 = address.toIPv4Address();
    // The first three octets, enough for all the ranges below. With a first octet of 172, a second
    // of 20 is refused as private and 32 passes.
    const int a = int(v4 >> 24), b = int((v4 >> 16) & 0xFF), c = int((v4 >> 8) & 0xFF);
    if (a == 0 || a == 10 || a == 127 || a >= 224)
        return false;
    if ((a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254)
        || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 0) || (a == 192 && b == 168)
        || (a == 192 && b == 88 && c == 99) || (a == 198 && (b == 18 || b == 19))
        || (a == 198 && b == 51 && c == 100) || (a == 203 && b == 0 && c == 113))
        return false;
    return true;
}

LinkPreviewFetcher::LinkPreviewFetcher()
    : LinkPreviewFetcher(Options {})
{ }

LinkPreviewFetcher::LinkPreviewFetcher(Options options)
    : m_options(std::move(options))
{ }

QCoro::Task<std::optional<LinkPreview>> LinkPreviewFetcher::fetch(QString url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    // URLs with a user name or password are refused along with other schemes.
    if (!parsed.isValid() || parsed.scheme() != u"https" || parsed.host().isEmpty()
        || !parsed.userInfo().isEmpty())
        co_return std::nullopt;
    const QString host = parsed.host(QUrl::FullyEncoded);
    QHostAddress literal;
    // A literal address can be judged right away; a host name has to wait until its addresses are
    // known.
    if (isLocalHost(host) || (literal.setAddress(host) && !m_options.allowed(literal)))
        co_return std::nullopt;

    auto fetch = std::make_unique<PreviewFetch>(m_options, parsed);
    fetch->start();
    // If start() already finished, the signal has been emitted and waiting for it would never
    // resume.
    if (!fetch->finished())
        co_await qCoro(fetch.get(), &PreviewFetch::ended);
    // Copied out before the object is handed over for deletion.
    const std::optional<std::string> page = fetch->page();
    fetch.release()->deleteLater(); // its socket may still be in a signal of its own
    if (!page)
        co_return std::nullopt;
    co_return parse(url, QString::fromUtf8(page->data(), qsizetype(page->size())));
}

std::optional<LinkPreview> LinkPreviewFetcher::parse(const QString &url, const QString &html)
{
    // The fallbacks depend on whether a value was found, not on its content: an empty og:title
    // still keeps the title element from being used.
    auto title = metaValue(html, u"og:title");
    if (!title)
        title = titleElement(html);
    auto description = metaValue(html, u"og:description");
    if (!description)
        description = metaValue(html, u"description");
    // A title is required for a preview, a description is optional.
    const auto cleanTitle = cleaned(title, 200);
    if (!cleanTitle)
        return std::nullopt;
    const auto cleanDescription = cleaned(description, 400);
    LinkPreview preview;
    preview.url = url.toStdString();
    preview.title = cleanTitle->toStdString();
    if (cleanDescription)
        preview.description = cleanDescription->toStdString();
    return preview;
}

// The factory takes nothing from its Ref, and the fetcher it makes runs with default Options.
const core::state::Provider<LinkPreviewFetcher> linkPreviewFetcherProvider {"linkPreviewFetcher",
    [](core::state::Ref &) { return std::make_shared<LinkPreviewFetcher>(); },
    /*keepAlive=*/true};

} // namespace chats

#include "link_previews.moc"
