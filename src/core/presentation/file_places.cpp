/*
 * Resolves the pictures folder afresh on each call, since writableLocation() may name one that
 * does not exist.
 */
#include "file_places.h"

#include <QDir>
#include <QStandardPaths>

namespace presentation {

QUrl FilePlaces::pictures()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QUrl::fromLocalFile(
        !pictures.isEmpty() && QDir(pictures).exists() ? pictures : QDir::homePath());
}

} // namespace presentation
