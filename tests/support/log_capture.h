#pragma once

// Collects, while it lives, what one logging category writes: a test can show that the log keeps
// the technical cause the screen's sentence leaves out.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testing_support {

class LogCapture
{
public:
    explicit LogCapture(QString category)
        : m_category(std::move(category))
        , m_previous(qInstallMessageHandler(&LogCapture::handle))
    {
        current() = this;
    }
    ~LogCapture()
    {
        current() = nullptr;
        qInstallMessageHandler(m_previous);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QStringList &lines() const { return m_lines; }
    QString text() const { return m_lines.join(QLatin1Char('\n')); }
    void clear() { m_lines.clear(); }

private:
    static LogCapture *&current()
    {
        static LogCapture *instance = nullptr;
        return instance;
    }

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        auto *self = current();
        if (self && context.category && self->m_category == QLatin1String(context.category))
            self->m_lines << message;
        if (self && self->m_previous)
            self->m_previous(type, context, message);
    }

    QString m_category;
    QtMessageHandler m_previous;
    QStringList m_lines;
};

} // namespace testing_support
