/*
 * Replaces each encoded frame that crosses a GStreamer pad with a sealed or opened copy, or drops
 * it. The pad calls onData(), which passes every buffer to transform(); that maps it, runs its
 * bytes through apply() and wraps the result in a new buffer. setKey() and clearKeys() change the
 * sealer and opener under the lock apply() takes, so a key change falls between two frames. The
 * counters are atomics, read without that lock.
 */
#include "features/calls/group/sfu_frame_probe.h"

#include <atomic>
#include <gst/gst.h>
#include <mutex>
#include <optional>
#include <vesk/rng.h>

namespace calls {

struct SfuFrameProbe::State
{
    State(Direction d, SfuFrameCodec c, std::shared_ptr<SfuReplayGuard> guard)
        : direction(d)
        , codec(c)
        , opener(c, {}, std::move(guard))
    { }

    // The frame to pass on, or nothing to drop it.
    std::optional<std::vector<std::uint8_t>> apply(std::span<const std::uint8_t> frame)
    {
        // Held for the whole seal or open, so clearKeys() cannot destroy the sealer while a frame
        // is in it.
        std::lock_guard guard(lock);
        if (direction == Direction::Open) {
            auto opened = opener.open(frame);
            if (opened.drop)
                return std::nullopt;
            return std::move(opened.frame);
        }
        // Without a key nothing is sent: a frame in clear would reach the unit.
        if (!sealer || frame.size() > SfuFrameSealer::kMaxFrameSize)
            return std::nullopt;
        return sealer->seal(frame);
    }

    // A new buffer with the same timing and flags, or null to drop it.
    GstBuffer *transform(GstBuffer *buffer)
    {
        GstMapInfo map;
        // The span given to apply() points into this mapping, so the buffer stays mapped until
        // apply() has returned or thrown.
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            ++dropped;
            return nullptr;
        }
        std::optional<std::vector<std::uint8_t>> out;
        try {
            out = apply({map.data, map.size});
        } catch (const std::exception &) {
            out.reset(); // a streaming thread must not see an exception
        }
        gst_buffer_unmap(buffer, &map);
        if (!out) {
            ++dropped;
            return nullptr;
        }
        GstBuffer *result = gst_buffer_new_memdup(out->data(), out->size());
        // Copies metadata only: the payload is already in place and its length may differ from the
        // source's.
        gst_buffer_copy_into(result, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
        ++passed;
        return result;
    }

    static GstPadProbeReturn onData(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        // data is the heap-held shared_ptr made in the constructor, a reference of the probe's own
        // that release() deletes.
        auto &self = **static_cast<std::shared_ptr<State> *>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstBuffer *out = self.transform(buffer);
            if (!out)
                return GST_PAD_PROBE_DROP;
            // A probe that swaps the data must release the old buffer itself; on a drop GStreamer
            // does that, so the early return above leaves it alone.
            gst_buffer_unref(buffer);
            GST_PAD_PROBE_INFO_DATA(info) = out;
            return GST_PAD_PROBE_OK;
        }
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            const guint length = gst_buffer_list_length(list);
            GstBufferList *outList = gst_buffer_list_new_sized(length);
            // Each buffer is judged alone: of three with one refused, two go on, passed grows by 2
            // and dropped by 1.
            for (guint i = 0; i < length; ++i)
                if (GstBuffer *out = self.transform(gst_buffer_list_get(list, i)))
                    gst_buffer_list_add(outList, out);
            // The original list is not released here, since GStreamer frees what a probe drops.
            if (gst_buffer_list_length(outList) == 0) {
                gst_buffer_list_unref(outList);
                return GST_PAD_PROBE_DROP;
            }
            gst_buffer_list_unref(list);
            GST_PAD_PROBE_INFO_DATA(info) = outList;
        }
        return GST_PAD_PROBE_OK;
    }

    static void release(gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); }

    const Direction direction;
    const SfuFrameCodec codec;
    vesk::SystemRng rng;
    std::mutex lock;
    // Empty until the first key of a sealing probe and again after clearKeys(); apply() drops
    // outgoing frames meanwhile.
    std::optional<SfuFrameSealer> sealer;
    SfuFrameOpener opener;
    std::atomic<std::uint64_t> passed {0};
    std::atomic<std::uint64_t> dropped {0};
};

SfuFrameProbe::SfuFrameProbe(
    GstPad *pad, Direction direction, SfuFrameCodec codec, std::shared_ptr<SfuReplayGuard> guard)
    : m_pad(GST_PAD(gst_object_ref(pad)))
    , m_state(std::make_shared<State>(direction, codec, std::move(guard)))
{
    m_probeId = gst_pad_add_probe(m_pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        &State::onData, new std::shared_ptr<State>(m_state), &State::release);
}

SfuFrameProbe::~SfuFrameProbe()
{
    // An id of 0 means the pad took no probe, so there is nothing to remove.
    if (m_probeId != 0)
        gst_pad_remove_probe(m_pad, m_probeId);
    gst_object_unref(m_pad);
}

void SfuFrameProbe::setKey(int keyIndex, const SfuFrameKey &key)
{
    std::lock_guard guard(m_state->lock);
    if (m_state->direction == Direction::Open) {
        m_state->opener.setKey(keyIndex, key);
        return;
    }
    // Created once and kept for later keys, so a new key goes to the existing sealer unless
    // clearKeys() removed it.
    if (!m_state->sealer)
        m_state->sealer.emplace(m_state->codec, m_state->rng);
    m_state->sealer->setKey(keyIndex, key);
}

void SfuFrameProbe::clearKeys()
{
    std::lock_guard guard(m_state->lock);
    m_state->sealer.reset();
    m_state->opener.clear();
}

bool SfuFrameProbe::canSeal() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->sealer && m_state->sealer->hasKey();
}

int SfuFrameProbe::sealingIndex() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->sealer ? m_state->sealer->keyIndex() : -1;
}

std::uint64_t SfuFrameProbe::passed() const
{
    return m_state->passed;
}

std::uint64_t SfuFrameProbe::dropped() const
{
    return m_state->dropped;
}

} // namespace calls
