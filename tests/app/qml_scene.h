#pragma once

// A QML scene for tests: loads inline QML into an offscreen window, finds items by objectName,
// clicks them and saves screenshots under the build folder.

#include "settle.h"

#include <QDir>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace app_testing {

class QmlScene
{
public:
    explicit QmlScene(
        const QByteArray &qml, QSize size = {480, 600}, const QVariantMap &properties = {})
    {
        m_window.resize(size);
        // Where this Qt's module builder puts our modules; not yet a default import path.
        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&m_engine);
        component.setData(qml, QUrl("qrc:/test/Scene.qml"));
        if (!component.isReady()) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        m_root.reset(qobject_cast<QQuickItem *>(component.createWithInitialProperties(properties)));
        if (!m_root) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        m_root->setParentItem(m_window.contentItem());
        m_window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&m_window));
        m_root->setSize(size);
        settleLayout();
    }

    QQuickItem *root() const { return m_root.get(); }
    QQmlEngine &engine() { return m_engine; }

    // By objectName, in the object tree and else in the visual tree (a repeater's items have
    // no object parent).
    QQuickItem *item(const char *name) const
    {
        if (!m_root)
            return nullptr;
        const QString wanted = QString::fromLatin1(name);
        if (auto *found = m_root->findChild<QQuickItem *>(wanted))
            return found;
        return findVisual(m_window.contentItem(), wanted);
    }

    // Lets bindings and layouts catch up with the last change before items are measured.
    void settleLayout()
    {
        QCoreApplication::processEvents();
        (void)m_window.grabWindow(); // a frame runs the pending polish of every layout
    }

    void click(QQuickItem *target)
    {
        settleLayout();
        ASSERT_TRUE(target);
        const QPointF centre
            = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&m_window, Qt::LeftButton, {}, centre.toPoint());
    }

    // Clicks `target` (a text field) and types `text` into it.
    void type(QQuickItem *target, const QString &text)
    {
        click(target);
        keys(text);
    }

    // Types `text` into whatever holds the keyboard, with no click first.
    void keys(const QString &text)
    {
        // Key events that carry the text; QTest types into widgets only.
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(&m_window, &press);
            QCoreApplication::sendEvent(&m_window, &release);
        }
        settleLayout();
    }

    void press(Qt::Key key)
    {
        QTest::keyClick(&m_window, key);
        settleLayout();
    }

    QQuickWindow &window() { return m_window; }

    // The text of the tooltip (or other popup) the window shows now; empty when none shows.
    QString shownPopupText() { return popupText(m_window.contentItem(), false); }

    // Brings the pointer onto the middle of `target` from the window's corner and returns the
    // popup text that shows within two seconds, or the last one seen.
    QString popupOver(QQuickItem *target, const QString &expected)
    {
        QTest::mouseMove(&m_window, QPoint(2, 2));
        QTest::mouseMove(&m_window,
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        const bool shown = QTest::qWaitFor([&] { return shownPopupText() == expected; }, 2000);
        return shown ? expected : shownPopupText();
    }

    // Saves the window as <build>/screenshots/<name>.png and returns the path.
    QString screenshot(const QString &name)
    {
        settleLayout();
        QDir().mkpath(VESK_SCREENSHOT_DIR);
        const QString path = QDir(VESK_SCREENSHOT_DIR).filePath(name + ".png");
        EXPECT_TRUE(m_window.grabWindow().save(path));
        return path;
    }

private:
    static QString popupText(QQuickItem *from, bool inPopup)
    {
        for (QQuickItem *child : from->childItems()) {
            if (!child->isVisible())
                continue;
            const bool popup
                = inPopup || QByteArray(child->metaObject()->className()).contains("PopupItem");
            const auto text = child->property("text").toString();
            if (popup && !text.isEmpty())
                return text;
            if (const auto inner = popupText(child, popup); !inner.isEmpty())
                return inner;
        }
        return {};
    }

    static QQuickItem *findVisual(QQuickItem *from, const QString &name)
    {
        for (QQuickItem *child : from->childItems()) {
            if (child->objectName() == name)
                return child;
            if (auto *found = findVisual(child, name))
                return found;
        }
        return nullptr;
    }

    QQmlEngine m_engine;
    QQuickWindow m_window;
    std::unique_ptr<QQuickItem> m_root;
};

} // namespace app_testing
