/*
 * Sets the default locale, then installs Qt's catalogues and after them a small translator for two
 * dialog labels. Qt asks the translator installed last first, so FileDialogWords is consulted
 * before the catalogues and must pass on whatever it does not know.
 */
#include "toolkit_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>
#include <utility>

Q_LOGGING_CATEGORY(lcToolkitTexts, "app.toolkit")

namespace app {

namespace {

// Labels of Qt Quick's file dialog that Qt 6.4's Russian catalogue does not hold.
class FileDialogWords : public QTranslator
{
public:
    using QTranslator::QTranslator;

    // The base class calls itself empty when no catalogue was loaded, as here, and
    // installTranslator() returns false for an empty translator.
    bool isEmpty() const override { return false; }

    QString translate(const char *context, const char *source, const char * /*disambiguation*/,
        int /*n*/) const override
    {
        static const std::pair<const char *, const char *> words[] = {
            {"Filter", "Фильтр"},
            {"File name", "Имя файла"},
        };
        if (qstrcmp(context, "FileDialog") != 0 || !source)
            return {};
        for (const auto &[english, russian] : words) {
            if (qstrcmp(source, english) == 0)
                return QString::fromUtf8(russian);
        }
        // A null string makes Qt go on to the next translator.
        return {};
    }
};

} // namespace

void installToolkitTexts(QObject *owner)
{
    // Qt Quick's file dialog writes dates in the default locale's form.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    for (const char *catalogue : {"qtbase", "qtdeclarative"}) {
        auto *toolkit = new QTranslator(owner);
        // Builds names such as "qtbase_ru.qm" from the catalogue, the separator and the locale.
        if (toolkit->load(QLocale(QLocale::Russian), QString::fromLatin1(catalogue),
                QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(toolkit);
        } else {
            qCWarning(lcToolkitTexts)
                << "the toolkit's Russian texts are not installed:" << catalogue;
            delete toolkit;
        }
    }
    QCoreApplication::installTranslator(new FileDialogWords(owner));
}

} // namespace app
