/*
 * Keeps the state of one safety-code comparison, from the first display to a single result. The
 * constructor derives the QR rows and the emoji indices; the user then ends the comparison by eye
 * through finish() or by camera through scan() and its answers. m_done closes the dialog's
 * outcome, m_mismatch blocks confirmation by eye, and m_scanning together with m_shown decides
 * whether a scanner's answer still counts. Changes to the displayed state are announced with the
 * single changed() signal.
 */
#include "features/chats/presentation/safety_code_dialog.h"

#include "core/presentation/qr_codes.h"

#include <QVariantMap>

namespace chats {

// An entry's position is its meaning: emoji() looks entries up by index, so reordering the table
// would show other emoji for the same safety number.
const std::array<SafetyEmoji, 64> &safetyEmojiTable()
{
    static const std::array<SafetyEmoji, 64> table {
        {{"🐶", "Собака"}, {"🐱", "Кошка"}, {"🦁", "Лев"}, {"🐎", "Лошадь"}, {"🦄", "Единорог"},
            {"🐷", "Свинья"}, {"🐘", "Слон"}, {"🐰", "Кролик"}, {"🐼", "Панда"}, {"🐓", "Петух"},
            {"🐧", "Пингвин"}, {"🐢", "Черепаха"}, {"🐟", "Рыба"}, {"🐙", "Осьминог"},
            {"🦋", "Бабочка"}, {"🌷", "Цветок"}, {"🌳", "Дерево"}, {"🌵", "Кактус"}, {"🍄", "Гриб"},
            {"🌏", "Земля"}, {"🌙", "Луна"}, {"☁️", "Облако"}, {"🔥", "Огонь"}, {"🍌", "Банан"},
            {"🍎", "Яблоко"}, {"🍓", "Клубника"}, {"🌽", "Кукуруза"}, {"🍕", "Пицца"}, {"🎂", "Торт"},
            {"❤️", "Сердце"}, {"😀", "Улыбка"}, {"🤖", "Робот"}, {"🎩", "Шляпа"}, {"👓", "Очки"},
            {"🔧", "Гаечный ключ"}, {"🎅", "Санта"}, {"👍", "Большой палец"}, {"☂️", "Зонт"},
            {"⌛", "Песочные часы"}, {"⏰", "Будильник"}, {"🎁", "Подарок"}, {"💡", "Лампочка"},
            {"📕", "Книга"}, {"✏️", "Карандаш"}, {"📎", "Скрепка"}, {"✂️", "Ножницы"},
            {"🔒", "Замок"}, {"🔑", "Ключ"}, {"🔨", "Молоток"}, {"☎️", "Телефон"}, {"🏁", "Флаг"},
            {"🚂", "Поезд"}, {"🚲", "Велосипед"}, {"✈️", "Самолёт"}, {"🚀", "Ракета"},
            {"🏆", "Кубок"}, {"⚽", "Мяч"}, {"🎸", "Гитара"}, {"🎺", "Труба"}, {"🔔", "Колокол"},
            {"⚓", "Якорь"}, {"🎧", "Наушники"}, {"📁", "Папка"}, {"📌", "Кнопка"}}};
    return table;
}

// A short tail is kept: 17 digits give a line of three full groups and a second line with the last
// two digits.
QString formatSafetyNumber(const QString &digits)
{
    QStringList lines;
    QStringList groups;
    for (qsizetype at = 0; at < digits.size(); at += 5) {
        groups.append(digits.mid(at, 5));
        if (groups.size() == 3) {
            lines.append(groups.join(QLatin1Char(' ')));
            groups.clear();
        }
    }
    if (!groups.isEmpty())
        lines.append(groups.join(QLatin1Char(' ')));
    return lines.join(QLatin1Char('\n'));
}

SafetyCodeDialogModel::SafetyCodeDialogModel(QString safetyNumber, QString scannableCode,
    QString peerName, bool verified, bool emojiVerified, QObject *parent)
    : QObject(parent)
    , m_number(std::move(safetyNumber))
    , m_scannable(std::move(scannableCode))
    , m_peerName(std::move(peerName))
    , m_qrRows(presentation::qrModules(m_scannable))
    , m_verified(verified)
    , m_emojiVerified(emojiVerified)
{
    // An invalid number leaves m_indices empty, which stands for "no readable code": the number
    // and emoji views are empty, and reject() and both confirmations by eye do nothing. The QR
    // code does not depend on it.
    try {
        m_indices = safetyEmojiIndices(m_number.toStdString());
    } catch (const InvalidSafetyCode &) {
        m_indices.reset();
    }
}

QString SafetyCodeDialogModel::formattedNumber() const
{
    return m_indices ? formatSafetyNumber(m_number) : QString();
}

QVariantList SafetyCodeDialogModel::emoji() const
{
    QVariantList tiles;
    if (!m_indices)
        return tiles;
    int position = 1;
    for (const int index : *m_indices) {
        // The index is used unchecked and must be within 0 to 63.
        const auto &entry = safetyEmojiTable()[static_cast<std::size_t>(index)];
        // Labels count from 1, so the first tile with index 0 reads "1. Собака".
        tiles.append(QVariantMap {{"emoji", QString::fromUtf8(entry.emoji)},
            {"label",
                QString::number(position) + QStringLiteral(". ") + QString::fromUtf8(entry.name)}});
        ++position;
    }
    return tiles;
}

void SafetyCodeDialogModel::toggleDetails()
{
    if (m_scanning)
        return;
    m_details = !m_details;
    emit changed();
}

void SafetyCodeDialogModel::reject()
{
    if (!m_indices || m_done)
        return;
    // Nothing resets this flag, so finish() refuses "full" and "emoji" from here on and only
    // closing remains there.
    m_mismatch = true;
    emit changed();
}

// Ends the dialog at most once. A refused confirmation returns without any signal; a method other
// than "full" and "emoji" closes without a result and is reported as an empty string.
void SafetyCodeDialogModel::finish(const QString &method)
{
    if (m_done)
        return;
    if (method == QLatin1String("full")) {
        if (m_mismatch || m_scanning || !m_indices)
            return;
        m_result = SafetyVerificationMethod::full;
    } else if (method == QLatin1String("emoji")) {
        if (m_mismatch || !m_indices)
            return;
        m_result = SafetyVerificationMethod::emoji;
    }
    // Set before the signals, so a handler that calls finish() again returns at once.
    m_done = true;
    emit changed();
    emit finished(
        method == QLatin1String("full") || method == QLatin1String("emoji") ? method : QString());
}

void SafetyCodeDialogModel::scan()
{
    if (m_scanning || m_done || !m_shown)
        return;
    // Must be set before scanRequested(): a scanner that answers straight away would otherwise
    // have its answer dropped.
    m_scanning = true;
    m_message.clear();
    emit changed();
    emit scanRequested();
}

void SafetyCodeDialogModel::scanEnded()
{
    m_scanning = false;
    emit changed();
}

void SafetyCodeDialogModel::scanFinished(const QString &text)
{
    if (!m_scanning || !m_shown)
        return;
    scanEnded();
    // The dialog may have been finished while the scanner was open. An empty text means that no
    // code was read, which is not a mismatch.
    if (m_done || text.isEmpty())
        return;
    if (matchesScannedCode(m_scannable.toStdString(), text.toStdString())) {
        // A matching scan confirms even without a readable number: the QR code stands alone.
        m_result = SafetyVerificationMethod::full;
        m_done = true;
        emit changed();
        emit finished(QStringLiteral("full"));
        return;
    }
    m_mismatch = true;
    emit changed();
}

void SafetyCodeDialogModel::scanFailed()
{
    if (!m_scanning || !m_shown)
        return;
    // Stored before scanEnded(), whose changed() signal then announces the message together with
    // the end of the scan.
    m_message = QStringLiteral("Камера недоступна. Можно сравнить полный код вручную.");
    scanEnded();
}

// m_shown is not set again, so this object accepts no further scan.
void SafetyCodeDialogModel::dismissed()
{
    m_shown = false;
    m_scanning = false;
}

} // namespace chats
