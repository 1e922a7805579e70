#include "BanList.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

BanList::~BanList() { Clear(); }

bool BanList::ValidText(const char *IP) { return IP != nullptr && IP[0] != 0 && std::strlen(IP) <= 15; }

bool BanList::PatternMatches(const char *entry, const char *IP) {
    size_t i = 0;
    while (entry[i] != 0 && entry[i] == IP[i]) ++i;
    if (entry[i] == 0 && IP[i] == 0) return true;
    // At the first difference both texts still have characters and the
    // entry holds a wildcard.
    return entry[i] == '*' && IP[i] != 0;
}

int BanList::IndexOf(const char *IP) const {
    for (unsigned int i = 0; i < entries.Size(); ++i)
        if (std::strcmp(entries[i]->IP, IP) == 0) return static_cast<int>(i);
    return -1;
}

void BanList::Add(const char *IP, TimeMS milliseconds, TimeMS now) {
    if (!ValidText(IP)) return;
    // An end time of 0 means "never", so a timed ban that would end exactly
    // at 0 ends a millisecond later instead.
    TimeMS ends = 0;
    if (milliseconds != 0) {
        ends = now + milliseconds;
        if (ends == 0) ends = 1;
    }
    SimpleMutexLock hold(mutex);
    const int existing = IndexOf(IP);
    if (existing >= 0) {
        entries[static_cast<unsigned int>(existing)]->timeout = ends;
        return;
    }
    BanStruct *ban = KelNew<BanStruct>(_FILE_AND_LINE_);
    if (ban == nullptr) return;
    std::snprintf(ban->IP, sizeof(ban->IP), "%s", IP);
    ban->timeout = ends;
    if (!entries.Push(ban, _FILE_AND_LINE_)) KelDelete(ban, _FILE_AND_LINE_);
    PublishCount();
}

void BanList::Remove(const char *IP) {
    if (!ValidText(IP)) return;
    SimpleMutexLock hold(mutex);
    const int existing = IndexOf(IP);
    if (existing < 0) return;
    KelDelete(entries[static_cast<unsigned int>(existing)], _FILE_AND_LINE_);
    entries.RemoveAtIndexFast(static_cast<unsigned int>(existing));
    PublishCount();
}

void BanList::Clear() {
    SimpleMutexLock hold(mutex);
    for (unsigned int i = 0; i < entries.Size(); ++i) KelDelete(entries[i], _FILE_AND_LINE_);
    entries.Clear(false, _FILE_AND_LINE_);
    PublishCount();
}

bool BanList::IsBanned(const char *IP, TimeMS now) {
    if (IP == nullptr || IP[0] == 0 || std::strlen(IP) >= 16) return false;
    SimpleMutexLock hold(mutex);
    unsigned int i = 0;
    while (i < entries.Size()) {
        BanStruct *ban = entries[i];
        // The end time is compared wrap-aware: the millisecond clock wraps.
        if (ban->timeout != 0 && LessThanMS(ban->timeout, now)) {
            KelDelete(ban, _FILE_AND_LINE_);
            entries.RemoveAtIndexFast(i);
            PublishCount();
            continue; // the last entry took its place
        }
        if (PatternMatches(ban->IP, IP)) return true;
        ++i;
    }
    return false;
}

unsigned int BanList::Size() {
    SimpleMutexLock hold(mutex);
    return entries.Size();
}

} // namespace Kelvor
