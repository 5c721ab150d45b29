#pragma once

class QQuickWindow;

namespace core {
class HostMessenger;
}

// The one symbol the host resolves. `messenger` is App's end of the host channels; the host keeps
// it alive for the life of the process. Returns 0 when the root view is shown.
extern "C" __attribute__((visibility("default"))) int vesk_app_start(
    QQuickWindow *window, core::HostMessenger *messenger);
