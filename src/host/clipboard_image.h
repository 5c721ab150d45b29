#pragma once

// "zemaro/photo_clipboard": the image on the clipboard as PNG bytes. PNG data passes unchanged;
// other image kinds are converted, and only after their header shows a size within the limits.

#include "core/channels/host_messenger.h"

class QMimeData;

namespace host {

inline constexpr qsizetype kClipboardByteLimit = 31'457'280; // 30 MiB, read and produced
inline constexpr qint64 kClipboardPixelLimit = 60'000'000;

// The answer to "readImage" for what the clipboard holds (null: nothing there).
core::ChannelReply readClipboardImage(const QMimeData *clipboard);

} // namespace host
