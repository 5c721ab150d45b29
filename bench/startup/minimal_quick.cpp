// The baseline: one window with one text, reporting its first frame as Vesk does.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstdio>

// Shows a single text item in a plain window, prints a line once the first frame has been swapped,
// and then stays in the event loop.
int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    QQuickWindow window;
    window.resize(960, 720);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nText { text: \"Vesk\"; font.pixelSize: 32 }", QUrl());
    auto *text = qobject_cast<QQuickItem *>(component.create());
    if (!text)
        return 1;
    text->setParentItem(window.contentItem());
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [] {
            std::printf("first-frame\n");
            // Output to a pipe is buffered in blocks, so without the flush a waiting parent would
            // not see the line.
            std::fflush(stdout);
        },
        Qt::SingleShotConnection);
    window.show();
    return QGuiApplication::exec();
}
