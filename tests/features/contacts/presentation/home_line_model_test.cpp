// The home list's rows follow each line by its id: a new arrangement changes, moves, inserts and
// removes rows, so a line that stays keeps its row and the view keeps its item.
#include "features/contacts/presentation/home_line_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <algorithm>
#include <gtest/gtest.h>
#include <set>

using namespace contacts;

namespace {

// The unread count defaults to 0, so two calls with the same id give equal maps, and a staying
// line counts as changed only where a case passes another count.
QVariantMap line(const char *id, int unread = 0)
{
    return {{QStringLiteral("kind"), QStringLiteral("contact")},
        {QStringLiteral("id"), QString::fromLatin1(id)}, {QStringLiteral("unread"), unread}};
}

QString idAt(const QAbstractItemModel &model, int row)
{
    return model.data(model.index(row, 0), HomeLineModel::LineRole)
        .toMap()
        .value(QStringLiteral("id"))
        .toString();
}

} // namespace

TEST(HomeLineModel, ANewArrangementKeepsEveryStayingLineInItsOwnRow)
{
    const struct
    {
        const char *why;
        QVariantList from;
        QVariantList to;
        std::set<QString> changed; // the staying lines whose data changed
        // Expected only where the new arrangement repeats an id: two lines sharing an id can't be
        // told apart by it, so the rows can't be followed and the model has to start over.
        bool reset;
    } cases[] = {
        {"nothing changed", {line("a"), line("b"), line("c")}, {line("a"), line("b"), line("c")},
            {}, false},
        {"one line's count", {line("a"), line("b"), line("c")},
            {line("a"), line("b", 3), line("c")}, {"b"}, false},
        {"a line comes to the top", {line("a"), line("b"), line("c")},
            {line("c", 5), line("a"), line("b")}, {"c"}, false},
        {"one goes, one comes", {line("a"), line("b"), line("c")},
            {line("a"), line("d"), line("c")}, {}, false},
        {"the order reversed", {line("a"), line("b"), line("c"), line("d")},
            {line("d"), line("c"), line("b"), line("a")}, {}, false},
        {"the first lines", {}, {line("a"), line("b")}, {}, false},
        {"the last lines go", {line("a"), line("b")}, {}, {}, false},
        {"an id twice", {line("a"), line("b")}, {line("b"), line("a"), line("b", 2)}, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        HomeLineModel model;
        // Attached before the first setLines, so it watches both calls; in Fatal mode a breach of
        // the item model rules aborts the run.
        QAbstractItemModelTester tester(
            &model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.setLines(c.from);
        // The id is stored beside the index because the index alone can't tell later which line it
        // was taken for.
        std::vector<std::pair<QString, QPersistentModelIndex>> held;
        for (int row = 0; row < model.rowCount(); ++row)
            held.emplace_back(idAt(model, row), QPersistentModelIndex(model.index(row, 0)));
        // The spies start after the first setLines, so they record only the step from `from` to
        // `to`.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

        model.setLines(c.to);

        // Has to stop the test on a mismatch: with too many rows, the loop below would read past
        // the end of c.to.
        ASSERT_EQ(model.rowCount(), c.to.size());
        for (int row = 0; row < model.rowCount(); ++row)
            EXPECT_EQ(model.data(model.index(row, 0), HomeLineModel::LineRole), c.to.at(row));
        EXPECT_EQ(model.lines(), c.to);
        EXPECT_EQ(resets.count(), c.reset ? 1 : 0);
        // A reset invalidates persistent indexes and replaces the row signals, so the checks below
        // make sense only without one.
        if (c.reset)
            continue;
        std::set<QString> changed;
        // Rows are looked up in the final arrangement, so a signal has to fit it: c, moved from
        // row 2 to the top with count 5, must be found at row 0.
        for (const auto &signal : changes) {
            const auto top = signal.at(0).toModelIndex();
            const auto bottom = signal.at(1).toModelIndex();
            for (int row = top.row(); row <= bottom.row(); ++row)
                changed.insert(idAt(model, row));
        }
        EXPECT_EQ(changed, c.changed);
        for (const auto &[heldId, index] : held) {
            const QString id = heldId; // a lambda cannot take a structured binding in clang 14
            // In "one goes, one comes", a and c stay, while b's index has to turn invalid although
            // d now stands in row 1.
            const bool stays = std::any_of(c.to.begin(), c.to.end(),
                [&](const QVariant &l) { return l.toMap().value("id").toString() == id; });
            SCOPED_TRACE(id.toStdString());
            EXPECT_EQ(index.isValid(), stays);
            if (stays && index.isValid()) {
                EXPECT_EQ(idAt(model, index.row()), id);
            }
        }
    }
}
