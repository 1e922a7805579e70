/*
 * Runs both ends of a password check by nonce and digest, one class acting as challenger and as
 * challenged system. Challenge queues an entry and asks for a nonce; the other end issues one,
 * receives a digest made with it, compares and sends back a result. OnReceive steers these
 * messages to their handlers, and PushToUser turns outcomes into local packets for the
 * application. An entry in pendingChallenges first waits for its nonce, then has digestSent set,
 * and leaves the queue when answered, timed out, disconnected or cleared. The time checks rely on
 * both that queue and the nonce list staying oldest first.
 */
#include "TwoWayAuthentication.h"

#include "BitStream.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "KelPlatform.h"
#include "MessageIdentifiers.h"
#include "Rand.h"
#include "SHA1.h"

#include <cstring>

namespace Kelvor {

namespace {

// a is later than b, wrapping: a differs from b and b - a, signed, is negative.
bool Later(Time a, Time b) { return a != b && static_cast<int64_t>(b - a) < 0; }

// Every byte is looked at whatever the others hold, so the time taken says
// nothing about how much of a guess was right.
bool EqualInConstantTime(const unsigned char *a, const unsigned char *b, unsigned int length) {
    unsigned char difference = 0;
    // XOR gives zero only for equal bytes and OR never clears a bit, so one unequal pair, say 0x12
    // and 0x13, leaves difference at 1 to the end.
    for (unsigned int i = 0; i < length; ++i) difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// The writes go through a volatile pointer because the buffers are not read again afterwards, and
// plain stores could be dropped as having no effect.
void Wipe(unsigned char *bytes, unsigned int length) {
    volatile unsigned char *p = bytes;
    for (unsigned int i = 0; i < length; ++i) p[i] = 0;
}

} // namespace

// ---------------------------------------------------------------- nonces handed out

TwoWayAuthentication::NonceAndRemoteSystemRequest *
TwoWayAuthentication::NonceGenerator::GetNonce(const AddressOrGUID &requester, Time now) {
    // The entry is built completely before it joins the list. Once pushed it belongs to the list,
    // and the caller may only read it, until TakeNonce hands it over.
    NonceAndRemoteSystemRequest *entry = KelNew<NonceAndRemoteSystemRequest>(_FILE_AND_LINE_);
    if (entry == nullptr) return nullptr;
    // This comes before the eviction below, so a failing random source costs the requester none of
    // the nonces it already holds.
    if (!Platform::SecureRandomBytes(entry->nonce, NONCE_LENGTH)) {
        KelDelete(entry, _FILE_AND_LINE_);
        return nullptr;
    }
    // A requester's oldest nonce makes way for its newest: whatever it
    // asks for, it holds at most MAX_NONCES_PER_REQUESTER.
    if (CountFor(requester) >= MAX_NONCES_PER_REQUESTER) {
        for (unsigned int i = 0; i < issuedNonces.Size(); ++i) {
            // The first match is the requester's oldest, because new entries are pushed at the end
            // and removals keep the order.
            if (issuedNonces[i]->peerSystem == requester) {
                KelDelete(issuedNonces[i], _FILE_AND_LINE_);
                issuedNonces.RemoveAtIndex(i);
                break;
            }
        }
    }
    // Identifiers wrap at 16 bits; one the requester still holds is skipped
    // so that each of its nonces is named by one identifier only.
    bool inUse = true;
    // The loop ends because at this point the requester holds fewer than 16 of the 65536
    // identifiers. If nextNonceId is 7 and the requester still holds 7, the entry gets 8 and
    // nextNonceId becomes 9. Other requesters may hold the same number, since TakeNonce matches
    // the requester too.
    while (inUse) {
        entry->nonceId = nextNonceId++;
        inUse = false;
        for (unsigned int i = 0; i < issuedNonces.Size() && !inUse; ++i)
            inUse = issuedNonces[i]->nonceId == entry->nonceId && issuedNonces[i]->peerSystem == requester;
    }
    entry->peerSystem = requester;
    entry->issueTime = now;
    if (!issuedNonces.Push(entry, _FILE_AND_LINE_)) {
        KelDelete(entry, _FILE_AND_LINE_);
        return nullptr;
    }
    return entry;
}

TwoWayAuthentication::NonceAndRemoteSystemRequest *
TwoWayAuthentication::NonceGenerator::TakeNonce(unsigned short nonceId, const AddressOrGUID &requester) {
    for (unsigned int i = 0; i < issuedNonces.Size(); ++i) {
        NonceAndRemoteSystemRequest *entry = issuedNonces[i];
        // Both must match: a nonce identifier alone is not unique across requesters.
        if (entry->nonceId != nonceId || !(entry->peerSystem == requester)) continue;
        issuedNonces.RemoveAtIndex(i);
        return entry;
    }
    return nullptr;
}

// Entries are in issue order, so the expired ones are at the front.
void TwoWayAuthentication::NonceGenerator::ExpireBefore(Time now) {
    unsigned int expired = 0;
    // Only an age above the lifetime counts: a nonce issued at 1000 stays at 6000 and goes at
    // 6001. Soon after the clock starts, now - NONCE_LIFETIME_MS falls below zero, and Later still
    // answers correctly because it looks at the difference and not at the values.
    while (expired < issuedNonces.Size() && Later(now - NONCE_LIFETIME_MS, issuedNonces[expired]->issueTime)) {
        KelDelete(issuedNonces[expired], _FILE_AND_LINE_);
        ++expired;
    }
    if (expired == 0) return;
    // Moves the survivors to the front in order. With five entries and two expired, entries 2 to 4
    // land in 0 to 2, and the last two slots, now duplicate pointers, are cut off without being
    // deleted.
    for (unsigned int i = expired; i < issuedNonces.Size(); ++i) issuedNonces[i - expired] = issuedNonces[i];
    issuedNonces.RemoveFromEnd(expired);
}

void TwoWayAuthentication::NonceGenerator::RemoveRequester(const AddressOrGUID &requester) {
    // Compacts in place: kept never runs ahead of i, so no entry is overwritten before it has been
    // looked at, and the survivors stay in issue order.
    unsigned int kept = 0;
    for (unsigned int i = 0; i < issuedNonces.Size(); ++i) {
        if (issuedNonces[i]->peerSystem == requester) KelDelete(issuedNonces[i], _FILE_AND_LINE_);
        else issuedNonces[kept++] = issuedNonces[i];
    }
    issuedNonces.RemoveFromEnd(issuedNonces.Size() - kept);
}

// The list holds bare pointers, so the entries are deleted before it is emptied. A second call
// finds nothing to delete.
void TwoWayAuthentication::NonceGenerator::Clear() {
    for (unsigned int i = 0; i < issuedNonces.Size(); ++i) KelDelete(issuedNonces[i], _FILE_AND_LINE_);
    issuedNonces.Clear(false, _FILE_AND_LINE_);
}

unsigned int TwoWayAuthentication::NonceGenerator::CountFor(const AddressOrGUID &requester) const {
    unsigned int count = 0;
    for (unsigned int i = 0; i < issuedNonces.Size(); ++i)
        if (issuedNonces[i]->peerSystem == requester) ++count;
    return count;
}

// ---------------------------------------------------------------- the plugin

TwoWayAuthentication *TwoWayAuthentication::GetInstance() { return KelNew<TwoWayAuthentication>(_FILE_AND_LINE_); }

// Pairs with GetInstance, which makes a new object at each call and not a shared one, so each
// result needs its own call here.
void TwoWayAuthentication::DestroyInstance(TwoWayAuthentication *instance) { KelDelete(instance, _FILE_AND_LINE_); }

// The shared generator is still seeded as it always was (other code may
// draw from it); nonces no longer come from it.
TwoWayAuthentication::TwoWayAuthentication() : timeoutCheckTime(GetTime()) { seedMT(GetTimeMS()); }

TwoWayAuthentication::~TwoWayAuthentication() { Clear(); }

bool TwoWayAuthentication::AddPassword(KelString identifier, KelString password) {
    // An identifier equal to its password is refused because the identifier itself is written into
    // the digest message and the result.
    if (identifier.IsEmpty() || password.IsEmpty() || identifier == password) return false;
    if (passwordTable.HasData(identifier)) return false;
    return passwordTable.Push(identifier, password, _FILE_AND_LINE_);
}

bool TwoWayAuthentication::Challenge(KelString identifier, AddressOrGUID peerSystem) {
    // Checked first because OnNonceReply needs the password later to build the digest.
    if (!passwordTable.HasData(identifier)) return false;
    BitStream request;
    request.Write(static_cast<MessageID>(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION));
    request.Write(static_cast<unsigned char>(TWA_NONCE_REQUEST));
    Send(request, peerSystem);
    PendingChallenge challenge;
    challenge.identifier = identifier;
    challenge.peerSystem = peerSystem;
    challenge.time = GetTime();
    // Marks the entry as waiting for a nonce; OnNonceReply looks for this state, and
    // OnPasswordResult ignores entries still in it.
    challenge.digestSent = false;
    // False can therefore also come from the queue, after the request has gone out.
    return pendingChallenges.Push(challenge, _FILE_AND_LINE_);
}

void TwoWayAuthentication::Clear() {
    pendingChallenges.Clear(_FILE_AND_LINE_);
    passwordTable.Clear(_FILE_AND_LINE_);
    nonceIssuer.Clear();
}

// Callers use the pointer at once and do not keep it beyond the handler they are in.
const KelString *TwoWayAuthentication::PasswordFor(const KelString &identifier) {
    return passwordTable.Peek(identifier);
}

void TwoWayAuthentication::Send(const BitStream &message, const AddressOrGUID &target) {
    SendUnified(&message, PRIORITY_HIGH, DELIVER_RELIABLE_ORDERED, 0, target, false);
}

// Both ends must feed the same bytes in the same order: 20 nonce bytes, then the password's
// characters by length, without a terminator. digestOut needs room for DIGEST_LENGTH bytes.
void TwoWayAuthentication::Digest(const unsigned char *nonce, const KelString &password, unsigned char *digestOut) {
    CSHA1 sha1;
    sha1.Update(nonce, NONCE_LENGTH);
    sha1.Update(reinterpret_cast<const unsigned char *>(password.C_String()),
                static_cast<unsigned int>(password.GetLength()));
    sha1.Final();
    sha1.GetHash(digestOut);
}

void TwoWayAuthentication::PushToUser(MessageID messageId, const KelString &identifier,
                                      const AddressOrGUID &peerSystem) {
    BitStream message;
    message.Write(messageId);
    // The time-out and both kinds of result pass an identifier, so the application reads it right
    // after the message byte.
    if (!identifier.IsEmpty()) message.Write(identifier);
    Packet *packet = AllocatePacketUnified(message.GetNumberOfBytesUsed());
    // Without a packet the outcome is dropped; callers are not told.
    if (packet == nullptr) return;
    std::memcpy(packet->data, message.GetData(), message.GetNumberOfBytesUsed());
    packet->systemAddress = peerSystem.systemAddress;
    packet->systemAddress.systemIndex = UNASSIGNED_PLAYER_INDEX;
    packet->guid = peerSystem.guid;
    // OnReceive depends on this mark. Without it, a time-out or incoming outcome would be
    // consumed, and an outgoing one would be parsed as the peer's result message.
    packet->generatedLocally = true;
    PushBackPacketUnified(packet, true);
}

// ---------------------------------------------------------------- time-outs and expiry

void TwoWayAuthentication::Update() {
    const Time now = GetTime();
    // Runs at every call, unlike the challenge sweep below, which is spaced out by
    // timeoutCheckTime.
    nonceIssuer.ExpireBefore(now);
    if (!Later(now - CHALLENGE_TIMEOUT_MS, timeoutCheckTime)) return;
    // Challenges are queued in the order they were made, so the sweep can stop at the first one
    // that is young enough.
    while (pendingChallenges.Size() > 0 && Later(now - CHALLENGE_TIMEOUT_MS, pendingChallenges.Peek().time)) {
        // Popped into a copy, as the packet is built from its fields after the entry has left the
        // queue.
        const PendingChallenge expired = pendingChallenges.Pop();
        PushToUser(ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT, expired.identifier, expired.peerSystem);
    }
    // Set ahead of now, so the next sweep comes just over 6 seconds later. After a sweep at 10000
    // this is 13000 and the next runs from 16001. A challenge made at 7000 is exactly 3000 old at
    // the first sweep, stays, and is reported at an age of 9001.
    timeoutCheckTime = now + CHALLENGE_TIMEOUT_MS;
}

// ---------------------------------------------------------------- receiving

ReceiveVerdict TwoWayAuthentication::OnReceive(Packet *packet) {
    // An empty packet has no message byte to switch on.
    if (packet->length == 0) return VERDICT_PASS_ON;
    switch (packet->data[0]) {
    case ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS:
    case ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_FAILURE:
    case ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT:
        // Outcomes are this system's own; from the network they are forgeries.
        return packet->generatedLocally ? VERDICT_PASS_ON : VERDICT_CONSUME;
    case ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS:
    case ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_FAILURE:
        // The same two message bytes serve twice: as the result a peer sends, and as the outcome
        // PushToUser makes from it once OnPasswordResult has accepted it.
        if (packet->generatedLocally) return VERDICT_PASS_ON;
        OnPasswordResult(packet);
        return VERDICT_CONSUME;
    case ID_TWO_WAY_AUTHENTICATION_NEGOTIATION:
        if (packet->length < 2) return VERDICT_CONSUME;
        switch (packet->data[1]) {
        case TWA_NONCE_REQUEST: OnNonceRequest(packet); return VERDICT_CONSUME;
        case TWA_NONCE_REPLY: OnNonceReply(packet); return VERDICT_CONSUME;
        // The only negotiation step that may pass its packet on, because a failed check reuses
        // that packet as the message to the application.
        case TWA_HASHED_NONCE_AND_PASSWORD: return OnHashedNonceAndPassword(packet);
        default: return VERDICT_CONSUME;
        }
    default: return VERDICT_PASS_ON;
    }
}

void TwoWayAuthentication::OnNonceRequest(Packet *packet) {
    const AddressOrGUID requester(packet);
    const NonceAndRemoteSystemRequest *entry = nonceIssuer.GetNonce(requester, GetTime());
    // No reply is sent, so the challenger hears nothing and its challenge times out.
    if (entry == nullptr) return;
    BitStream reply;
    reply.Write(static_cast<MessageID>(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION));
    reply.Write(static_cast<unsigned char>(TWA_NONCE_REPLY));
    reply.Write(entry->nonceId);
    reply.WriteAlignedBytes(entry->nonce, NONCE_LENGTH);
    Send(reply, requester);
}

void TwoWayAuthentication::OnNonceReply(Packet *packet) {
    BitStream message(packet->data, packet->length, false);
    // Skips the message byte and the negotiation byte; OnReceive has checked that both are there.
    message.IgnoreBytes(2);
    unsigned short nonceId = 0;
    unsigned char nonce[NONCE_LENGTH];
    if (!message.Read(nonceId) || !message.ReadAlignedBytes(nonce, NONCE_LENGTH)) return;
    const AddressOrGUID challenged(packet);
    // The oldest challenge to that system still waiting for its nonce.
    PendingChallenge *challenge = nullptr;
    for (unsigned int i = 0; i < pendingChallenges.Size() && challenge == nullptr; ++i) {
        PendingChallenge &candidate = pendingChallenges[i];
        // The reply does not say which challenge it is for. That does no harm, as a nonce is tied
        // to the requester and not to an identifier, so it serves whichever challenge is next.
        if (!candidate.digestSent && candidate.peerSystem == challenged) challenge = &candidate;
    }
    if (challenge == nullptr) return;
    // Set before anything is sent, so one challenge produces at most one digest however many nonce
    // replies arrive.
    challenge->digestSent = true;
    const KelString *password = PasswordFor(challenge->identifier);
    if (password == nullptr) return;
    unsigned char digest[DIGEST_LENGTH];
    Digest(nonce, *password, digest);
    BitStream answer;
    answer.Write(static_cast<MessageID>(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION));
    answer.Write(static_cast<unsigned char>(TWA_HASHED_NONCE_AND_PASSWORD));
    // Sent back so that the other end can find the nonce in its list.
    answer.Write(nonceId);
    answer.Write(challenge->identifier);
    answer.WriteAlignedBytes(digest, DIGEST_LENGTH);
    Wipe(digest, DIGEST_LENGTH);
    Send(answer, challenged);
}

ReceiveVerdict TwoWayAuthentication::OnHashedNonceAndPassword(Packet *packet) {
    BitStream message(packet->data, packet->length, false);
    message.IgnoreBytes(2);
    unsigned short nonceId = 0;
    KelString identifier;
    unsigned char received[DIGEST_LENGTH];
    // A message that cannot be read in full is dropped before TakeNonce, so it does not use up the
    // nonce.
    if (!message.Read(nonceId) || !message.Read(identifier) || !message.ReadAlignedBytes(received, DIGEST_LENGTH))
        return VERDICT_CONSUME;
    const AddressOrGUID requester(packet);
    // Only the system a nonce was handed to can use it, and only once.
    NonceAndRemoteSystemRequest *entry = nonceIssuer.TakeNonce(nonceId, requester);
    if (entry == nullptr) return VERDICT_CONSUME;

    bool verified = false;
    // An unknown identifier leaves verified false and gets the same result message as a wrong
    // password.
    if (const KelString *password = PasswordFor(identifier)) {
        unsigned char expected[DIGEST_LENGTH];
        Digest(entry->nonce, *password, expected);
        verified = EqualInConstantTime(expected, received, DIGEST_LENGTH);
        Wipe(expected, DIGEST_LENGTH);
    }
    BitStream result;
    result.Write(static_cast<MessageID>(verified ? ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS
                                                 : ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_FAILURE));
    // The nonce and digest are sent back because the challenger kept neither; OnPasswordResult
    // recomputes the digest from them.
    result.WriteAlignedBytes(entry->nonce, NONCE_LENGTH);
    result.WriteAlignedBytes(received, DIGEST_LENGTH);
    result.Write(identifier);
    // TakeNonce passed ownership to this method. The delete has to follow the write of
    // entry->nonce above.
    KelDelete(entry, _FILE_AND_LINE_);
    Send(result, requester);
    if (verified) {
        PushToUser(ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS, identifier, requester);
        return VERDICT_CONSUME;
    }
    // The packet is relabelled in place, so the rest of its content stays: negotiation byte, nonce
    // identifier, password identifier and digest. The success message differs, with the password
    // identifier directly after the message byte.
    packet->data[0] = ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_FAILURE;
    return VERDICT_PASS_ON;
}

void TwoWayAuthentication::OnPasswordResult(Packet *packet) {
    BitStream message(packet->data, packet->length, false);
    // Result messages have no negotiation byte, so only the message byte is skipped.
    message.IgnoreBytes(1);
    unsigned char nonce[NONCE_LENGTH], digest[DIGEST_LENGTH];
    KelString identifier;
    if (!message.ReadAlignedBytes(nonce, NONCE_LENGTH) || !message.ReadAlignedBytes(digest, DIGEST_LENGTH) ||
        !message.Read(identifier))
        return;
    const KelString *password = PasswordFor(identifier);
    if (password == nullptr) return;
    // A result counts only for the digest this system made of its own
    // password: anything else changes nothing and the challenge times out.
    unsigned char expected[DIGEST_LENGTH];
    Digest(nonce, *password, expected);
    const bool ours = EqualInConstantTime(expected, digest, DIGEST_LENGTH);
    Wipe(expected, DIGEST_LENGTH);
    if (!ours) return;
    const AddressOrGUID challenged(packet);
    for (unsigned int i = 0; i < pendingChallenges.Size(); ++i) {
        const PendingChallenge &challenge = pendingChallenges[i];
        // An entry that already timed out or was answered is gone from the queue, so a late result
        // reports nothing for it.
        if (!challenge.digestSent || !(challenge.peerSystem == challenged) || challenge.identifier != identifier)
            continue;
        // Copied because removal ends the life of the entry that the reference points to, and
        // PushToUser still needs its fields.
        const PendingChallenge answered = challenge;
        pendingChallenges.RemoveAtIndex(i);
        PushToUser(packet->data[0], answered.identifier, answered.peerSystem);
        return;
    }
}

// ---------------------------------------------------------------- connections

void TwoWayAuthentication::OnKelPeerShutdown() { Clear(); }

void TwoWayAuthentication::OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                                              PI2_LostConnectionReason) {
    // Goes backwards so that a removal shifts only entries already visited. The test comes before
    // the decrement takes effect in the body, so three entries are visited as 2, 1, 0 and an empty
    // queue not at all.
    for (unsigned int i = pendingChallenges.Size(); i-- > 0;) {
        const AddressOrGUID &peer = pendingChallenges[i].peerSystem;
        // An unassigned value must not count as a match, or closing one connection would drop
        // challenges to other peers that also lack a GUID or address.
        const bool sameGuid = guid != UNASSIGNED_KELVOR_GUID && peer.guid == guid;
        const bool sameAddress =
            systemAddress != UNASSIGNED_SYSTEM_ADDRESS && peer.systemAddress == systemAddress;
        // Removed without a message: the application gets neither a result nor a time-out for
        // these challenges.
        if (sameGuid || sameAddress) pendingChallenges.RemoveAtIndex(i);
    }
    nonceIssuer.RemoveRequester(guid != UNASSIGNED_KELVOR_GUID ? AddressOrGUID(guid) : AddressOrGUID(systemAddress));
}

} // namespace Kelvor
