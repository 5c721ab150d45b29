/*
 * Turns device ids into GStreamer source and sink elements, and the system's devices into
 * MediaDevice entries. Real devices come from a one-off probe, made again for each listing or
 * lookup, so nothing is cached between calls. Listing and lookup share kindOf and deviceId, so an
 * id from listDevices is matched by the same rule that produced it. With test sources on, the
 * probe is bypassed for fixed entries and synthetic elements.
 */
#include "features/calls/media/media_elements.h"

#include "features/calls/media/gst_support.h"
#include "features/calls/media/media_sources.h"

namespace calls::gst {

namespace {

const std::vector<MediaDevice> kTestDevices {
    {"test-microphone", "Тестовый микрофон", "audioinput"},
    {"test-speaker", "Тестовый динамик", "audiooutput"},
    {"test-camera-user", "Тестовая фронтальная камера", "videoinput"},
    {"test-camera-environment", "Тестовая основная камера", "videoinput"},
};

// Null means a class the calls do not use; both loops below skip such a device.
const char *kindOf(GstDevice *device)
{
    if (gst_device_has_classes(device, "Audio/Source"))
        return "audioinput";
    if (gst_device_has_classes(device, "Audio/Sink"))
        return "audiooutput";
    if (gst_device_has_classes(device, "Video/Source"))
        return "videoinput";
    return nullptr;
}

// Probes the monitor once; the caller unrefs the list with g_list_free_full.
GList *probe()
{
    if (!ready())
        return nullptr;
    auto *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    // The monitor is not started, so this asks the device providers once; the returned devices
    // hold their own references and outlive the monitor.
    GList *devices = gst_device_monitor_get_devices(monitor);
    gst_object_unref(monitor);
    return devices;
}

// Takes the first device of the kind when id is empty, otherwise the one whose deviceId equals it.
// An id that matches nothing gives null, not a substitute device. The limit of 256 counts skipped
// devices too.
GstElement *fromDevice(const std::string &id, const char *kind)
{
    GList *devices = probe();
    GstElement *element = nullptr;
    int seen = 0;
    for (GList *item = devices; item && seen < 256; item = item->next, ++seen) {
        auto *device = GST_DEVICE(item->data);
        const char *deviceKind = kindOf(device);
        if (!deviceKind || std::string(deviceKind) != kind)
            continue;
        if (!id.empty() && deviceId(device) != id)
            continue;
        element = gst_device_create_element(device, nullptr);
        break;
    }
    g_list_free_full(devices, gst_object_unref);
    return element;
}

} // namespace

std::string deviceId(GstDevice *device)
{
    std::string id;
    if (auto *element = gst_device_create_element(device, nullptr)) {
        // A new element is floating; sinking it makes this function the owner, so the unref below
        // frees it. The element exists just to be asked for its property.
        gst_object_ref_sink(element);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device")) {
            gchar *value = nullptr;
            g_object_get(element, "device", &value, nullptr);
            if (value)
                id = value;
            g_free(value);
        }
        gst_object_unref(element);
    }
    // Reached when no element could be made, it has no "device" property, or the property is null
    // or empty.
    if (id.empty()) {
        gchar *name = gst_object_get_name(GST_OBJECT(device));
        id = name ? name : "";
        g_free(name);
    }
    return id;
}

std::vector<MediaDevice> listDevices()
{
    if (MediaSources::current().testSources)
        return kTestDevices;
    std::vector<MediaDevice> list;
    GList *devices = probe();
    int seen = 0;
    for (GList *item = devices; item && seen < 256; item = item->next, ++seen) {
        auto *device = GST_DEVICE(item->data);
        const char *kind = kindOf(device);
        if (!kind)
            continue;
        gchar *label = gst_device_get_display_name(device);
        list.push_back({deviceId(device), label ? label : "", kind});
        g_free(label);
    }
    g_list_free_full(devices, gst_object_unref);
    return list;
}

GstElement *microphone(const std::string &id)
{
    if (MediaSources::current().testSources) {
        auto *source = make("audiotestsrc");
        // A live source delivers at the pace of the clock, as a microphone would; the tone is 440
        // Hz at half amplitude.
        if (source)
            g_object_set(source, "is-live", TRUE, "freq", 440.0, "volume", 0.5, nullptr);
        return source;
    }
    if (id.empty())
        return make("pulsesrc");
    return fromDevice(id, "audioinput");
}

GstElement *speaker(const std::string &id)
{
    if (MediaSources::current().testSources) {
        auto *sink = make("fakesink");
        // fakesink by default takes buffers as fast as they come; with sync it waits for their
        // timestamps, like a real speaker.
        if (sink)
            g_object_set(sink, "sync", TRUE, nullptr);
        return playsAtOnce(sink);
    }
    // Every speaker joins a pipeline that already plays.
    return playsAtOnce(
        id.empty() || id == "default" ? make("autoaudiosink") : fromDevice(id, "audiooutput"));
}

GstElement *camera(const std::string &id, std::string *facingMode)
{
    if (MediaSources::current().testSources) {
        // An empty id counts as the user camera: pattern "ball" and facing "user".
        // "test-camera-environment" gives "smpte" and "environment"; any other id gives null, like
        // a device that is not there.
        const bool environment = id == "test-camera-environment";
        if (!id.empty() && id != "test-camera-user" && !environment)
            return nullptr;
        auto *source = make("videotestsrc");
        if (source) {
            g_object_set(source, "is-live", TRUE, nullptr);
            gst_util_set_object_arg(G_OBJECT(source), "pattern", environment ? "smpte" : "ball");
        }
        if (facingMode)
            *facingMode = environment ? "environment" : "user";
        return source;
    }
    // facingMode is left untouched for a real device.
    return fromDevice(id, "videoinput");
}

} // namespace calls::gst
