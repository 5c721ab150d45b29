#pragma once

// The chat screen's composer: the text with its draft, typing signal and link preview, replies
// and edits of own messages, photos from the picker or the clipboard, emoji, and the resume of
// a paused send queue. It changes the chat only through the chat's controller.

#include "features/chats/presentation/chat_composer_host.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

namespace core::session {
class Completion;
}

namespace chats {

class ChatController;
struct ChatScreenState;

class ChatComposerModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by App for the chat screen")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool editing READ editing NOTIFY modeChanged)
    Q_PROPERTY(bool replying READ replying NOTIFY modeChanged)
    // The banner's quote: "Изменение" and the edited text, or the replied-to message's quote.
    Q_PROPERTY(QString bannerAuthor READ bannerAuthor NOTIFY modeChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY modeChanged)
    // 8000, or 7951 while a photo's caption is edited.
    Q_PROPERTY(int textLimit READ textLimit NOTIFY modeChanged)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY sendEnabledChanged)
    // A loaded preview (host and title), else an offer to load one on request.
    Q_PROPERTY(bool previewShown READ previewShown NOTIFY previewChanged)
    Q_PROPERTY(QString previewHost READ previewHost NOTIFY previewChanged)
    Q_PROPERTY(QString previewTitle READ previewTitle NOTIFY previewChanged)
    Q_PROPERTY(bool previewOffered READ previewOffered NOTIFY previewChanged)
    Q_PROPERTY(bool previewLoading READ previewLoading NOTIFY previewChanged)
    Q_PROPERTY(bool choosingPhotos READ choosingPhotos NOTIFY chatChanged)
    Q_PROPERTY(bool photoEnabled READ photoEnabled NOTIFY chatChanged)
    Q_PROPERTY(bool hasPaused READ hasPaused NOTIFY chatChanged)
    Q_PROPERTY(bool resumeEnabled READ resumeEnabled NOTIFY chatChanged)
    // [{name, emoji: [..]}] for the emoji picker.
    Q_PROPERTY(QVariantList emojiCategories READ emojiCategories CONSTANT)

public:
    static constexpr int kDraftDelayMs = 600;
    static constexpr int kPreviewDelayMs = 700;
    static constexpr std::int64_t kTypingEveryMicros = 4000000;

    ChatComposerModel(std::shared_ptr<ChatController> controller, std::string peerId,
        QString peerName, ChatComposerHost host, QObject *parent = nullptr);
    // Saves a draft whose delay is still pending.
    ~ChatComposerModel() override;

    // A quote block: the author label and text for a message, or for none.
    static std::pair<QString, QString> quote(
        const LocalMessage *message, const std::string &peerId, const QString &peerName);

    QString text() const { return m_text; }
    // The user's change of the text (typing, pasting, emoji).
    void setText(const QString &text);
    bool editing() const { return m_editing.has_value(); }
    bool replying() const { return m_replyTo.has_value(); }
    QString bannerAuthor() const;
    QString bannerText() const;
    int textLimit() const;
    bool sendEnabled() const;
    bool previewShown() const { return m_preview.has_value(); }
    QString previewHost() const;
    QString previewTitle() const;
    bool previewOffered() const { return !m_preview && m_previewOffer.has_value(); }
    bool previewLoading() const { return m_previewLoading; }
    bool choosingPhotos() const { return m_choosingPhotos; }
    bool photoEnabled() const;
    bool hasPaused() const;
    bool resumeEnabled() const;
    QVariantList emojiCategories() const;

    Q_INVOKABLE void send();
    Q_INVOKABLE void startReply(const QString &id);
    Q_INVOKABLE void clearReply();
    Q_INVOKABLE void startEditing(const QString &id);
    Q_INVOKABLE void finishEditing();
    // A key of the text field; whether it was used here.
    Q_INVOKABLE bool handleKey(int key, int modifiers, bool keyDown, bool composing);
    Q_INVOKABLE void dismissPreview();
    Q_INVOKABLE void requestPreview();
    // Inserts in place of the selection [start, end) (no valid selection: at the end); the new
    // cursor position, or -1 when the text would grow past the limit.
    Q_INVOKABLE int insertEmoji(const QString &emoji, int start, int end);
    Q_INVOKABLE void choosePhotos();
    // "Вставить изображение": the clipboard's image, nothing without one.
    Q_INVOKABLE void pasteImage();
    // The paste shortcut: the clipboard's image, else pasteTextRequested().
    Q_INVOKABLE void paste();
    // The file dialog's answer to filesRequested(); empty when it was cancelled.
    Q_INVOKABLE void filesChosen(const QStringList &files);
    // The compose page of composeRequested() was closed.
    Q_INVOKABLE void composeClosed();
    Q_INVOKABLE void resume();

    // The draft as loaded and the timers, for tests.
    bool draftLoaded() const { return m_draftLoaded; }
    bool draftPending() const { return m_draftTimer.isActive(); }
    // The last photo flow's own buffers, wiped when it finished (for tests of the wipes).
    const std::vector<PickedPhoto> &pickedPhotos() const { return m_picked; }

signals:
    void textChanged();
    void modeChanged();
    void sendEnabledChanged();
    void previewChanged();
    void chatChanged();
    void notice(const QString &text);
    void sent();
    void refreshRequested();
    // The text field takes the focus (an edit began, an emoji was chosen).
    void focusRequested();
    // Paste the clipboard's text as the field would.
    void pasteTextRequested();
    // Ask the user for image files; answer with filesChosen().
    void filesRequested();
    // Show the photo compose page over this model; answer with composeClosed() when it goes.
    void composeRequested(QObject *composeModel);

private:
    const ChatScreenState &state() const;
    std::optional<LocalMessage> visibleMessage(const std::string &id) const;
    bool editingPhoto() const;
    std::optional<LocalMessage> lastEditable() const;
    void setInput(const QString &text);
    void changed(); // the listeners of every change, in their order
    void setEditing(std::optional<LocalMessage> message);
    void onState();
    std::int64_t nowMicros() const;

    QCoro::Task<void> doSend();
    QCoro::Task<void> doEdit(LocalMessage message, QString text);
    QCoro::Task<void> loadDraft();
    void scheduleDraft();
    void saveDraft();
    void notifyTyping();
    void schedulePreview();
    QCoro::Task<void> loadPreview(QString link, bool requested);
    QCoro::Task<void> doChoosePhotos(bool fromClipboard, bool pasteText);
    QCoro::Task<QStringList> selectFiles();
    static QCoro::Task<void> sendPhoto(QPointer<ChatComposerModel> self,
        std::shared_ptr<bool> alive, std::shared_ptr<ComposerPhotos> photos,
        std::shared_ptr<ChatController> controller, PickedPhoto bytes, QString caption,
        std::optional<std::string> replyId);
    QCoro::Task<void> doResume();

    std::shared_ptr<ChatController> m_controller;
    std::string m_peerId;
    QString m_peerName;
    ChatComposerHost m_host;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    QString m_text;
    std::optional<LocalMessage> m_replyTo;
    std::optional<LocalMessage> m_editing;
    QString m_textBeforeEdit;
    QTimer m_draftTimer;
    bool m_draftLoaded = false;
    QString m_lastText;
    std::optional<std::int64_t> m_lastTyping; // none: never sent
    std::optional<LinkPreview> m_preview;
    std::optional<QString> m_previewFor;
    std::optional<QString> m_previewDismissed;
    std::optional<QString> m_previewOffer;
    bool m_previewLoading = false;
    QTimer m_previewTimer;
    QString m_previewDue; // what the preview timer loads
    bool m_choosingPhotos = false;
    bool m_lastSendEnabled = false;
    std::shared_ptr<core::session::Completion> m_filesAnswered;
    QStringList m_files;
    std::shared_ptr<core::session::Completion> m_composeClosed;
    std::vector<PickedPhoto> m_picked;
};

} // namespace chats
