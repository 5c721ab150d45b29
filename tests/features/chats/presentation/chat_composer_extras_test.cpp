// The composer's link previews, emoji, photos and the resume of a paused queue, over a real chat
// engine with a fake photo runtime, file picker and clipboard.
#include "chat_composer_fixture.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/presentation/emoji_table.h"

using namespace chats;
using namespace chats::test;

namespace {

LinkPreview previewOf(const std::string &url)
{
    return LinkPreview {url, "Заголовок страницы", std::nullopt};
}

using ComposerPreviewTest = ChatComposerTest;

TEST_F(ComposerPreviewTest, AutomaticPreviewsLoadOnceTheLinkStoppedChanging)
{
    automaticPreviews = true;
    previewAnswer = previewOf("https://news.example/b");
    const auto model = composer();
    model->setText("смотри https://news.example/a");
    // Replaces the first link before its delay has run out, so only the second one may appear in
    // `fetched`.
    model->setText("смотри https://news.example/b");
    EXPECT_FALSE(model->previewOffered()); // automatic: nothing to ask for
    ASSERT_TRUE(spinUntil([&] { return model->previewShown(); }));
    EXPECT_EQ(fetched, (std::vector<QString> {"https://news.example/b"}));
    EXPECT_EQ(model->previewHost(), "news.example");
    EXPECT_EQ(model->previewTitle(), "Заголовок страницы");

    // A failed automatic fetch shows nothing.
    previewAnswer.reset();
    QSignalSpy notices(model.get(), &ChatComposerModel::notice);
    model->setText("https://other.example");
    ASSERT_TRUE(spinUntil([&] { return fetched.size() == 2; }));
    // Gives a notice that is still on its way the chance to arrive, since the checks below are
    // about nothing happening.
    QCoreApplication::processEvents();
    EXPECT_FALSE(model->previewShown());
    EXPECT_EQ(notices.count(), 0);
}

TEST_F(ComposerPreviewTest, WithoutAutomaticPreviewsALinkIsOfferedAndLoadedOnRequest)
{
    const auto model = composer();
    QSignalSpy notices(model.get(), &ChatComposerModel::notice);
    model->setText("ссылка https://site.example/page");
    EXPECT_TRUE(model->previewOffered());
    // Waits past the delay after which an automatic fetch would have started.
    QTest::qWait(ChatComposerModel::kPreviewDelayMs + 100);
    EXPECT_TRUE(fetched.empty());

    // A failed request says so.
    model->requestPreview();
    ASSERT_TRUE(spinUntil([&] { return notices.count() == 1; }));
    EXPECT_EQ(notices.front().front().toString(), "Не удалось получить превью");
    // A failed request leaves the offer open, so the same link can be asked for again.
    EXPECT_TRUE(model->previewOffered());

    previewAnswer = previewOf("https://site.example/page");
    model->requestPreview();
    ASSERT_TRUE(spinUntil([&] { return model->previewShown(); }));
    EXPECT_FALSE(model->previewOffered());

    // Closed: the same link is not offered again.
    model->dismissPreview();
    EXPECT_FALSE(model->previewShown());
    // The text changes around the link, which shows that the dismissal is remembered for the link
    // and not for the exact text.
    model->setText("ссылка https://site.example/page ещё");
    EXPECT_FALSE(model->previewOffered());
}

TEST_F(ComposerPreviewTest, APreviewGoesOutOnlyWhileItsLinkIsInTheText)
{
    previewAnswer = previewOf("https://site.example/page");
    const auto model = composer();
    const struct
    {
        const char *why;
        QString finalText;
        bool withPreview;
    } cases[] = {
        {"the link stayed", "читай https://site.example/page", true},
        {"the link is gone", "читай без ссылки", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        model->setText("читай https://site.example/page");
        model->requestPreview();
        ASSERT_TRUE(spinUntil([&] { return model->previewShown(); }));
        model->setText(c.finalText);
        // Messages pile up over the rows, so each row waits for one more than it started with.
        const auto count = shown().size();
        model->send();
        ASSERT_TRUE(spinUntil([&] { return shown().size() == count + 1; }));
        EXPECT_EQ(shown().back().preview().has_value(), c.withPreview);
        // Sending clears the preview whether or not it went out with the message.
        EXPECT_FALSE(model->previewShown());
    }
}

using ComposerEmojiTest = ChatComposerTest;

TEST_F(ComposerEmojiTest, ThePickerHoldsFiveCategoriesOf168Emoji)
{
    const auto &table = emojiCategories();
    ASSERT_EQ(table.size(), 5u);
    const QStringList names {"Смайлики", "Жесты и сердца", "Природа", "Еда", "Предметы"};
    // 40 + 4 × 32 = 168.
    const std::vector<qsizetype> counts {40, 32, 32, 32, 32};
    QStringList withSelector;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, names[qsizetype(i)]);
        EXPECT_EQ(table[i].emoji.size(), counts[i]);
        for (const auto &e : table[i].emoji) {
            if (e.endsWith(QChar(0xFE0F)))
                withSelector.push_back(e);
        }
    }
    // Emoji that end in the variation selector U+FE0F, in table order. Losing the selector would
    // change the string, and for the heart `supportedReaction` would then refuse it.
    EXPECT_EQ(withSelector,
        (QStringList {"\u270C\uFE0F", "\u2764\uFE0F", "\u2600\uFE0F", "\u270F\uFE0F",
            "\u2708\uFE0F", "\u26A0\uFE0F"}));
    EXPECT_EQ(table[0].emoji.front(), "😀");
    EXPECT_EQ(table[4].emoji.back(), "\u26A0\uFE0F");
}

TEST_F(ComposerEmojiTest, AnEmojiReplacesTheSelectionWithinTheLimit)
{
    const auto model = composer();
    QSignalSpy notices(model.get(), &ChatComposerModel::notice);
    const QString emoji = "😀"; // two UTF-16 units
    // The returned cursor stands right after the emoji, counted in UTF-16 units: replacing units 1
    // to 3 of "абвгд" gives 1 + 2 = 3. A selection of -1 appends, so three letters give 3 + 2 = 5.
    // In the last row 7998 + 2 lands exactly on 8000.
    const struct
    {
        const char *why;
        QString before;
        int start, end;
        QString after;
        int cursor;
    } cases[] = {
        {"replaces the selection", "абвгд", 1, 3, "а😀гд", 3},
        {"at the cursor", "абв", 1, 1, "а😀бв", 3},
        {"no valid selection: at the end", "абв", -1, -1, "абв😀", 5},
        {"exactly the limit", QString(7998, 'x'), 7998, 7998, QString(7998, 'x') + emoji, 8000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        model->setText(c.before);
        EXPECT_EQ(model->insertEmoji(emoji, c.start, c.end), c.cursor);
        EXPECT_EQ(model->text(), c.after);
    }
    EXPECT_EQ(notices.count(), 0);

    model->setText(QString(7999, 'x'));
    // 7999 + 2 would be 8001, so nothing is inserted: -1 comes back, the text stays as it was and
    // a notice names the limit.
    EXPECT_EQ(model->insertEmoji(emoji, 0, 0), -1);
    EXPECT_EQ(model->text(), QString(7999, 'x'));
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.front().front().toString(), "Сообщение не должно превышать 8000 символов");
}

TEST_F(ComposerEmojiTest, APhotoCaptionIsHeldToItsOwnLimit)
{
    ASSERT_TRUE(*settle(controller->enqueuePhoto(photoDescriptor(), "подпись")).value);
    const auto photoMessage = shown().back().id();
    const auto model = composer();
    QSignalSpy notices(model.get(), &ChatComposerModel::notice);
    model->startEditing(QString::fromStdString(photoMessage));
    ASSERT_TRUE(model->editing());
    EXPECT_EQ(model->text(), "подпись");
    // The stored text also holds the photo placeholder of 47 units and a blank line of 2, which
    // leaves 8000 - 49 = 7951 for the caption.
    EXPECT_EQ(model->textLimit(), 7951);
    // An emptied caption may be saved.
    model->setText("");
    EXPECT_TRUE(model->sendEnabled());

    model->setText(QString(7950, 'x'));
    // 7950 + 2 is one past the caption's limit. An emoji that does not fit is refused whole,
    // unlike text given to `setText`, which is cut.
    EXPECT_EQ(model->insertEmoji("😀", 7950, 7950), -1);
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.front().front().toString(), "Сообщение не должно превышать 7951 символов");
    // Typed or pasted text is cut at the limit.
    model->setText(QString(8000, 'y'));
    EXPECT_EQ(model->text().size(), 7951);
}

using ComposerPhotoTest = ChatComposerTest;

TEST_F(ComposerPhotoTest, PickedPhotosGoThroughTheComposePageAndAreWiped)
{
    const auto theirs = fromBob("пришли фото");
    // Different sizes and fill bytes let the checks below tell the two photos apart.
    picked = {PickedPhoto(3, 0x11), PickedPhoto(5, 0x22)};
    photos->descriptor = photoDescriptor();
    const auto model = composer();
    model->startReply(QString::fromStdString(theirs));
    QSignalSpy asked(model.get(), &ChatComposerModel::filesRequested);
    QSignalSpy page(model.get(), &ChatComposerModel::composeRequested);
    QSignalSpy refreshed(model.get(), &ChatComposerModel::refreshRequested);
    QSignalSpy sent(model.get(), &ChatComposerModel::sent);

    model->choosePhotos();
    ASSERT_TRUE(spinUntil([&] { return asked.count() == 1; }));
    EXPECT_TRUE(model->choosingPhotos());
    EXPECT_FALSE(model->photoEnabled());
    // One file URL and one plain path; both must reach the picker as plain paths.
    model->filesChosen({"file:///tmp/a.jpg", "/tmp/b.png"});
    ASSERT_TRUE(spinUntil([&] { return page.count() == 1; }));
    EXPECT_EQ(chosenFiles, (QStringList {"/tmp/a.jpg", "/tmp/b.png"}));
    ASSERT_EQ(photos->pages.size(), 1u);
    // The page receives the real bytes, while the model keeps its own set, which is wiped further
    // down.
    EXPECT_EQ(photos->pages[0], picked);

    // `photos->send` is the callback the composer handed to the compose page. Calling it plays the
    // user sending one photo from that page: the runtime prepares it, and the message is queued
    // with the caption and the open reply.
    const auto outcome = settle(photos->send(PickedPhoto(3, 0x11), "подпись"));
    ASSERT_TRUE(outcome.succeeded()) << failureText(outcome.error);
    EXPECT_EQ(photos->preparedSizes, (std::vector<std::size_t> {3}));
    EXPECT_EQ(shown().back().photoCaption(), "подпись");
    EXPECT_EQ(shown().back().map().value("replyTo", std::string()), theirs);
    EXPECT_EQ(sent.count(), 1);
    EXPECT_FALSE(model->replying());

    // The choosing state lasts as long as the page is open, even after a photo was sent. Closing
    // the page ends it, asks for one refresh and overwrites the picked bytes.
    model->composeClosed();
    ASSERT_TRUE(spinUntil([&] { return !model->choosingPhotos(); }));
    EXPECT_EQ(refreshed.count(), 1);
    ASSERT_EQ(model->pickedPhotos().size(), 2u);
    // Wiping sets the bytes to zero but keeps the size, so a buffer that was merely emptied would
    // not pass for a wiped one in the size check that follows.
    for (const auto &bytes : model->pickedPhotos())
        EXPECT_EQ(bytes, PickedPhoto(bytes.size(), 0));
    EXPECT_EQ(model->pickedPhotos()[1].size(), 5u);
    // The prepared photo now belongs to a queued message, so it must not be released.
    EXPECT_TRUE(photos->released.empty());
}

TEST_F(ComposerPhotoTest, PhotosPickedWhileTheRuntimeClosesAreWipedAndNothingOpens)
{
    picked = {PickedPhoto(4, 0x33)};
    // The fake picker closes the runtime after the files were chosen but still returns the photos,
    // so the composer holds bytes it can no longer use and has to wipe them.
    closeWhilePicking = true;
    const auto model = composer();
    QSignalSpy page(model.get(), &ChatComposerModel::composeRequested);
    model->choosePhotos();
    ASSERT_TRUE(spinUntil([&] { return model->choosingPhotos(); }));
    model->filesChosen({"/tmp/a.jpg"});
    ASSERT_TRUE(spinUntil([&] { return !model->choosingPhotos(); }));
    // What the picker got from the composer's `active` callback after the close.
    EXPECT_FALSE(stillWanted);
    EXPECT_EQ(page.count(), 0);
    ASSERT_EQ(model->pickedPhotos().size(), 1u);
    EXPECT_EQ(model->pickedPhotos()[0], PickedPhoto(4, 0));
}

TEST_F(ComposerPhotoTest, APhotoThatIsNotQueuedIsReleasedAndTheReasonReachesThePage)
{
    clipboard = PickedPhoto(6, 0x44);
    const auto model = composer();
    QSignalSpy page(model.get(), &ChatComposerModel::composeRequested);
    model->pasteImage();
    ASSERT_TRUE(spinUntil([&] { return page.count() == 1; }));

    const auto refused = photoDescriptor();
    Json broken = refused;
    broken["width"] = 0; // the engine refuses it
    // The order of the rows matters: the fake runtime never opens again once closed, so the row
    // that needs it open comes first. A photo that was prepared but not queued must be released. A
    // runtime closed beforehand expects no release.
    const struct
    {
        const char *why;
        Json descriptor;
        bool closeBefore, closeOnPrepare;
        std::string failure;
        bool releasedOne;
    } cases[] = {
        {"the engine refuses the descriptor", broken, false, false, "Отправка не сохранена.", true},
        {"the runtime closes while preparing", photoDescriptor(), false, true, "Сеанс закрыт.",
            true},
        {"the runtime closed before", photoDescriptor(), true, false, "Сеанс закрыт.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        photos->descriptor = c.descriptor;
        photos->closeOnPrepare = c.closeOnPrepare;
        // All rows share one runtime, so the releases of the previous row have to go before
        // counting.
        photos->released.clear();
        if (c.closeBefore)
            photos->close();
        // One page stays open for all rows: a failed send leaves its callback usable for the next
        // try.
        const auto outcome = settle(photos->send(PickedPhoto(6, 0x44), ""));
        ASSERT_FALSE(outcome.succeeded());
        EXPECT_EQ(failureText(outcome.error), c.failure);
        EXPECT_EQ(photos->released.size(), c.releasedOne ? 1u : 0u);
        if (c.releasedOne) {
            EXPECT_EQ(photos->released[0], c.descriptor.value("id", std::string()));
        }
    }
    model->composeClosed();
    ASSERT_TRUE(spinUntil([&] { return !model->choosingPhotos(); }));
    // Closing the page wipes the pasted image even though none of the sends succeeded.
    EXPECT_EQ(model->pickedPhotos()[0], PickedPhoto(6, 0));
}

TEST_F(ComposerPhotoTest, ThePasteShortcutPastesTextWhenNoPhotoCanBeTaken)
{
    const auto mine = own("моё");
    // The shortcut falls back to pasting text when there is no image or an edit is open. The menu
    // item asks for an image only, so without one it requests neither text nor a page.
    const struct
    {
        const char *why;
        std::optional<PickedPhoto> image;
        bool editing, shortcut;
        int textPastes, pages;
    } cases[] = {
        {"text only on the clipboard", std::nullopt, false, true, 1, 0},
        {"an edit is open: text even with an image", PickedPhoto(2, 1), true, true, 1, 0},
        {"the menu item without an image does nothing", std::nullopt, false, false, 0, 0},
        {"an image opens the compose page", PickedPhoto(2, 1), false, true, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        clipboard = c.image;
        // A new composer for each row, so that an open edit or a spy's count does not carry over.
        const auto model = composer();
        QSignalSpy pastes(model.get(), &ChatComposerModel::pasteTextRequested);
        QSignalSpy page(model.get(), &ChatComposerModel::composeRequested);
        if (c.editing)
            model->startEditing(QString::fromStdString(mine));
        if (c.shortcut)
            model->paste();
        else
            model->pasteImage();
        // Without an image the choosing state ends by itself. With one it stays on until the page
        // closes, so the opened page has to end the wait as well.
        ASSERT_TRUE(spinUntil([&] { return !model->choosingPhotos() || page.count() > 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(pastes.count(), c.textPastes);
        EXPECT_EQ(page.count(), c.pages);
        model->composeClosed();
    }
}

TEST_F(ComposerPhotoTest, ARuntimeThatCannotOpenShowsItsMessage)
{
    // The fixture rethrows `failure` when the composer asks for the photo runtime. The text of a
    // `ChatFailure` is shown as it is; another exception gives the general notice, so its "x"
    // never reaches the user.
    const struct
    {
        const char *why;
        std::exception_ptr failure;
        QString notice;
    } cases[] = {
        {"a failure with a message",
            std::make_exception_ptr(ChatFailure("Приложение заблокировано. Введите PIN.")),
            "Приложение заблокировано. Введите PIN."},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")),
            "Не удалось открыть фотографии"},
    };
    clipboard = PickedPhoto(8, 0x55);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        photosFailure = c.failure;
        const auto model = composer();
        QSignalSpy notices(model.get(), &ChatComposerModel::notice);
        model->pasteImage();
        ASSERT_TRUE(spinUntil([&] { return notices.count() == 1; }));
        EXPECT_EQ(notices.front().front().toString(), c.notice);
        EXPECT_FALSE(model->choosingPhotos());
        // The image was already taken from the clipboard when the runtime failed to open, so it is
        // wiped here too.
        EXPECT_EQ(model->pickedPhotos()[0], PickedPhoto(8, 0));
    }
}

using ComposerResumeTest = ChatComposerTest;

TEST_F(ComposerResumeTest, ResumingSendsThePausedMessages)
{
    own("ушло");
    // This message must be out before `pausedMessage` scripts the server's next answer for the
    // chat; otherwise it could take the refusal meant for the second one.
    ASSERT_TRUE(sentAll(a, bob.id));
    pausedMessage("на паузе");
    const auto model = composer();
    ASSERT_TRUE(model->hasPaused());
    EXPECT_TRUE(model->resumeEnabled());
    model->resume();
    // Resuming goes through the real engine, hence the longer wait. The pause may end before the
    // message is delivered, so `sentAll` is awaited separately before Bob reads his inbox.
    ASSERT_TRUE(spinUntil([&] { return !model->hasPaused(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    // Both messages arrive once and in the order they were written.
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"ушло", "на паузе"}));
}

} // namespace
