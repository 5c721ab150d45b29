/*
 * Checks the screen that names a new device before a link session opens. Showing a code and
 * scanning one both pass the same name check, which ends either in sessionRequested with the name
 * and the scanned text or in a notice. A suggested name may arrive later through the loader given
 * to the model, and HeldSuggestion lets a test choose that moment.
 */
#include "core/state/async_holder.h"
#include "features/devices/presentation/new_device_link_screen_model.h"
#include "settle.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using devices::NewDeviceLinkScreenModel;

namespace {

// A suggestion that arrives when the test says so.
struct HeldSuggestion
{
    std::shared_ptr<core::state::AsyncHolder<QString>> gate
        = std::make_shared<core::state::AsyncHolder<QString>>();

    std::function<QCoro::Task<QString>()> loader()
    {
        // The loader shares the gate and does not point at this helper.
        auto held = gate;
        return [held]() -> QCoro::Task<QString> {
            const auto name = co_await held->value();
            co_return *name;
        };
    }
    void arrive(const QString &name)
    {
        gate->settle(core::state::AsyncHolder<QString>::State(std::make_shared<QString>(name)));
        // Lets the waiting model take the name before the test looks at it.
        QCoreApplication::processEvents();
    }
};

} // namespace

TEST(NewDeviceLinkScreenModel, OpensTheSessionOnlyWithANameOfOneTo64Characters)
{
    // The limit applies after trimming and counts characters, not bytes. Two spaces, 64 letters
    // and a tab are 67 typed characters and pass as 64; 64 Cyrillic letters pass although they
    // take 128 bytes in UTF-8.
    const struct
    {
        const char *why;
        QString typed;
        QString opened; // empty: refused
    } cases[] = {
        {"64 characters", QString(64, u'ж'), QString(64, u'ж')},
        {"trimmed to 64", QStringLiteral("  ") + QString(64, u'a') + QStringLiteral("\t"),
            QString(64, u'a')},
        {"65 after trimming", QString(65, u'a'), {}},
        {"only spaces", QStringLiteral("   "), {}},
        {"empty", QString(), {}},
        {"a name with markup", QStringLiteral(" <b>Ноут</b> "), QStringLiteral("<b>Ноут</b>")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Without a loader no suggestion can replace the typed name.
        NewDeviceLinkScreenModel model(nullptr);
        QSignalSpy opened(&model, &NewDeviceLinkScreenModel::sessionRequested);
        QSignalSpy notices(&model, &NewDeviceLinkScreenModel::notice);
        model.setDeviceName(c.typed);
        model.showCode();
        model.scanned(QStringLiteral("vesk-link:v2:a:b:c"));
        if (c.opened.isEmpty()) {
            EXPECT_EQ(opened.size(), 0);
            // One notice for showCode and one for scanned: each attempt is refused separately.
            ASSERT_EQ(notices.size(), 2);
            EXPECT_EQ(notices[0][0].toString(), QStringLiteral("Укажите название до 64 символов."));
        } else {
            EXPECT_EQ(notices.size(), 0);
            ASSERT_EQ(opened.size(), 2);
            EXPECT_EQ(opened[0][0].toString(), c.opened);
            // An empty second argument asks for a code to be shown; a scanned text is passed on
            // unchanged.
            EXPECT_EQ(opened[0][1].toString(), QString());
            EXPECT_EQ(opened[1][1].toString(), QStringLiteral("vesk-link:v2:a:b:c"));
        }
    }
}

TEST(NewDeviceLinkScreenModel, TakesTheSuggestedNameUnlessTheUserTypedMeanwhile)
{
    {
        HeldSuggestion suggestion;
        NewDeviceLinkScreenModel model(suggestion.loader());
        // The stand-by name while the suggestion is still on its way.
        EXPECT_EQ(model.deviceName(), QStringLiteral("Linux"));
        suggestion.arrive(QStringLiteral("workstation"));
        EXPECT_EQ(model.deviceName(), QStringLiteral("workstation"));
    }
    {
        HeldSuggestion suggestion;
        NewDeviceLinkScreenModel model(suggestion.loader());
        model.setDeviceName(QStringLiteral("Мой ноутбук"));
        suggestion.arrive(QStringLiteral("workstation"));
        EXPECT_EQ(model.deviceName(), QStringLiteral("Мой ноутбук"));
    }
    {
        // The screen went before the name came.
        HeldSuggestion suggestion;
        auto model = std::make_unique<NewDeviceLinkScreenModel>(suggestion.loader());
        model.reset();
        // Nothing is left to compare; the round exercises the late arrival itself.
        suggestion.arrive(QStringLiteral("workstation"));
    }
}
