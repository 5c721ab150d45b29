#pragma once

// "zemaro/photo_clipboard": the image on the clipboard as the encoded bytes its owner offers, PNG
// first. Nothing is decoded here, on the window's thread: whoever takes the picture decodes it
// under its own limits. A kind other than PNG passes only after its header shows a size within
// the limits.

#include "core/channels/host_messenger.h"

class QMimeData;

namespace host {

inline constexpr qsizetype kClipboardByteLimit = 31'457'280; // 30 MiB
inline constexpr qint64 kClipboardPixelLimit = 60'000'000;

// The answer to "readImage" for what the clipboard holds (null: nothing there).
core::ChannelReply readClipboardImage(const QMimeData *clipboard);

} // namespace host
