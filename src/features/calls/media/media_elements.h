#pragma once

// The capture and playback elements of the call media and the camera preview, from the device
// monitor or, when MediaSources says so, GStreamer's test sources.

#include "features/calls/media/media_device.h"

#include <gst/gst.h>
#include <string>
#include <vector>

namespace calls::gst {

std::vector<MediaDevice> listDevices();
// Each returns a floating element, or null when the device cannot be had.
GstElement *microphone(const std::string &deviceId);
GstElement *speaker(const std::string &deviceId);
// Empty id: the camera facing the user (the first camera on this platform); facingMode is
// set to "user" or "environment" when the source tells.
GstElement *camera(const std::string &deviceId, std::string *facingMode);
// The id a device gives: its element's "device" property, else its name.
std::string deviceId(GstDevice *device);

} // namespace calls::gst
