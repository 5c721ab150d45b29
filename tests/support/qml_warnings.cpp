/*
 * Two Qt message handlers share one test of what counts as a QML warning: one fails the running
 * test, the other collects messages for a live QmlWarnings. Both pass messages on to the handler
 * they replaced, so a collector made after failOnQmlWarnings() does not stop a warning from
 * failing the test. Qt takes a plain function as handler, hence the state at file scope.
 */
#include "qml_warnings.h"

#include <gtest/gtest.h>

namespace testing_support {

namespace {

QtMessageHandler g_beforeGuard = nullptr;
// Holds one collector at a time, so two must not overlap.
QmlWarnings *g_collector = nullptr;

void failTheRunningTest(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_beforeGuard)
        g_beforeGuard(type, context, message);
    if (isQmlWarning(type, context, message))
        ADD_FAILURE() << "QML logged: " << message.toStdString();
}

} // namespace

bool isQmlWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg)
        return false;
    const QLatin1String category(context.category ? context.category : "");
    if (category == QLatin1String("qml") || category == QLatin1String("js"))
        return true; // console.warn and console.error of a document
    if (category.startsWith(QLatin1String("qt.qml")))
        return true; // the engine's own, such as a member that overrides a final one
    // The context may name no file, so a location such as Main.qml:12 in the text counts too.
    const QString file = QString::fromUtf8(context.file ? context.file : "");
    return file.endsWith(QLatin1String(".qml")) || message.contains(QLatin1String(".qml:"));
}

void failOnQmlWarnings()
{
    g_beforeGuard = qInstallMessageHandler(&failTheRunningTest);
}

QmlWarnings::QmlWarnings()
    : m_previous(qInstallMessageHandler(&QmlWarnings::handle))
{
    g_collector = this;
}

QmlWarnings::~QmlWarnings()
{
    g_collector = nullptr;
    qInstallMessageHandler(m_previous);
}

void QmlWarnings::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QmlWarnings *self = g_collector;
    if (!self)
        return;
    if (isQmlWarning(type, context, message))
        self->m_messages << message;
    if (self->m_previous)
        self->m_previous(type, context, message);
}

} // namespace testing_support
