#pragma once

// The two reaches into webrtcbin's libnice agent, apart because GIO's headers clash with Qt's
// "signals" keyword: pinning the local addresses it gathers from, and releasing its relay
// allocations before the pipeline stops.

#include <gst/gst.h>
#include <string>
#include <vector>

namespace calls::gst {

// Turns ICE-TCP off and, when addresses are given, gathers from those only.
void configureAgent(GstElement *webrtc, const std::vector<std::string> &addresses);
// Starts closing the agent (freeing its TURN allocations); done(data) runs on the agent's thread
// when it has. False when there is no agent to close (done is not called then).
bool closeAgent(GstElement *webrtc, void (*done)(void *), void *data);

} // namespace calls::gst
