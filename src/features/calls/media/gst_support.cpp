/*
 * Bridges GStreamer's threads and reference rules to the Qt main loop and coroutines. A promise is
 * answered on whatever thread GStreamer uses; its reply is copied there, carried to the main loop
 * and stored before a latch wakes the waiting coroutine. The building helpers deal in floating
 * elements, which a bin takes over when they are added and which must be freed by hand when they
 * are not.
 */
#include "features/calls/media/gst_support.h"

#include "features/calls/controller/call_latch.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <mutex>
#include <qcoro/qcorosignal.h>

Q_LOGGING_CATEGORY(lcCallMedia, "app.calls.media")

namespace calls::gst {

bool ready()
{
    // The static's initialiser runs once even with several threads calling, and a failed start is
    // remembered too: later calls return false without trying again.
    static bool ok = [] {
        GError *error = nullptr;
        const bool started = gst_init_check(nullptr, nullptr, &error);
        if (!started) {
            qCWarning(lcCallMedia) << "GStreamer did not start:" << (error ? error->message : "");
            g_clear_error(&error);
        }
        return started;
    }();
    return ok;
}

void onMainLoop(std::function<void()> fn)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Frees the copy that promiseChanged made, which this object owns once it is stored in reply.
PromiseReply::~PromiseReply()
{
    if (reply)
        gst_structure_free(reply);
}

std::string PromiseReply::error() const
{
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    // gst_structure_get hands out a copy of the GError, so it is freed here after its text is
    // taken. An error without a message still gives a non-empty string, which keeps it distinct
    // from success.
    GError *error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "error";
    g_clear_error(&error);
    return text;
}

namespace {

struct PromiseTarget
{
    std::weak_ptr<PromiseReply> reply;
    std::weak_ptr<CallLatch> latch;
};

// Runs when the promise leaves its pending state, so the wait returns at once and only reads the
// outcome. The reply belongs to the promise, which may be gone by the time the main loop runs,
// hence the copy.
void promiseChanged(GstPromise *promise, gpointer data)
{
    const auto *target = static_cast<PromiseTarget *>(data);
    const bool answered = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure *reply = answered ? gst_promise_get_reply(promise) : nullptr;
    GstStructure *copy = reply ? gst_structure_copy(reply) : nullptr;
    onMainLoop([weak = target->reply, latchWeak = target->latch, copy, answered] {
        const auto held = weak.lock();
        const auto latch = latchWeak.lock();
        // After a time-out the coroutine's latch is gone, so a late answer is freed here and can't
        // change a PromiseReply the caller is already reading.
        if (!held || !latch) {
            if (copy)
                gst_structure_free(copy);
            return;
        }
        held->reply = copy;
        held->answered = answered;
        latch->open();
    });
}

} // namespace

QCoro::Task<std::shared_ptr<PromiseReply>> awaitPromise(
    std::function<void(GstPromise *)> start, std::chrono::milliseconds limit)
{
    auto reply = std::make_shared<PromiseReply>();
    auto latch = std::make_shared<CallLatch>();
    auto *promise
        = gst_promise_new_with_change_func(promiseChanged, new PromiseTarget {reply, latch},
            [](gpointer data) { delete static_cast<PromiseTarget *>(data); });
    start(promise);
    gst_promise_unref(promise);
    // The reply may have been delivered before this point; waiting for a signal that has already
    // fired would last the whole limit. On time-out the result has a null reply and answered
    // false.
    if (!latch->isOpen())
        co_await qCoro(latch.get(), &CallLatch::wasOpened, limit);
    co_return reply;
}

GstElement *make(const char *factory, const char *name)
{
    auto *element = gst_element_factory_make(factory, name);
    if (!element)
        qCWarning(lcCallMedia) << "no GStreamer element" << factory;
    return element;
}

bool addAndLink(GstBin *bin, std::initializer_list<GstElement *> chain)
{
    for (auto *element : chain) {
        if (!element) {
            // Nothing has been added yet, so the chain's fresh elements are still floating:
            // sinking and then unreferencing frees them. Those that already have a parent are left
            // to it.
            for (auto *other : chain)
                if (other && !GST_OBJECT_PARENT(other))
                    gst_object_unref(gst_object_ref_sink(other));
            return false;
        }
    }
    // Elements must share a bin before they can be linked, so all are added first. If a link then
    // fails, they stay in the bin and go with it.
    for (auto *element : chain)
        gst_bin_add(bin, element);
    GstElement *previous = nullptr;
    for (auto *element : chain) {
        if (previous && !gst_element_link(previous, element)) {
            qCWarning(lcCallMedia)
                << "cannot link" << GST_ELEMENT_NAME(previous) << "to" << GST_ELEMENT_NAME(element);
            return false;
        }
        previous = element;
    }
    return true;
}

GstElement *capsFilter(const char *caps)
{
    auto *filter = make("capsfilter");
    if (!filter)
        return nullptr;
    auto *parsed = gst_caps_from_string(caps);
    g_object_set(filter, "caps", parsed, nullptr);
    // The filter took its own reference to the caps when the property was set, so this one is
    // dropped.
    gst_caps_unref(parsed);
    return filter;
}

GstElement *playsAtOnce(GstElement *sink)
{
    if (!sink)
        return nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "async"))
        g_object_set(sink, "async", FALSE, nullptr);
    else if (GST_IS_BIN(sink)) // e.g. the automatic audio sink, whose device sink is inside
        g_object_set(sink, "async-handling", TRUE, nullptr);
    return sink;
}

GstElement *remoteQueue()
{
    auto *queue = make("queue");
    if (!queue)
        return nullptr;
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    // Counted in packets only: a stream that paused (a camera off and on) spans a long time
    // across its gap, and a limit in time would throw away the keyframe that follows it.
    g_object_set(queue, "max-size-time", guint64(0), nullptr);
    return queue;
}

} // namespace calls::gst
