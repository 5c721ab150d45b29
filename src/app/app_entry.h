#pragma once

class QQuickWindow;

// The one symbol the host resolves. Returns 0 when the root view is shown.
extern "C" __attribute__((visibility("default"))) int vesk_app_start(QQuickWindow *window);
