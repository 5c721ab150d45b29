#pragma once

// Collects, while it lives, what the QML engine logs about a document (a TypeError, a binding
// loop, a missing property): in a screen test each one is a defect.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace app_testing {

class QmlWarnings
{
public:
    QmlWarnings()
        : m_previous(qInstallMessageHandler(&QmlWarnings::handle))
    {
        current() = this;
    }
    ~QmlWarnings()
    {
        current() = nullptr;
        qInstallMessageHandler(m_previous);
    }
    QmlWarnings(const QmlWarnings &) = delete;
    QmlWarnings &operator=(const QmlWarnings &) = delete;

    const QStringList &messages() const { return m_messages; }

private:
    static QmlWarnings *&current()
    {
        static QmlWarnings *instance = nullptr;
        return instance;
    }

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        auto *self = current();
        const QString file = QString::fromUtf8(context.file ? context.file : "");
        if (self && (type == QtWarningMsg || type == QtCriticalMsg)
            && (file.endsWith(QLatin1String(".qml")) || message.contains(QLatin1String(".qml:"))))
            self->m_messages << message;
        if (self && self->m_previous)
            self->m_previous(type, context, message);
    }

    QtMessageHandler m_previous;
    QStringList m_messages;
};

} // namespace app_testing
