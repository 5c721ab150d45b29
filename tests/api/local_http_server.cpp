/*
 * Listens on a free loopback port, collects each connection's bytes until a whole request is
 * there, records it and writes back the next scripted answer. Control runs through Qt signals: a
 * new connection is hooked to serve(), which calls answer() once the request is complete, so an
 * event loop must be running. Script the answers before the client calls; with an empty script the
 * reply is a bare 200. Each connection carries one request, because an answer closes it.
 */
#include "local_http_server.h"

#include <QHostAddress>

namespace api::test {

// Gives the first match when a name occurs twice. A header sent with an empty value returns an
// empty array, not nullopt.
std::optional<QByteArray> ReceivedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

LocalHttpServer::LocalHttpServer()
{
    // Port 0 lets the system pick a free port, so servers in parallel test runs do not collide;
    // baseUrl() reads the port back.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        // Loops because several connections may be waiting when the signal arrives.
        while (auto *socket = m_server.nextPendingConnection()) {
            m_sockets.push_back(socket);
            QObject::connect(
                socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        }
    });
}

LocalHttpServer::~LocalHttpServer()
{
    // Signals are cut first so that aborting cannot call back into serve(). This also ends
    // connections left open by held answers.
    for (auto *socket : m_sockets) {
        socket->disconnect();
        socket->abort();
    }
    m_server.close();
}

QUrl LocalHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

void LocalHttpServer::answerWith(ScriptedAnswer answer)
{
    m_script.push_back(std::move(answer));
}

void LocalHttpServer::serve(QTcpSocket *socket)
{
    // Wait for the whole request: head, then as many body bytes as announced.
    QByteArray data = socket->property("pending").toByteArray() + socket->readAll();
    // Stored before the early returns, since bytes already taken from the socket would otherwise
    // be lost to the next call.
    socket->setProperty("pending", data);
    const auto headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    ReceivedRequest request;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    const auto lines = data.left(headEnd).split('\n');
    const auto requestLine = lines.front().trimmed().split(' ');
    if (requestLine.size() >= 2) {
        request.method = requestLine[0];
        request.target = requestLine[1];
    }
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const auto name = lines[i].left(colon).trimmed();
        const auto value = lines[i].mid(colon + 1).trimmed();
        request.headers.emplace_back(name, value);
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    // The 4 is the blank line's "\r\n\r\n". With headEnd 100 and a Content-Length of 5, the
    // request is complete at 109 bytes.
    if (data.size() - headEnd - 4 < length)
        return;
    request.body = data.mid(headEnd + 4, length);
    socket->setProperty("pending", QByteArray());
    // Recorded before answering, so a request whose answer is held still shows up in received().
    m_received.push_back(std::move(request));
    answer(socket);
}

void LocalHttpServer::answer(QTcpSocket *socket)
{
    // Copied, because the pop below destroys the front entry. With A and B scripted, the answers
    // are A, B, B and so on.
    const ScriptedAnswer scripted = m_script.empty() ? ScriptedAnswer {} : m_script.front();
    if (m_script.size() > 1)
        m_script.pop_front();
    if (scripted.hold)
        return;
    QByteArray out
        = "HTTP/1.1 " + QByteArray::number(scripted.status) + ' ' + scripted.reason + "\r\n";
    if (!scripted.body.isEmpty())
        out += "Content-Type: " + scripted.contentType + "\r\n";
    // A cut-short body of 10 bytes is announced as 110, so the client sees the connection close
    // 100 bytes early.
    const auto announced = scripted.body.size() + (scripted.cutShort ? 100 : 0);
    out += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    out += "X-Served-By: local\r\nConnection: close\r\n\r\n" + scripted.body;
    socket->write(out);
    socket->flush();
    // Closes only after the bytes still waiting have been written, so the answer is not truncated
    // here.
    socket->disconnectFromHost();
}

} // namespace api::test
