// The toolkit's own words as the program's file dialogs show them.
#include "toolkit_texts.h"

#include <QCoreApplication>
#include <QDate>
#include <QLocale>
#include <gtest/gtest.h>

namespace {

TEST(ToolkitTexts, TheFileDialogsLabelsAndDatesAreRussian)
{
    // Installing the texts also changes the default locale, so the earlier one is kept and put
    // back at the end.
    const QLocale before;
    {
        // The inner scope destroys the owner before the last check.
        QObject owner;
        app::installToolkitTexts(&owner);
        EXPECT_EQ(QCoreApplication::translate("FileDialog", "Filter"), QStringLiteral("Фильтр"));
        EXPECT_EQ(
            QCoreApplication::translate("FileDialog", "File name"), QStringLiteral("Имя файла"));
        // Translations are looked up by context, so the same word elsewhere stays English.
        EXPECT_EQ(QCoreApplication::translate("Elsewhere", "Filter"), QStringLiteral("Filter"));
        EXPECT_EQ(QLocale().toString(QDate(2026, 3, 1), QStringLiteral("d MMMM")),
            QStringLiteral("1 марта"));
    }
    QLocale::setDefault(before);
    EXPECT_EQ(QCoreApplication::translate("FileDialog", "Filter"), QStringLiteral("Filter"))
        << "the words go with their owner";
}

} // namespace
