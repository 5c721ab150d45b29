/*
 * Collects the parts of one request and turns them into a core::HttpRequest, then helps read the
 * answer. The chained setters store path values, headers, query pairs and the serialized body;
 * path mistakes and body failures are held back until prepare, which throws them as HttpFailure
 * before the client is called. prepare is const and builds from stored state, so the order of the
 * setters matters only among query pairs and repeated names. infoOf, answerJson and readFailure
 * serve the template run, which sends the prepared request.
 */
#include "api/operations/call.h"

#include <QVariantList>

namespace api {
namespace {

// Plain ASCII ranges, independent of the locale. Bytes from 0x80 up match none of them, so each
// byte of a multi-byte UTF-8 character is encoded on its own.
bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

// Everything but the unreserved characters is encoded, so "/", "?", "#" and "%" in a value stay
// data inside their segment.
std::string encodeSegment(std::string_view value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and the
        // shift below would index before kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // High half first, then low: "/" is 0x2F, giving '2' and then 'F', so "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// Security::None yields an empty list, which prepare still stores under "secure".
QVariantList securityList(Security security)
{
    QVariantList list;
    if (security == Security::DeviceSecret)
        list.append(QVariantMap {{"type", "http"}, {"scheme", "bearer"}, {"name", "DeviceSecret"}});
    return list;
}

core::HttpFailure templateFailure(const QString &description, std::string cause)
{
    return core::HttpFailure(core::HttpFailureKind::Other, description, std::move(cause));
}

} // namespace

Call::Call(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers,
    QByteArray method, std::string_view pathTemplate, Security security)
    : m_client(std::move(client))
    , m_serializers(&serializers)
    , m_method(std::move(method))
    , m_pathTemplate(pathTemplate)
    , m_security(security)
{ }

// Giving a name twice keeps the last value. Whether the name occurs in the template is checked
// later, in prepare.
Call &Call::path(std::string_view name, std::string_view value)
{
    m_pathValues.insert_or_assign(std::string(name), std::string(value));
    return *this;
}

Call &Call::path(std::string_view name, std::int64_t value)
{
    return path(name, std::to_string(value));
}

Call &Call::header(const QByteArray &name, std::string_view value)
{
    m_headers.set(name, QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    return *this;
}

Call &Call::query(std::string_view name, std::string_view value)
{
    return addQuery(name, std::string(value));
}

Call &Call::query(std::string_view name, std::int64_t value)
{
    return addQuery(name, std::to_string(value));
}

// The shared end of the query overloads. Pairs are appended, so a repeated name is sent twice
// instead of replacing the first, unlike path values.
Call &Call::addQuery(std::string_view name, std::string value)
{
    m_query.emplace_back(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
        QString::fromStdString(value));
    return *this;
}

// May throw; body catches that and keeps the message in m_bodyFailure for prepare to raise.
void Call::writeBody(const Json &json)
{
    // Strict: text that is not UTF-8 fails here rather than going out altered.
    const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::strict);
    m_body = QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Drops trailing slashes of the base so that it joins a path starting with "/" without doubling
// it. The text is for failure messages; the request itself uses the path alone.
QString Call::describe(const QString &path) const
{
    QString base = m_client->options().baseUrl.toString(QUrl::FullyEncoded);
    while (base.endsWith(u'/'))
        base.chop(1);
    return QString::fromLatin1(m_method) + u' ' + base + path;
}

core::HttpRequest Call::prepare(CallOptions options) const
{
    // 1. Path: each parameter is one segment, whatever its text.
    std::string path;
    std::size_t used = 0;
    // Holds the first problem found. The loop carries on after it, so the description shows the
    // whole path; a missing userId, for instance, appears as "/api/v1/users//request-key".
    std::optional<std::string> pathFailure;
    for (std::size_t i = 0; i < m_pathTemplate.size();) {
        const char c = m_pathTemplate[i];
        if (c != '{') {
            path += c;
            ++i;
            continue;
        }
        const std::size_t close = m_pathTemplate.find('}', i);
        // For "/api/v1/users/{userId}" the brace is at 14 and the close at 21, so this takes 6
        // characters from 15 and the scan resumes at 22. Without a closing brace the rest of the
        // template becomes the name and the loop ends.
        const std::string name = m_pathTemplate.substr(i + 1, close - i - 1);
        i = close == std::string::npos ? m_pathTemplate.size() : close + 1;
        const auto value = m_pathValues.find(name);
        if (value == m_pathValues.end()) {
            pathFailure = pathFailure.value_or("path parameter \"" + name + "\" not given");
            continue;
        }
        ++used;
        // Dots are unreserved, so encoding would leave "." and ".." as they are, and URL handling
        // could resolve them as steps to another path. An empty value would leave no segment at
        // all.
        if (value->second.empty() || value->second == "." || value->second == "..")
            pathFailure = pathFailure.value_or(
                "path parameter \"" + name + "\" cannot stand as one path segment");
        path += encodeSegment(value->second);
    }
    const QString encodedPath
        = QString::fromLatin1(path.data(), static_cast<qsizetype>(path.size()));
    const QString description = describe(encodedPath);
    // Catches values whose name no placeholder used. The count works because each name stands once
    // in a template; an earlier failure takes precedence, being the more exact message.
    if (!pathFailure && used != m_pathValues.size())
        pathFailure = "a path parameter is not in the path template";
    if (pathFailure)
        throw templateFailure(description, *pathFailure);

    core::HttpRequest request;
    request.path = encodedPath;
    // 2. Headers: parameters first; the caller's entries replace those of the same name.
    request.headers = m_headers;
    for (const auto &[name, value] : options.headers.entries())
        request.headers.set(name, value);
    // 3. Metadata.
    request.extra.insert("secure", securityList(m_security));
    // Runs after "secure" is set, so a caller's entry with that key replaces it.
    for (auto it = options.extra.cbegin(); it != options.extra.cend(); ++it)
        request.extra.insert(it.key(), it.value());
    // 4. Method.
    request.method = m_method;
    // 5. Body: written earlier; a failure stops the call here, before anything is sent.
    if (m_bodyFailure)
        throw templateFailure(description, "writing the request record failed: " + *m_bodyFailure);
    if (m_body) {
        request.body = m_body;
        request.contentType = "application/json";
    }
    // 6. Query.
    request.query = m_query;
    // options is this function's own copy and is not used again, so its token can be moved out.
    request.cancelToken = std::move(options.cancelToken);
    request.maxAnswerBytes = m_maxAnswerBytes;
    request.answerTimeout = m_answerTimeout;
    return request;
}

// Copies rather than moves, because run still needs the answer for its JSON and, if reading fails,
// for the failure.
ResponseInfo Call::infoOf(const core::HttpResponse &answer)
{
    ResponseInfo info;
    info.status = answer.status;
    info.statusText = answer.statusText;
    info.headers = answer.headers;
    info.redirected = answer.redirected;
    info.requestDescription = answer.requestDescription;
    info.extra = answer.extra;
    return info;
}

// The client decodes answers once in the server's key order, so an any-JSON member holds its
// value as it was sent; an interceptor that replaced the decoded answer is read as it left it.
const Json &Call::answerJson(const core::HttpResponse &answer)
{
    // run checks that json is set before calling this. The result refers into the answer, which
    // must stay alive while it is read.
    return *answer.json;
}

core::HttpFailure Call::readFailure(const core::FormatError &e, core::HttpResponse answer)
{
    // Copied first: the answer is moved in the same argument list below, where the order of
    // evaluation is not fixed.
    QString description = answer.requestDescription;
    return core::HttpFailure(core::HttpFailureKind::Other, std::move(description),
        std::string("reading the answer failed: ") + e.what(), std::move(answer));
}

} // namespace api
