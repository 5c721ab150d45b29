/*
 * Tests the registration form's model from the fields and the consent tick down to the request at
 * the test server. A submit goes through the fixture's controller, and the model then shows what
 * the shared state says: an active account, field errors, or a pending attempt whose stored values
 * fill and lock the form. The server is told in advance to drop or refuse requests, and a restart
 * is played by dropping the controller. The page links are tested with a replaced URL opener.
 */
#include "account_fixture.h"
#include "core/config/product_site.h"
#include "features/accounts/presentation/registration_screen_model.h"

#include <QSignalSpy>

using namespace accounts;
using accounts::test::AccountFixture;
using accounts::test::server;

namespace {

class RegistrationScreenModelTest : public AccountFixture
{
protected:
    // Makes sure that the controller is there before the model is built on the container. The
    // caller owns the model, which must go before the container it refers to.
    std::unique_ptr<RegistrationScreenModel> screen()
    {
        controller();
        return std::make_unique<RegistrationScreenModel>(*container);
    }
    // Fills the form as a user does and presses the button; waits for the controller.
    void fillAndSubmit(RegistrationScreenModel &model, const QString &nickname,
        const QString &displayName, bool consent = true)
    {
        model.setNickname(nickname);
        model.setDisplayName(displayName);
        model.setConsent(consent);
        model.submit();
        // If the model refuses to submit, no run has started and the wait ends at once, so the
        // helper also serves for a submit without consent.
        ASSERT_TRUE(spinUntil([&] { return !controller()->isRunning(); }));
    }
};

} // namespace

TEST_F(RegistrationScreenModelTest, ANewAccountNeedsTheConsentTickAndThenRegisters)
{
    auto model = screen();
    EXPECT_FALSE(model->pendingMode());
    EXPECT_EQ(model->title(), QStringLiteral("Создание аккаунта"));
    EXPECT_EQ(model->subtitle(), QStringLiteral("Выберите ник, по которому вас смогут найти."));
    EXPECT_EQ(model->submitLabel(), QStringLiteral("Зарегистрироваться"));
    EXPECT_TRUE(model->showLinkButton());
    EXPECT_TRUE(model->fieldsEnabled());
    EXPECT_FALSE(model->canSubmit());

    // The done key without the tick does nothing.
    fillAndSubmit(*model, QStringLiteral("anna"), QString(), /*consent=*/false);
    // Submit checks the consent itself; a disabled button would not stop the keyboard.
    EXPECT_TRUE(server().log("POST", "/api/v1/users").isEmpty());
    EXPECT_EQ(state().account, std::nullopt);

    QSignalSpy canSubmit(model.get(), &RegistrationScreenModel::canSubmitChanged);
    // The nickname is still in the form from the call above, so the tick is the only thing missing
    // and changes canSubmit exactly once.
    model->setConsent(true);
    EXPECT_TRUE(model->canSubmit());
    EXPECT_EQ(canSubmit.count(), 1);
    model->submit();
    // Checked before the event loop runs, so busy comes from submit itself and not from an answer
    // of the server.
    EXPECT_TRUE(model->busy()) << "the button shows the spinner at once";
    EXPECT_FALSE(model->canSubmit());
    EXPECT_FALSE(model->fieldsEnabled());
    ASSERT_TRUE(spinUntil([&] { return state().account && state().account->isActive(); }));
    EXPECT_FALSE(model->busy());
}

TEST_F(RegistrationScreenModelTest, FieldErrorsShowUnderTheFieldsAndKeepTheText)
{
    auto model = screen();
    // Both fields are wrong, a leading digit in one and a line feed in the other, and one submit
    // has to report both.
    fillAndSubmit(*model, QStringLiteral("1bad"), QStringLiteral("Bad\nname"));
    EXPECT_EQ(model->nicknameError(),
        QStringLiteral("Ник: 2–31 символ, первая — латинская буква. Буквы и цифры можно "
                       "разделять одним символом . - или _."));
    EXPECT_EQ(model->displayNameError(),
        QStringLiteral("Имя слишком длинное или содержит управляющие символы."));
    EXPECT_EQ(model->nickname(), QStringLiteral("1bad"));
    EXPECT_TRUE(model->fieldsEnabled());
    EXPECT_TRUE(model->canSubmit()) << "a corrected submit works at once";

    // Valid values clear the old messages and register in the same submit.
    fillAndSubmit(*model, QStringLiteral("bea"), QStringLiteral("Bea"));
    EXPECT_TRUE(model->nicknameError().isEmpty());
    EXPECT_TRUE(state().account && state().account->isActive());
}

TEST_F(RegistrationScreenModelTest, ALostAttemptIsContinuedWithTheStoredValuesAfterARestart)
{
    // Enough lost requests for the whole first attempt to end without an answer. The account then
    // stays stored as pending, because the server may or may not know it.
    server().dropNext("POST", "/api/v1/users", 5);
    {
        // The block ends the model's life before the controller is dropped below.
        auto model = screen();
        fillAndSubmit(*model, QStringLiteral(" clara "), QStringLiteral("  Клара "));
        EXPECT_TRUE(model->pendingMode());
        EXPECT_EQ(model->title(), QStringLiteral("Завершение регистрации"));
        EXPECT_EQ(model->submitLabel(), QStringLiteral("Продолжить регистрацию"));
        EXPECT_EQ(model->nickname(), QStringLiteral("clara")) << "as stored: trimmed";
        EXPECT_EQ(model->displayName(), QStringLiteral("Клара"));
        // The fields are locked because the attempt goes on with the stored id, nickname and
        // secret, and other text in the form would not match them.
        EXPECT_FALSE(model->fieldsEnabled());
        EXPECT_FALSE(model->showLinkButton());
        EXPECT_FALSE(model->errorText().isEmpty());
    }

    // The tick is not remembered: after a restart it is needed again.
    dropController();
    restart();
    auto model = screen();
    EXPECT_TRUE(model->pendingMode());
    EXPECT_EQ(model->nickname(), QStringLiteral("clara"));
    EXPECT_FALSE(model->consent());
    EXPECT_FALSE(model->canSubmit());
    // The setter can still be called while the field is locked. The name must not reach the
    // request, which the last check confirms.
    model->setNickname(QStringLiteral("ignored"));
    model->setConsent(true);
    model->submit();
    ASSERT_TRUE(spinUntil([&] { return state().account && state().account->isActive(); }));
    EXPECT_EQ(state().account->nickname, "clara") << "the stored attempt is sent, not the form";
}

TEST_F(RegistrationScreenModelTest, ATakenNicknameLeavesPendingModeWithTheTypedValues)
{
    // The refusal comes with status 200 and is told only by the body, so the status alone does not
    // mean success.
    server().answerNext("POST", "/api/v1/users", 200,
        QJsonObject {{"ok", false}, {"account", QJsonValue::Null},
            {"errors", QJsonObject {{"nicknameTaken", true}}}});
    auto model = screen();
    fillAndSubmit(*model, QStringLiteral("emil"), QStringLiteral("Эмиль"));
    // A taken nickname can never be registered by repeating the attempt, so the pending account is
    // given up and the form opens again with its text for another choice.
    EXPECT_FALSE(model->pendingMode());
    EXPECT_TRUE(model->fieldsEnabled());
    EXPECT_EQ(model->nickname(), QStringLiteral("emil"));
    EXPECT_EQ(model->displayName(), QStringLiteral("Эмиль"));
    EXPECT_EQ(model->nicknameError(), QStringLiteral("Этот ник уже занят. Выберите другой."));
}

TEST_F(RegistrationScreenModelTest, OpensTheSitePagesAndAsksForTheLinkScreen)
{
    std::vector<QUrl> opened;
    // Replaced before the model is built, so the links end in this list and not in a real browser.
    // Returning true reports that the page was opened.
    container->overrideWithValue(
        core::urlOpenerProvider, std::make_shared<core::UrlOpener>([&](const QUrl &url) {
            opened.push_back(url);
            return true;
        }));
    auto model = screen();
    QSignalSpy pages(model.get(), &RegistrationScreenModel::pageRequested);
    model->openTerms();
    model->openPrivacy();
    model->openDeviceLink();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].path(), QStringLiteral("/ru/terms"));
    EXPECT_EQ(opened[1].path(), QStringLiteral("/ru/privacy"));
    // The device link is a page inside the application: it is requested by a signal and does not
    // go through the opener, which is why only two addresses were recorded.
    ASSERT_EQ(pages.count(), 1);
    EXPECT_EQ(pages.at(0).at(0).toString(), QStringLiteral("newDeviceLink"));
    EXPECT_EQ(model->unopenedLink(), QString());
}

// Without a browser the page's address shows for the user to open by hand, until a page opens.
TEST_F(RegistrationScreenModelTest, APageTheBrowserDoesNotOpenLeavesItsAddress)
{
    // The opener holds this flag by reference, so changing it later makes the same opener succeed.
    bool works = false;
    container->overrideWithValue(core::urlOpenerProvider,
        std::make_shared<core::UrlOpener>([&](const QUrl &) { return works; }));
    auto model = screen();
    model->openTerms();
    EXPECT_EQ(model->unopenedLink(), core::productSitePage(QStringLiteral("/ru/terms")).toString());
    // A second failure replaces the address, so the one shown belongs to the page asked for last.
    model->openPrivacy();
    EXPECT_EQ(
        model->unopenedLink(), core::productSitePage(QStringLiteral("/ru/privacy")).toString());
    works = true;
    // A page that opens clears the address, although it is not the page that failed last.
    model->openTerms();
    EXPECT_EQ(model->unopenedLink(), QString());
}
