/*
 * Rebuilds a variant recursively from a small set of kinds. A refusal at any level travels up as
 * nullopt, so one bad item refuses the whole value and no partial copy gets out. Null is not a
 * refusal: it comes back as a filled optional holding an invalid QVariant.
 */
#include "core/channels/channel_value.h"

#include <QByteArray>
#include <QVariantList>
#include <QVariantMap>

namespace core {

namespace {

// Nesting beyond this is refused rather than walked: a value is built by code, not by users.
constexpr int kMaxDepth = 32;

std::optional<QVariant> copyAt(const QVariant &value, int depth)
{
    // The outermost value has depth 0, so an item inside 32 nested lists is still copied and one
    // inside 33 is refused, even if it is null.
    if (depth > kMaxDepth)
        return std::nullopt;
    // Typed nulls lose their type here; further down, a null int would turn into 0.
    if (!value.isValid() || value.isNull())
        return QVariant();
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QVariant(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QVariant(value.toLongLong());
    case QMetaType::ULongLong: {
        bool ok = false;
        const qulonglong v = value.toULongLong(&ok);
        // 9223372036854775807 still fits; one more would become negative in the cast below.
        if (!ok || v > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return QVariant(static_cast<qint64>(v));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QVariant(value.toDouble());
    case QMetaType::QString: {
        const QString text = value.toString();
        // Building from pointer and length allocates new storage, while a plain copy would share
        // the buffer.
        return QVariant(QString(text.constData(), text.size()));
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return QVariant(QByteArray(bytes.constData(), bytes.size()));
    }
    case QMetaType::QVariantList: {
        QVariantList copy;
        const QVariantList list = value.toList();
        copy.reserve(list.size());
        for (const QVariant &item : list) {
            auto itemCopy = copyAt(item, depth + 1);
            if (!itemCopy)
                return std::nullopt;
            copy.append(std::move(*itemCopy));
        }
        return QVariant(copy);
    }
    case QMetaType::QVariantMap: {
        QVariantMap copy;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            auto itemCopy = copyAt(it.value(), depth + 1);
            if (!itemCopy)
                return std::nullopt;
            copy.insert(QString(it.key().constData(), it.key().size()), std::move(*itemCopy));
        }
        return QVariant(copy);
    }
    default:
        // There is no conversion of near relatives: a QStringList or a QVariantHash is refused
        // too.
        return std::nullopt;
    }
}

} // namespace

std::optional<QVariant> copyChannelValue(const QVariant &value)
{
    return copyAt(value, 0);
}

} // namespace core
