// A tiny plain-HTTP server on 127.0.0.1 for the call template's tests: it records each request
// exactly as it arrived (raw request target included) and answers from a script. The client
// under test is the real one; only the far end is scripted.
#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace api::test {

struct ScriptedAnswer
{
    int status = 200;
    QByteArray reason = "OK";
    QByteArray contentType = "application/json";
    QByteArray body;
    bool hold = false; // never answer (time-outs, cancellation)
    bool cutShort = false; // promise more body than is sent, then close
};

inline ScriptedAnswer jsonAnswer(QByteArray body)
{
    ScriptedAnswer answer;
    answer.body = std::move(body);
    return answer;
}

inline ScriptedAnswer refusal(int status, QByteArray reason, QByteArray body = {})
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.reason = std::move(reason);
    answer.body = std::move(body);
    return answer;
}

inline ScriptedAnswer textAnswer(QByteArray body)
{
    ScriptedAnswer answer = jsonAnswer(std::move(body));
    answer.contentType = "text/plain";
    return answer;
}

inline ScriptedAnswer cutShortAnswer(QByteArray body)
{
    ScriptedAnswer answer = jsonAnswer(std::move(body));
    answer.cutShort = true;
    return answer;
}

inline ScriptedAnswer heldAnswer()
{
    ScriptedAnswer answer;
    answer.hold = true;
    return answer;
}

struct ReceivedRequest
{
    QByteArray method;
    QByteArray target; // path and query as sent
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    std::optional<QByteArray> header(const QByteArray &name) const;
};

class LocalHttpServer
{
public:
    LocalHttpServer();
    ~LocalHttpServer();

    QUrl baseUrl() const;
    // Answers are used in order; the last one repeats.
    void answerWith(ScriptedAnswer answer);
    const std::vector<ReceivedRequest> &received() const { return m_received; }

private:
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket);

    QTcpServer m_server;
    std::deque<ScriptedAnswer> m_script;
    std::vector<ReceivedRequest> m_received;
    std::vector<QTcpSocket *> m_sockets;
};

} // namespace api::test
