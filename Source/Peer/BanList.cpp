/*
 * Keeps bans as heap records owned by two lists, one sorted by text for exact addresses and one
 * unsorted for wildcard patterns. Public entry points check the text, take the mutex and then call
 * private helpers that rely on it being held. Additions funnel through Set, removals free records
 * through Delete so the automatic tally stays right, and changes end by publishing the combined
 * size that the lock-free emptiness check reads.
 */
#include "BanList.h"

#include "KelMemoryOverride.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

const unsigned int MINIMUM_SWEEP_SIZE = 64;

bool IsPattern(const char *IP) { return std::strchr(IP, '*') != nullptr; }

} // namespace

int BanTextComparison(const char *const &ip, BanStruct *const &ban) { return std::strcmp(ip, ban->IP); }

BanList::~BanList() { Clear(); }

// The limit of 15 leaves room for the terminator in the 16-byte IP field, so Set's copy never
// truncates.
bool BanList::ValidText(const char *IP) { return IP != nullptr && IP[0] != 0 && std::strlen(IP) <= 15; }

bool BanList::PatternMatches(const char *entry, const char *IP) {
    size_t i = 0;
    while (entry[i] != 0 && entry[i] == IP[i]) ++i;
    if (entry[i] == 0 && IP[i] == 0) return true;
    // At the first difference both texts still have characters and the
    // entry holds a wildcard.
    return entry[i] == '*' && IP[i] != 0;
}

void BanList::Add(const char *IP, TimeMS milliseconds, Time now) {
    if (!ValidText(IP)) return;
    SimpleMutexLock hold(mutex);
    Set(IP, milliseconds, now, false);
}

void BanList::AddAutomatic(const char *IP, TimeMS milliseconds, Time now) {
    if (!ValidText(IP) || IsPattern(IP)) return;
    SimpleMutexLock hold(mutex);
    bool exists = false;
    const unsigned int index = exact.GetIndexFromKey(IP, &exists);
    // Renewing an existing automatic ban adds no record, so it is allowed even at the maximum.
    if (exists) {
        // The application's own ban of this address stands as it was made.
        if (exact[index]->automatic) Set(IP, milliseconds, now, true);
        return;
    }
    // Expired bans still count until dropped, so a sweep may free places before the new ban is
    // refused.
    if (automaticBans >= MAXIMUM_AUTOMATIC_BANS) Sweep(now);
    if (automaticBans >= MAXIMUM_AUTOMATIC_BANS) return;
    Set(IP, milliseconds, now, true);
}

// Requires the mutex and a text that passed ValidText. Renews the entry with the identical text or
// creates one; patterns are compared literally, so "10.*" and "10.1.*" remain separate entries.
void BanList::Set(const char *IP, TimeMS milliseconds, Time now, bool automatic) {
    // An end time of 0 means "never", so a timed ban never ends at 0.
    const Time ends = milliseconds == 0 ? 0 : now + milliseconds;
    const bool pattern = IsPattern(IP);
    if (pattern) {
        for (unsigned int i = 0; i < patterns.Size(); ++i) {
            if (std::strcmp(patterns[i]->IP, IP) != 0) continue;
            patterns[i]->timeout = ends;
            return;
        }
    } else {
        bool exists = false;
        const unsigned int index = exact.GetIndexFromKey(IP, &exists);
        if (exists) {
            BanStruct *ban = exact[index];
            ban->timeout = ends;
            if (ban->automatic && !automatic) --automaticBans; // the application's own from now on
            ban->automatic = automatic;
            return;
        }
    }
    BanStruct *ban = KelNew<BanStruct>(_FILE_AND_LINE_);
    if (ban == nullptr) return;
    std::snprintf(ban->IP, sizeof(ban->IP), "%s", IP);
    ban->timeout = ends;
    ban->automatic = automatic && !pattern;
    const bool kept = pattern ? patterns.Push(ban, _FILE_AND_LINE_)
                              : exact.Insert(ban->IP, ban, false, _FILE_AND_LINE_) != DataStructures::MAX_UNSIGNED_LONG;
    if (!kept) {
        KelDelete(ban, _FILE_AND_LINE_);
        return;
    }
    // Counted only once a list holds the record, so the failure path above has no tally to undo.
    if (ban->automatic) ++automaticBans;
    PublishCount();
    SweepWhenGrown(now);
}

void BanList::Delete(BanStruct *ban) {
    if (ban->automatic) --automaticBans;
    KelDelete(ban, _FILE_AND_LINE_);
}

void BanList::SweepWhenGrown(Time now) {
    if (exact.Size() + patterns.Size() >= sweepAtSize) Sweep(now);
}

// Requires the mutex. Indexes into either list taken before a call may no longer be valid after
// it.
void BanList::Sweep(Time now) {
    // Kept bans stay in order, so the sorted list is rebuilt in one pass.
    unsigned int kept = 0;
    for (unsigned int i = 0; i < exact.Size(); ++i) {
        BanStruct *ban = exact[i];
        if (Expired(ban, now)) Delete(ban);
        else exact[kept++] = ban;
    }
    // Slots past the kept ones hold pointers already freed or moved forward, so they are cut off
    // without deleting.
    exact.RemoveFromEnd(exact.Size() - kept);
    for (unsigned int i = 0; i < patterns.Size();) {
        if (!Expired(patterns[i], now)) {
            ++i;
            continue;
        }
        Delete(patterns[i]);
        // The last entry moves into slot i, so i must not advance or that entry would go
        // unchecked.
        patterns.RemoveAtIndexFast(i);
    }
    const unsigned int remaining = exact.Size() + patterns.Size();
    // With 100 bans left the next sweep comes at 200; with 31 or fewer it comes at 64, so small
    // lists are not swept on nearly every addition.
    sweepAtSize = remaining < MINIMUM_SWEEP_SIZE / 2 ? MINIMUM_SWEEP_SIZE : 2 * remaining;
    PublishCount();
}

void BanList::Remove(const char *IP) {
    if (!ValidText(IP)) return;
    SimpleMutexLock hold(mutex);
    if (IsPattern(IP)) {
        for (unsigned int i = 0; i < patterns.Size(); ++i) {
            if (std::strcmp(patterns[i]->IP, IP) != 0) continue;
            Delete(patterns[i]);
            patterns.RemoveAtIndexFast(i);
            break;
        }
    } else {
        bool exists = false;
        const unsigned int index = exact.GetIndexFromKey(IP, &exists);
        if (exists) {
            // Freed before its slot is removed, because afterwards the index would refer to
            // another ban or lie past the end.
            Delete(exact[index]);
            exact.RemoveAtIndex(index);
        }
    }
    PublishCount();
}

void BanList::Clear() {
    SimpleMutexLock hold(mutex);
    for (unsigned int i = 0; i < exact.Size(); ++i) Delete(exact[i]);
    exact.Clear(false, _FILE_AND_LINE_);
    for (unsigned int i = 0; i < patterns.Size(); ++i) Delete(patterns[i]);
    patterns.Clear(false, _FILE_AND_LINE_);
    sweepAtSize = MINIMUM_SWEEP_SIZE;
    PublishCount();
}

bool BanList::IsBanned(const char *IP, Time now) {
    if (IP == nullptr || IP[0] == 0 || std::strlen(IP) >= 16) return false;
    SimpleMutexLock hold(mutex);
    bool banned = false;
    bool exists = false;
    const unsigned int index = exact.GetIndexFromKey(IP, &exists);
    if (exists) {
        // A ban still holds at the exact millisecond of its end time, since Expired compares
        // strictly. An expired exact entry does not settle the answer: a pattern may still match.
        if (Expired(exact[index], now)) {
            Delete(exact[index]);
            exact.RemoveAtIndex(index);
        } else {
            banned = true;
        }
    }
    // Stops at the first match, so expired patterns further on stay until a later lookup or sweep.
    for (unsigned int i = 0; i < patterns.Size() && !banned;) {
        BanStruct *ban = patterns[i];
        if (Expired(ban, now)) {
            Delete(ban);
            patterns.RemoveAtIndexFast(i);
            continue; // the last entry took its place
        }
        banned = PatternMatches(ban->IP, IP);
        ++i;
    }
    PublishCount();
    return banned;
}

unsigned int BanList::Size() {
    SimpleMutexLock hold(mutex);
    return exact.Size() + patterns.Size();
}

unsigned int BanList::AutomaticCount() {
    SimpleMutexLock hold(mutex);
    return automaticBans;
}

} // namespace Kelvor
