#pragma once

// What the QML engine logs about a document (a TypeError, a binding loop, a missing property)
// is a defect in a screen test, not noise: the GUI test main makes every such message fail the
// test that logged it, and a test may also collect them itself.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testing_support {

// A warning or error about a QML document or from its script.
bool isQmlWarning(QtMsgType type, const QMessageLogContext &context, const QString &message);

// For the whole run: each QML warning fails the running test (between tests, the run itself).
void failOnQmlWarnings();

// Collects, while it lives, the QML warnings logged; they still reach the handler before it.
class QmlWarnings
{
public:
    QmlWarnings();
    ~QmlWarnings();
    QmlWarnings(const QmlWarnings &) = delete;
    QmlWarnings &operator=(const QmlWarnings &) = delete;

    const QStringList &messages() const { return m_messages; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QtMessageHandler m_previous;
    QStringList m_messages;
};

} // namespace testing_support
