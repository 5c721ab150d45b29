// Links found in text, the page parser, the answer reader and the guarded fetch. Pages are
// outside input: hostile forms are part of every table. The one real fetch goes to the stand-in
// server through a resolver stub and a test-only permission for its loopback address.
#include "features/chats/application/link_previews.h"
#include "features/chats/data/preview_response_reader.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonObject>
#include <gtest/gtest.h>

using namespace chats;
using Reader = PreviewResponseReader;

namespace {

// Gives an absent link the same marker the tables use, so one string column can expect either a
// link or none, and a failure prints readable text instead of an empty optional.
std::string text(const std::optional<QString> &value)
{
    return value ? value->toStdString() : "<none>";
}

} // namespace

// Runs findLinks over whole messages and compares only the URLs it returns. The start and end
// positions are checked apart, at the end, on a text where characters and UTF-16 units differ in
// number.
TEST(LinkPreviews, FindLinksTrimsPunctuationAndKeepsBalancedParentheses)
{
    const struct
    {
        const char *text;
        std::vector<std::string> urls;
    } cases[] = {
        {"Смотри https://example.com/page.", {"https://example.com/page"}},
        // With an opening parenthesis in the link, both closing ones stay.
        {"(см. https://en.example.org/wiki/Foo_(bar))", {"https://en.example.org/wiki/Foo_(bar))"}},
        {"(см. https://example.org/wiki)", {"https://example.org/wiki"}},
        {"«https://example.org/путь»", {"https://example.org/путь"}},
        {"www.example.com, http://a.example.net!?",
            {"https://www.example.com", "http://a.example.net"}},
        {"HTTPS://Example.COM/X", {"HTTPS://Example.COM/X"}},
        {"https://localhost:8080/x and https://printer.local/", {"https://printer.local/"}},
        {"<https://example.com/a>\"https://example.com/b\"",
            {"https://example.com/a", "https://example.com/b"}},
        {"нет ссылок, только www. и https://", {}},
        {"https://exa mple.com", {}},
        {"https://example.com/a\u00A0b", {"https://example.com/a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> urls;
        // The literals are UTF-8 and hold Cyrillic, guillemets and a no-break space, so they must
        // be decoded as UTF-8 before the search. A Latin-1 conversion would turn those characters
        // into others and change where links end.
        for (const auto &link : findLinks(QString::fromUtf8(c.text)))
            urls.push_back(link.url.toStdString());
        // Comparing whole vectors checks the number and order of the links as well as their text,
        // so an extra link fails the row too.
        EXPECT_EQ(urls, c.urls);
    }
    // Indices are UTF-16 units of the text.
    const QString emoji = QString::fromUtf8("😀 https://example.com.");
    const auto links = findLinks(emoji);
    ASSERT_EQ(links.size(), 1u);
    // The emoji takes two UTF-16 units and the space one, so the link starts at 3. It is 19 units
    // long and the text 23, which puts the exclusive end at 22, just before the final full stop.
    EXPECT_EQ(links[0].start, 3);
    EXPECT_EQ(links[0].end, emoji.size() - 1);
}

TEST(LinkPreviews, OnlyALinkWrittenWithHttpsIsPreviewed)
{
    const struct
    {
        const char *text;
        const char *link;
    } cases[] = {
        {"www.example.com и https://b.example.com/x.", "https://b.example.com/x"},
        {"http://a.example.com www.b.example.com", "<none>"},
        {"HTTPS://Example.com/Path", "HTTPS://Example.com/Path"},
        {"https://localhost/x", "<none>"},
        {"", "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text(previewLink(QString::fromUtf8(c.text))), c.link);
    }
}

// Checks the address rule by itself, without a resolver or a connection. The fetch tests below
// rely on the same rule through the names they resolve.
TEST(LinkPreviews, OnlyPublicAddressesArePublic)
{
    const struct
    {
        const char *address;
        bool isPublic;
    } cases[] = {
        {"8.8.8.8", true},
        {"93.184.216.34", true},
        {"0.1.2.3", false},
        {"10.0.0.1", false},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"100.63.255.255", true},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"169.254.169.254", false},
        {"172.15.0.1", true},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.0.2.1", false},
        {"192.0.0.8", false},
        {"192.88.99.1", false},
        {"192.88.98.1", true},
        {"192.168.1.1", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"255.255.255.255", false},
        {"2a00:1450:4001:80b::200e", true},
        {"2001:4860::8888", true},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:8.8.8.8", false},
        {"::127.0.0.1", false},
        {"2002:7f00:1::1", false},
        {"2001::1", false},
        {"2001:1ff::1", false},
        {"2001:200::1", true},
        {"2001:db8::1", false},
        {"4000::1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        const QHostAddress address(QString::fromLatin1(c.address));
        // A mistyped literal would parse to a null address, which isPublic also rejects, so a row
        // expecting false would pass without testing its range. This stops the test first.
        ASSERT_FALSE(address.isNull());
        EXPECT_EQ(LinkPreviewTransport::isPublic(address), c.isPublic);
    }
    // A null address counts as not public, so an address that failed to parse is refused and not
    // let through.
    EXPECT_FALSE(LinkPreviewTransport::isPublic(QHostAddress()));
}

// Feeds page text straight to the parser, with no network, and checks which source wins for the
// title and the description, how entities are decoded and where long text is cut.
TEST(LinkPreviews, PagesGiveATitleAndADescription)
{
    const QString url = QStringLiteral("https://example.com/");
    // The letter is one UTF-16 unit but two bytes in UTF-8, so the cutting row shows that the
    // limit counts units: 250 letters become 199 and an ellipsis, 200 units in all.
    const QString long250 = QString(250, u'я');
    const struct
    {
        const char *name;
        QString html;
        std::string title;
        std::string description;
    } cases[] = {
        {"open graph first",
            "<title>Т</title><meta property=\"og:title\" content=\"Заголовок\">"
            "<meta property='og:description' content='Описание'>",
            "Заголовок", "Описание"},
        {"content before the name, any case",
            "<META Content=\"Наоборот\" NAME=\"og:title\"><Meta content='d' name='description'>",
            "Наоборот", "d"},
        {"title element and the plain description",
            "<TITLE lang=ru>  Имя\n\t страницы </TITLE><meta name=\"description\" content=\"о\">",
            "Имя страницы", "о"},
        {"an empty og:title wins over the title element",
            "<meta property=\"og:title\" content=\"\"><title>Т</title>", "<none>", ""},
        {"tags go before entities, so written tags stay visible",
            "<title><b>Жирный</b> &lt;i&gt; &AMP; "
            "&#x41;&#66;&nbsp;&mdash;&laquo;&raquo;&hellip;</title>",
            "Жирный <i> & AB —«»…", "<none>"},
        {"numbers out of range and unknown names stay as written",
            "<title>&#0; &#xD800; &#x110000; &#12345678; &bogus; &#x1F600;</title>",
            "&#0; &#xD800; &#x110000; &#12345678; &bogus; \xF0\x9F\x98\x80", "<none>"},
        {"a long title is cut to 200 units with an ellipsis", "<title>" + long250 + "</title>",
            (QString(199, u'я') + QChar(0x2026)).toStdString(), "<none>"},
        {"no title at all", "<p>текст</p><meta name=\"description\" content=\"о\">", "<none>", ""},
        {"a title that is only markup", "<title><img src=x></title>", "<none>", ""},
        {"an unclosed title", "<title>Без конца", "<none>", ""},
        {"a meta tag without a closing quote",
            "<meta property=\"og:title\" content=\"Без кавычки><title>Т</title>", "Т", "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto preview = LinkPreviewFetcher::parse(url, c.html);
        // Without a usable title there is no preview, even if the page has a description, so
        // nothing is left to compare in this row.
        if (c.title == "<none>") {
            EXPECT_FALSE(preview);
            continue;
        }
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->url, url.toStdString());
        EXPECT_EQ(preview->title, c.title);
        EXPECT_EQ(preview->description.value_or("<none>"), c.description);
    }
    // A description is cut to 400 units.
    const auto described = LinkPreviewFetcher::parse(url,
        "<title>t</title><meta name=description content='x'><meta name=\"description\" content=\""
            + QString(401, u'д') + "\">");
    // The first meta tag writes its name without quotes and is passed over; had it counted, the
    // description would be the single letter x.
    ASSERT_TRUE(described && described->description);
    // The input is 401 units, one over the limit, so this fails if the cut is missing or off by
    // one. The string is converted back to QString because size() of the UTF-8 form would count
    // bytes.
    EXPECT_EQ(QString::fromStdString(*described->description).size(), 400);
}

TEST(LinkPreviews, HostilePagesCostNoMoreThanTheirLength)
{
    // Each would take quadratic time or more under a naive search; the test's time bound is the
    // check.
    const QString url = QStringLiteral("https://example.com/");
    // Each page repeats an opening that never finds its end, or piles up attributes, angle
    // brackets or ampersands. A parser that searched to the end of the page again from each repeat
    // would do work growing with the square of the length.
    const QString pages[] = {
        QStringLiteral("<meta ").repeated(40000),
        QStringLiteral("<meta property='og:title' ").repeated(9000),
        "<meta " + QStringLiteral("content='x' ").repeated(20000),
        QStringLiteral("<title").repeated(40000),
        "<title>" + QStringLiteral("<").repeated(200000) + "</title>",
        "<title>" + QStringLiteral("&a").repeated(100000) + "</title>",
    };
    for (const auto &page : pages) {
        // The result is dropped on purpose: whether these pages yield a preview is left open, and
        // only getting through them in time counts.
        const auto preview = LinkPreviewFetcher::parse(url, page);
        (void)preview;
    }
    const auto lots = LinkPreviewFetcher::parse(
        url, QStringLiteral("<meta property='og:title' ").repeated(9000) + "content='В конце'>");
    // The content attribute stands some 234,000 characters into the text (9,000 repeats of 26),
    // yet it is still found. So the parser may not keep its time bound by giving up early on a
    // long tag.
    ASSERT_TRUE(lots);
    EXPECT_EQ(lots->title, "В конце");
}

// The reader takes bytes as they come and moves to done or failed by itself; close() tells it that
// the connection ended. The table covers the three ways a body can end and the malformed answers
// that must be rejected.
TEST(PreviewResponseReader, ReadsAnswersByLengthChunkedOrToTheEnd)
{
    // In a row, closed says whether the connection ends after the bytes, and body is compared only
    // when the state is done. Chunk sizes are hexadecimal: A announces the ten characters of ",
    // world!!!". The size 1000000000 is 2 to the power of 36, hence past 32 bits. Bytes after a
    // full Content-Length, like EXTRA, are left out of the body.
    const struct
    {
        const char *name;
        std::string bytes;
        bool closed;
        Reader::State state;
        std::string body;
    } cases[] = {
        {"by length",
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
            false, Reader::State::done, "hello"},
        {"chunked with extensions and trailers",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n, "
            "world!!!\r\n0\r\n"
            "X-Trailer: 1\r\n\r\n",
            false, Reader::State::done, "hello, world!!!"},
        {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", true, Reader::State::done, "all of it"},
        {"no reason", "HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n", false, Reader::State::done, ""},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true,
            Reader::State::failed, "short"},
        {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
            Reader::State::failed, "hel"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, Reader::State::failed, ""},
        {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, Reader::State::failed, ""},
        {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, Reader::State::failed, ""},
        {"folded header", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n  ; charset=x\r\n\r\n",
            false, Reader::State::failed, ""},
        {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false,
            Reader::State::failed, ""},
        {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx", false,
            Reader::State::failed, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
            false, Reader::State::failed, ""},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", false,
            Reader::State::failed, ""},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx", false,
            Reader::State::failed, ""},
        {"compressed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
            Reader::State::failed, ""},
        {"two content types", "HTTP/1.1 200 OK\r\nContent-Type: a\r\nContent-Type: b\r\n\r\n",
            false, Reader::State::failed, ""},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
            Reader::State::failed, ""},
        {"chunk size past 32 bits",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000\r\n", false,
            Reader::State::failed, ""},
        {"chunk data not ended by a line",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n", false,
            Reader::State::failed, "x"},
        {"bare line feeds", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\nx\n", false,
            Reader::State::failed, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and one byte at a time: the same outcome.
        for (const bool bytewise : {false, true}) {
            // A reader keeps its state between calls, so both passes need a fresh one.
            Reader reader;
            if (bytewise) {
                // Feeding single bytes splits line ends, chunk sizes and header names across
                // calls, which a reader that looked only at the current piece would misread. The
                // view points at the loop variable and is valid only for this turn of the loop.
                for (const char b : c.bytes)
                    reader.feed(std::string_view(&b, 1));
            } else {
                reader.feed(c.bytes);
            }
            // The same call has two meanings: it completes a body that has neither a length nor
            // chunks, and it fails one whose announced length or chunk has not fully arrived.
            if (c.closed)
                reader.close();
            EXPECT_EQ(reader.state(), c.state) << (bytewise ? "bytewise" : "whole");
            if (c.state == Reader::State::done) {
                EXPECT_EQ(reader.body(), c.body);
            }
        }
    }
}

TEST(PreviewResponseReader, StopsAtItsBounds)
{
    Reader head;
    // No blank line ever ends this header, and the status line in front pushes the total past
    // kMaxHead. The reader must fail on size alone, without waiting for the connection to close.
    head.feed("HTTP/1.1 200 OK\r\nX: " + std::string(Reader::kMaxHead, 'a'));
    EXPECT_EQ(head.state(), Reader::State::failed);

    // Endless chunk lines and endless pages stop; a page stops at the bound and is kept.
    Reader line;
    // Zeros are valid hexadecimal digits and keep the chunk size at 0 however many arrive, so a
    // check on the value would never trip. Only a limit on the line's length stops this.
    line.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '0'));
    EXPECT_EQ(line.state(), Reader::State::failed);

    Reader page;
    page.feed("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    // The head gives no length, so the body runs until closed or full. Three pieces make 196,608
    // bytes and leave the reader in the body state; the fourth brings 262,144 and the tail four
    // more. The last piece is kept whole, so the size ends four past kMaxBody. Changing the piece
    // size breaks that sum.
    const std::string piece(65536, 'x');
    for (int i = 0; i < 3; ++i)
        page.feed(piece);
    EXPECT_EQ(page.state(), Reader::State::body);
    page.feed(piece + "tail");
    EXPECT_EQ(page.state(), Reader::State::done);
    EXPECT_TRUE(page.truncated());
    EXPECT_EQ(page.body().size(), Reader::kMaxBody + 4);
    page.feed("more");
    EXPECT_EQ(page.body().size(), Reader::kMaxBody + 4) << "nothing is taken once done";
}

namespace {

// The server is shared between tests along with its log and scripted answers, so a test that
// counts requests has to call reset() first.
StandInServer &server()
{
    return StandInServer::shared();
}

// Names resolve only through this table; every question is counted.
struct StubResolver
{
    std::map<QString, QList<QHostAddress>> names;
    int questions = 0;

    // The returned function holds a pointer to this resolver, so the resolver must outlive any
    // fetcher using it; the tests declare it first for that reason. It calls done before
    // returning, and a host missing from the table gets an empty list, like a name that does not
    // resolve.
    LinkPreviewFetcher::Lookup lookup()
    {
        return [this](const QString &host, std::function<void(QList<QHostAddress>)> done) {
            ++questions;
            const auto found = names.find(host);
            done(found == names.end() ? QList<QHostAddress> {} : found->second);
        };
    }
};

QList<QHostAddress> addresses(std::initializer_list<const char *> texts)
{
    QList<QHostAddress> out;
    for (const char *t : texts)
        out.push_back(QHostAddress(QString::fromLatin1(t)));
    return out;
}

} // namespace

// Goes through the whole fetch, from URL to name lookup to address check, and expects it to end
// before any request reaches the server.
TEST(LinkPreviewFetch, NamesResolvingToAnyNonPublicAddressAreNotFetched)
{
    server().reset();
    StubResolver resolver;
    // The mixed rows put a public address first and a forbidden one second: a single bad address
    // refuses the name, so checking only the first would not do. The last row resolves to nothing.
    const struct
    {
        const char *host;
        QList<QHostAddress> resolved;
    } kinds[] = {
        {"loopback.test", addresses({"127.0.0.1"})},
        {"loopback6.test", addresses({"::1"})},
        {"private.test", addresses({"10.1.2.3"})},
        {"private172.test", addresses({"172.20.0.5"})},
        {"home.test", addresses({"192.168.0.1"})},
        {"linklocal.test", addresses({"169.254.169.254"})},
        {"linklocal6.test", addresses({"fe80::1"})},
        {"uniquelocal.test", addresses({"fd00::1"})},
        {"multicast.test", addresses({"224.0.0.251"})},
        {"multicast6.test", addresses({"ff02::fb"})},
        {"mapped.test", addresses({"::ffff:127.0.0.1"})},
        {"mappedpublic.test", addresses({"::ffff:93.184.216.34"})},
        {"carrier.test", addresses({"100.64.0.1"})},
        {"unspecified.test", addresses({"0.0.0.0"})},
        {"mixed.test", addresses({"93.184.216.34", "127.0.0.1"})},
        {"mixedlater.test", addresses({"2a00:1450::1", "fe80::1"})},
        {"nothing.test", {}},
    };
    for (const auto &kind : kinds)
        resolver.names[QString::fromLatin1(kind.host)] = kind.resolved;

    // The allowed option is left unset, so the ordinary address rule applies. The server's own TLS
    // settings, certificate name and port are given so that a loopback address wrongly let through
    // would really reach it and show up in the log.
    LinkPreviewFetcher::Options options;
    options.lookup = resolver.lookup();
    options.tls = server().sslConfiguration();
    options.certificateName = QStringLiteral("127.0.0.1");
    LinkPreviewFetcher fetcher(options);
    const int port = server().origin().port();
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.host);
        const auto url
            = QStringLiteral("https://%1:%2/page").arg(QString::fromLatin1(kind.host)).arg(port);
        const auto fetched = settle(fetcher.fetch(url));
        // A refusal is not an error: the task succeeds and carries an empty optional. Callers
        // therefore need no failure path for links that cannot be previewed.
        ASSERT_TRUE(fetched.succeeded());
        EXPECT_FALSE(*fetched.value);
    }
    // One question per name: a refused name is not looked up again.
    EXPECT_EQ(resolver.questions, int(std::size(kinds)));

    // Refused before anyone is asked: other schemes, credentials, local names and literals.
    const char *refused[] = {"http://example.com/", "https://user:pw@example.com/",
        "https://localhost/", "https://LocalHost./", "https://printer.local/", "https://10.0.0.1/",
        "https://[::1]/", "https://[::ffff:7f00:1]/", "https://127.1/", "https://2130706433/",
        "ftp://example.com/", "https:///nohost", "не ссылка"};
    for (const char *url : refused) {
        SCOPED_TRACE(url);
        const auto fetched = settle(fetcher.fetch(QString::fromUtf8(url)));
        ASSERT_TRUE(fetched.succeeded());
        EXPECT_FALSE(*fetched.value);
    }
    // The stub knows none of these hosts, so a lookup would also have ended in an empty result.
    // The unchanged count is what shows that they were turned away before the resolver.
    EXPECT_EQ(resolver.questions, int(std::size(kinds)));
    EXPECT_TRUE(server().log().isEmpty()) << "no page was asked for";
}

// Plays one fetcher against the server in a fixed order: a good page, an oversized one, four
// refused answers, a slow one, and last a second fetcher without the certificate name. The request
// count in the middle depends on that order.
TEST(LinkPreviewFetch, APageIsFetchedFromTheCheckedAddressOnly)
{
    server().reset();
    StubResolver resolver;
    resolver.names[QStringLiteral("page.test")] = addresses({"127.0.0.1"});
    LinkPreviewFetcher::Options options;
    options.lookup = resolver.lookup();
    // This fetch alone may reach the local test page.
    options.allowed = [](const QHostAddress &a) { return a == QHostAddress::LocalHost; };
    options.tls = server().sslConfiguration();
    options.certificateName = QStringLiteral("127.0.0.1");
    // Short enough for the slow page below to end quickly; the delay and the upper limit checked
    // there are chosen around this value.
    options.timeout = std::chrono::milliseconds(1500);
    LinkPreviewFetcher fetcher(options);
    const int port = server().origin().port();
    const QString url = QStringLiteral("https://page.test:%1/preview/page?q=1").arg(port);

    // Queues one answer for the page; several queued answers are used up in the order given. The
    // body travels as Base64 so that its UTF-8 bytes reach the fetcher unchanged inside a JSON
    // order.
    const auto answer = [](int status, const char *type, const QByteArray &body) {
        QJsonObject order {{"method", "GET"}, {"path", "/preview/page"}, {"status", status},
            {"rawBase64", QString::fromLatin1(body.toBase64())},
            {"headers", QJsonObject {{"content-type", type}}}};
        server().script(order);
    };
    answer(200, "text/html; charset=utf-8",
        "<html><head><meta property=\"og:title\" content=\"Страница &amp; тест\">"
        "<meta name=\"description\" content=\"Описание\"></head></html>");
    const auto fetched = settle(fetcher.fetch(url));
    ASSERT_TRUE(fetched.succeeded());
    ASSERT_TRUE(*fetched.value);
    EXPECT_EQ((*fetched.value)->url, url.toStdString());
    EXPECT_EQ((*fetched.value)->title, "Страница & тест");
    EXPECT_EQ((*fetched.value)->description, "Описание");
    // The name is resolved once for both the check and the connection. A second lookup could
    // return a different address from the one that was checked.
    EXPECT_EQ(resolver.questions, 1);
    const QJsonObject seen = server().log().last().toObject();
    EXPECT_EQ(seen.value("rawPath").toString(), "/preview/page");
    const QJsonObject headers = seen.value("headers").toObject();
    // The connection goes to an IP address, but the Host header still carries the name and port
    // from the link, which servers need to pick the right site.
    EXPECT_EQ(headers.value("host").toString(), QStringLiteral("page.test:%1").arg(port));
    EXPECT_EQ(headers.value("accept").toString(), "text/html");
    EXPECT_EQ(headers.value("user-agent").toString(), "Mozilla/5.0");

    // A page past the bound is read up to it: the title at its start still counts.
    answer(200, "text/html", "<title>Большая</title>" + QByteArray(600 * 1024, 'x'));
    // The body is over 614,400 bytes, more than the reader keeps. Reaching the bound ends the
    // reading as done and not as failed, so the part already read is still parsed.
    const auto big = settle(fetcher.fetch(url));
    ASSERT_TRUE(big.succeeded() && *big.value);
    EXPECT_EQ((*big.value)->title, "Большая");

    // Redirects, other types and other statuses give nothing; nothing follows a redirect.
    server().redirectNext("GET", "/preview/page", "https://127.0.0.1/elsewhere", 301);
    answer(200, "application/xhtml+xml", "<title>XHTML</title>");
    answer(200, "TEXT/HTML", "<title>Заглавные</title>");
    answer(404, "text/html", "<title>Нет</title>");
    // The names follow the order in which the four answers were queued. The upper-case row shows
    // that the content type is compared with case, so TEXT/HTML is refused although the page has a
    // title.
    for (const char *name : {"redirect", "xhtml", "upper-case type", "404"}) {
        SCOPED_TRACE(name);
        const auto refused = settle(fetcher.fetch(url));
        ASSERT_TRUE(refused.succeeded());
        EXPECT_FALSE(*refused.value);
    }
    // Two pages and four refused answers make six requests: nothing was retried, and the redirect
    // caused no further request here.
    EXPECT_EQ(server().log().size(), 6);

    // A page that never answers ends with the time bound.
    server().delayNext("GET", "/preview/page", 5000);
    const auto started = std::chrono::steady_clock::now();
    const auto slow = settle(fetcher.fetch(url));
    ASSERT_TRUE(slow.succeeded());
    EXPECT_FALSE(*slow.value);
    // The limit lies between the 1,500 ms timeout and the 5,000 ms delay, so it holds only if the
    // timeout ended the fetch, with room to spare for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));

    // The test page's certificate does not name the link's host: without the test name the
    // handshake fails.
    options.certificateName.clear();
    // This page would give a preview if it were read, so the empty result below comes from the
    // handshake and not from the content.
    answer(200, "text/html", "<title>Т</title>");
    // The temporary fetcher lives until the end of this full statement, so it is still there while
    // settle waits for the task.
    const auto unnamed = settle(LinkPreviewFetcher(options).fetch(url));
    ASSERT_TRUE(unnamed.succeeded());
    EXPECT_FALSE(*unnamed.value);
}
