// Plugins: attaching and detaching, and handing them the peer's events and
// every received packet in attachment order.
//
// Both lists change under reliabilityPluginsMutex. Every call into a
// plugin goes through a snapshot of the lists and is counted in flight on
// the plugin's record for its duration, so DetachPlugin can wait for the
// calls other threads have under way (a Receive on another thread, the
// update thread's callbacks) before it returns and the application frees
// the plugin. The update thread's layers call the reliability-layer plugins
// directly; it holds reliabilityPluginsMutex for each cycle in which it may,
// so a detach (which takes the mutex) waits for that cycle too.
#include "KelPeer.h"

#include "KelMemoryOverride.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"

namespace Kelvor {

namespace {

// The plugin records this thread is calling into, innermost last. Deeper
// nesting than this never happens; calls beyond it are not tracked, and a
// detach from that deep waits for them as for another thread's.
const int MAXIMUM_TRACKED_PLUGIN_CALLS = 32;
thread_local const void *pluginCallsOnThisThread[MAXIMUM_TRACKED_PLUGIN_CALLS];
thread_local int pluginCallDepth = 0;

} // namespace

KelPeer::PluginCallScope::PluginCallScope(PluginRecord *entered) : record(entered) {
    if (pluginCallDepth < MAXIMUM_TRACKED_PLUGIN_CALLS) pluginCallsOnThisThread[pluginCallDepth] = record;
    ++pluginCallDepth;
}

KelPeer::PluginCallScope::~PluginCallScope() {
    --pluginCallDepth;
    --record->callsInFlight;
}

int KelPeer::PluginCallScope::OnThisThread(const PluginRecord *record) {
    int calls = 0;
    const int tracked = pluginCallDepth < MAXIMUM_TRACKED_PLUGIN_CALLS ? pluginCallDepth : MAXIMUM_TRACKED_PLUGIN_CALLS;
    for (int i = 0; i < tracked; ++i)
        if (pluginCallsOnThisThread[i] == record) ++calls;
    return calls;
}

// ---------------------------------------------------------------- attach and detach

void KelPeer::AttachPlugin(PluginInterface2 *plugin) {
    if (plugin == nullptr) return;
    const bool reliabilityLayer = plugin->UsesReliabilityLayer();
    SimpleMutexLock hold(reliabilityPluginsMutex);
    PluginList &list = reliabilityLayer ? reliabilityLayerPlugins : plugins;
    for (unsigned int i = 0; i < list.Size(); ++i)
        if (list[i]->plugin == plugin) return;
    PluginRecord *record = nullptr;
    if (freePluginRecords.Size() > 0) {
        record = freePluginRecords[freePluginRecords.Size() - 1];
        freePluginRecords.RemoveFromEnd();
    } else {
        record = KelNew<PluginRecord>(_FILE_AND_LINE_);
        if (record == nullptr) return;
    }
    plugin->SetKelPeerInterface(this);
    plugin->OnAttach();
    record->plugin = plugin;
    record->attachment = ++nextPluginAttachment;
    record->attached = true;
    if (!list.Push(record, _FILE_AND_LINE_)) {
        record->attached = false;
        freePluginRecords.Push(record, _FILE_AND_LINE_);
        return;
    }
    ++attachedPluginCount;
    if (reliabilityLayer) {
        ++reliabilityPluginCount;
        reliabilityPluginsChanged = true;
    }
}

void KelPeer::DetachPlugin(PluginInterface2 *plugin) {
    if (plugin == nullptr) return;
    const bool reliabilityLayer = plugin->UsesReliabilityLayer();
    PluginRecord *record = nullptr;
    {
        SimpleMutexLock hold(reliabilityPluginsMutex);
        PluginList &list = reliabilityLayer ? reliabilityLayerPlugins : plugins;
        for (unsigned int i = 0; i < list.Size(); ++i) {
            if (list[i]->plugin != plugin) continue;
            record = list[i];
            list.RemoveAtIndexFast(i); // the last entry takes its place
            record->attached = false;  // no call begins from now on
            --attachedPluginCount;
            break;
        }
        if (record != nullptr && reliabilityLayer) {
            --reliabilityPluginCount;
            reliabilityPluginsChanged = true;
        }
    }
    // A plugin attached to another peer keeps that attachment.
    if (record == nullptr && plugin->GetKelPeerInterface() != nullptr && plugin->GetKelPeerInterface() != this) return;
    if (record != nullptr) {
        // Calls other threads began before the detach end first (this
        // thread's own, when it detaches from inside a callback, cannot).
        while (record->callsInFlight.load() > PluginCallScope::OnThisThread(record)) KelSleep(0);
    }
    plugin->OnDetach();
    plugin->SetKelPeerInterface(nullptr);
    if (record == nullptr) return;
    SimpleMutexLock hold(reliabilityPluginsMutex);
    record->plugin = nullptr;
    // Without room to keep it for reuse the record is left as it is (a
    // snapshot may still look at it): one record lost, nothing freed in use.
    freePluginRecords.Push(record, _FILE_AND_LINE_);
}

void KelPeer::FreePluginRecords() {
    SimpleMutexLock hold(reliabilityPluginsMutex);
    for (PluginList *list : {&plugins, &reliabilityLayerPlugins, &freePluginRecords}) {
        for (unsigned int i = 0; i < list->Size(); ++i) KelDelete((*list)[i], _FILE_AND_LINE_);
        list->Clear(false, _FILE_AND_LINE_);
    }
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
        for (unsigned int i = 0; i < peer.plugins.Size(); ++i)
            entries[count++] = Entry{peer.plugins[i], peer.plugins[i]->attachment};
    }
    for (unsigned int i = 0; i < peer.reliabilityLayerPlugins.Size(); ++i)
        entries[count++] = Entry{peer.reliabilityLayerPlugins[i], peer.reliabilityLayerPlugins[i]->attachment};
}

KelPeer::PluginSnapshot::~PluginSnapshot() {
    if (entries != inlineEntries) KelDeleteArray(entries, _FILE_AND_LINE_);
}

KelPeer::PluginRecord *KelPeer::EnterPlugin(PluginRecord *record, uint32_t attachment) {
    SimpleMutexLock hold(reliabilityPluginsMutex);
    if (!record->attached || record->attachment != attachment) return nullptr;
    ++record->callsInFlight; // under the mutex: a detach sees it before it waits
    return record;
}

void KelPeer::RefreshUpdateThreadPluginList() {
    if (!reliabilityPluginsChanged.exchange(false)) return;
    SimpleMutexLock hold(reliabilityPluginsMutex);
    pluginListNTS.Clear(true, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < reliabilityLayerPlugins.Size(); ++i)
        pluginListNTS.Push(reliabilityLayerPlugins[i]->plugin, _FILE_AND_LINE_);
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
        ReceiveVerdict verdict = VERDICT_PASS_ON;
        if (!snapshot.CallIfAttached(i, [&](PluginInterface2 *plugin) { verdict = plugin->OnReceive(packet); }))
            continue;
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
