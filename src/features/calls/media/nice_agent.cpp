/*
 * Fetches the libnice agent behind webrtcbin's "ice-agent" property, then pins its local addresses
 * or closes it. Both entry points go through agentOf, whose returned reference they must drop.
 */
#include "features/calls/media/nice_agent.h"

#include <agent.h>

namespace calls::gst {

namespace {

NiceAgent *agentOf(GstElement *webrtc)
{
    GObject *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return nullptr;
    // The properties are looked up first because the ICE object's class may lack them, and GObject
    // warns about unknown ones.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent *agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    return agent;
}

struct CloseTarget
{
    void (*done)(void *);
    void *data;
};

} // namespace

void configureAgent(GstElement *webrtc, const std::vector<std::string> &addresses)
{
    auto *agent = agentOf(webrtc);
    if (!agent)
        return;
    for (const auto &text : addresses) {
        NiceAddress address;
        nice_address_init(&address);
        // Text that does not parse as an address is skipped.
        if (nice_address_set_from_string(&address, text.c_str()))
            nice_agent_add_local_address(agent, &address);
    }
    g_object_unref(agent);
}

bool closeAgent(GstElement *webrtc, void (*done)(void *), void *data)
{
    auto *agent = agentOf(webrtc);
    if (!agent)
        return false;
    // The pending operation holds its own reference to the agent, so ours can go at once; the
    // callback frees the CloseTarget after done has run.
    nice_agent_close_async(
        agent,
        [](GObject *, GAsyncResult *, gpointer target) {
            const auto *close = static_cast<CloseTarget *>(target);
            close->done(close->data);
            delete close;
        },
        new CloseTarget {done, data});
    g_object_unref(agent);
    return true;
}

} // namespace calls::gst
