// Plugins: attaching and detaching, and handing them the peer's events and
// every received packet in attachment order.
//
// The application-side list is used only by the threads that call Receive.
// The reliability-layer list is also walked by the update thread, so it
// lives under reliabilityPluginsMutex, and the update thread holds that mutex
// for each cycle in which it may call those plugins, as does every other
// walk of that list: DetachPlugin therefore returns only once no thread is
// still calling the plugin.
#include "KelPeer.h"

#include "KelMemoryOverride.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

// ---------------------------------------------------------------- attach and detach

void KelPeer::AttachPlugin(PluginInterface2 *plugin) {
    if (plugin == nullptr) return;
    const bool reliabilityLayer = plugin->UsesReliabilityLayer();
    SimpleMutexLock hold(reliabilityPluginsMutex);
    PluginList &list = reliabilityLayer ? reliabilityLayerPlugins : plugins;
    for (unsigned int i = 0; i < list.Size(); ++i)
        if (list[i].plugin == plugin) return;
    plugin->SetKelPeerInterface(this);
    plugin->OnAttach();
    AttachedPlugin entry;
    entry.plugin = plugin;
    entry.attachment = ++nextPluginAttachment;
    if (!list.Push(entry, _FILE_AND_LINE_)) return;
    ++attachedPluginCount;
    if (reliabilityLayer) {
        ++reliabilityPluginCount;
        reliabilityPluginsChanged = true;
    }
}

void KelPeer::DetachPlugin(PluginInterface2 *plugin) {
    if (plugin == nullptr) return;
    const bool reliabilityLayer = plugin->UsesReliabilityLayer();
    bool found = false;
    {
        SimpleMutexLock hold(reliabilityPluginsMutex);
        PluginList &list = reliabilityLayer ? reliabilityLayerPlugins : plugins;
        for (unsigned int i = 0; i < list.Size(); ++i) {
            if (list[i].plugin != plugin) continue;
            list.RemoveAtIndexFast(i); // the last entry takes its place
            --attachedPluginCount;
            found = true;
            break;
        }
        if (found && reliabilityLayer) {
            --reliabilityPluginCount;
            reliabilityPluginsChanged = true;
        }
    }
    // A plugin attached to another peer keeps that attachment.
    if (!found && plugin->GetKelPeerInterface() != nullptr && plugin->GetKelPeerInterface() != this) return;
    plugin->OnDetach();
    plugin->SetKelPeerInterface(nullptr);
}

// ---------------------------------------------------------------- snapshots

KelPeer::PluginSnapshot::PluginSnapshot(KelPeer &peer, bool includeApplicationPlugins)
    : owner(peer), entries(inlineEntries), count(0) {
    // With no plugin attached (most peers) the snapshot is empty without
    // taking the mutex.
    if (peer.attachedPluginCount == 0) return;
    SimpleMutexLock hold(peer.reliabilityPluginsMutex);
    const unsigned int wanted =
        (includeApplicationPlugins ? peer.plugins.Size() : 0) + peer.reliabilityLayerPlugins.Size();
    if (wanted > INLINE_ENTRIES) {
        entries = KelNewArray<Entry>(wanted, _FILE_AND_LINE_);
        if (entries == nullptr) {
            entries = inlineEntries;
            return;
        }
    }
    if (includeApplicationPlugins) {
        for (unsigned int i = 0; i < peer.plugins.Size(); ++i) entries[count++] = Entry{peer.plugins[i], false};
    }
    for (unsigned int i = 0; i < peer.reliabilityLayerPlugins.Size(); ++i)
        entries[count++] = Entry{peer.reliabilityLayerPlugins[i], true};
}

KelPeer::PluginSnapshot::~PluginSnapshot() {
    if (entries != inlineEntries) KelDeleteArray(entries, _FILE_AND_LINE_);
}

PluginInterface2 *KelPeer::PluginSnapshot::Live(unsigned int i) {
    const Entry &entry = entries[i];
    return owner.IsStillAttached(entry.attached, entry.reliabilityLayerList) ? entry.attached.plugin : nullptr;
}

bool KelPeer::IsStillAttached(const AttachedPlugin &entry, bool reliabilityLayerList) {
    SimpleMutexLock hold(reliabilityPluginsMutex);
    const PluginList &list = reliabilityLayerList ? reliabilityLayerPlugins : plugins;
    for (unsigned int i = 0; i < list.Size(); ++i)
        if (list[i].plugin == entry.plugin && list[i].attachment == entry.attachment) return true;
    return false;
}

void KelPeer::RefreshUpdateThreadPluginList() {
    if (!reliabilityPluginsChanged.exchange(false)) return;
    SimpleMutexLock hold(reliabilityPluginsMutex);
    pluginListNTS.Clear(true, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < reliabilityLayerPlugins.Size(); ++i)
        pluginListNTS.Push(reliabilityLayerPlugins[i].plugin, _FILE_AND_LINE_);
}

// ---------------------------------------------------------------- events

void KelPeer::CallPluginCallbacks(Packet *packet) {
    if (packet->length == 0) return;
    const SystemAddress address = packet->systemAddress;
    const KelvorGUID guid = packet->guid;
    auto failed = [&](PI2_FailedConnectionAttemptReason reason) {
        ForEachPlugin([&](PluginInterface2 *plugin) { plugin->OnFailedConnectionAttempt(packet, reason); });
    };
    switch (packet->data[0]) {
    case ID_CONNECTION_REQUEST_ACCEPTED:
        ForEachPlugin([&](PluginInterface2 *plugin) { plugin->OnNewConnection(address, guid, false); });
        break;
    case ID_NEW_INCOMING_CONNECTION:
        ForEachPlugin([&](PluginInterface2 *plugin) { plugin->OnNewConnection(address, guid, true); });
        break;
    case ID_DISCONNECTION_NOTIFICATION:
        ForEachPlugin([&](PluginInterface2 *plugin) { plugin->OnClosedConnection(address, guid, LOST_REMOTE_NOTICE); });
        break;
    case ID_CONNECTION_LOST:
        ForEachPlugin([&](PluginInterface2 *plugin) { plugin->OnClosedConnection(address, guid, LOST_NO_RESPONSE); });
        break;
    case ID_CONNECTION_ATTEMPT_FAILED: failed(ATTEMPT_FAILED_NO_REPLY); break;
    case ID_ALREADY_CONNECTED: failed(ATTEMPT_FAILED_ALREADY_CONNECTED); break;
    case ID_NO_FREE_INCOMING_CONNECTIONS: failed(ATTEMPT_FAILED_NO_FREE_SLOTS); break;
    case ID_CONNECTION_BANNED: failed(ATTEMPT_FAILED_BANNED); break;
    case ID_INVALID_PASSWORD: failed(ATTEMPT_FAILED_BAD_PASSWORD); break;
    case ID_INCOMPATIBLE_PROTOCOL_VERSION: failed(ATTEMPT_FAILED_PROTOCOL_MISMATCH); break;
    case ID_IP_RECENTLY_CONNECTED: failed(ATTEMPT_FAILED_RECENTLY_CONNECTED); break;
    case ID_REMOTE_SYSTEM_REQUIRES_PUBLIC_KEY: failed(ATTEMPT_FAILED_REMOTE_NEEDS_KEY); break;
    case ID_OUR_SYSTEM_REQUIRES_SECURITY: failed(ATTEMPT_FAILED_LOCAL_NEEDS_SECURITY); break;
    case ID_PUBLIC_KEY_MISMATCH: failed(ATTEMPT_FAILED_KEY_MISMATCH); break;
    default:
        break;
    }
}

bool KelPeer::DispatchToPlugins(Packet *packet) {
    CallPluginCallbacks(packet);
    PluginSnapshot snapshot(*this, true);
    for (unsigned int i = 0; i < snapshot.Size(); ++i) {
        PluginInterface2 *plugin = snapshot.Live(i);
        if (plugin == nullptr) continue;
        const ReceiveVerdict verdict = plugin->OnReceive(packet);
        if (verdict == VERDICT_CONSUME) {
            DeallocatePacket(packet);
            return false;
        }
        if (verdict == VERDICT_KEEP) return false;
    }
    return true;
}

void KelPeer::RawSendToPlugins(const char *data, BitSize_t bits, const SystemAddress &to) {
    ForEachReliabilityLayerPlugin([&](PluginInterface2 *plugin) { plugin->OnDirectSocketSend(data, bits, to); });
}

void KelPeer::RawReceiveToPlugins(const char *data, BitSize_t bits, const SystemAddress &from) {
    ForEachReliabilityLayerPlugin([&](PluginInterface2 *plugin) { plugin->OnDirectSocketReceive(data, bits, from); });
}

} // namespace Kelvor
