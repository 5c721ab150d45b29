#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace presentation {

// Where the application's own file dialogs open: the user's pictures, or the home folder when
// there is no pictures folder; never the folder the program was started in.
class FilePlaces : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QUrl pictures READ pictures CONSTANT)

public:
    using QObject::QObject;
    static QUrl pictures();
};

} // namespace presentation
