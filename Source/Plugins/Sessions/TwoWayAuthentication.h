// Lets one connected system prove to another that it knows a password
// without sending it. Both store the same passwords under the same
// identifiers. The challenger asks the other system for a one-time nonce,
// answers with the SHA-1 digest of the nonce followed by the password, and
// the other system compares that with the digest of its own copy. Each side
// learns the outcome as a message; a challenge without a verified answer
// is reported as timed out 3 to about 9 seconds after it was made. Mutual
// authentication is one challenge in each direction.
//
// What the wire fixes and what that means:
// - The digest is plain SHA-1 over nonce and password, and the nonce is
//   chosen by the challenged system. A system that is challenged (or an
//   eavesdropper on the connection) can therefore try passwords offline
//   against what it received: use long random passwords, not words.
// - Nonces come from the operating system's cryptographic random source
//   and are used once; a requester has at most 16 outstanding at a time
//   (a seventeenth replaces its oldest), and each expires after 5 seconds.
// - Digests are compared in constant time. Neither passwords nor digests
//   are logged; the failure message handed to the application carries the
//   digest received, which the application must not print either.
#pragma once

#include "DS_Hash.h"
#include "DS_List.h"
#include "DS_Queue.h"
#include "KelString.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"

namespace Kelvor {

class BitStream;

enum TwoWayAuthenticationNegotiation : unsigned char {
    TWA_NONCE_REQUEST = 0,
    TWA_NONCE_REPLY = 1,
    TWA_HASHED_NONCE_AND_PASSWORD = 2
};

class KELVOR_API TwoWayAuthentication : public PluginInterface2 {
  public:
    static constexpr unsigned int NONCE_LENGTH = 20;
    static constexpr unsigned int DIGEST_LENGTH = 20;
    // A challenge gets no verified answer within this time: it times out.
    static constexpr Time CHALLENGE_TIMEOUT_MS = 3000;
    // A nonce that no digest used within this time is forgotten.
    static constexpr Time NONCE_LIFETIME_MS = 5000;
    // Outstanding nonces one requester may hold.
    static constexpr unsigned int MAX_NONCES_PER_REQUESTER = 16;

    struct PendingChallenge {
        KelString identifier;
        AddressOrGUID peerSystem;
        Time time;
        bool digestSent;
    };

    struct NonceAndRemoteSystemRequest {
        unsigned char nonce[NONCE_LENGTH];
        unsigned short nonceId;
        AddressOrGUID peerSystem;
        Time issueTime;
    };

    // The nonces this system handed out, oldest first.
    struct NonceGenerator {
        NonceGenerator() : nextNonceId(0) {}
        ~NonceGenerator() { Clear(); }
        NonceGenerator(const NonceGenerator &) = delete;
        NonceGenerator &operator=(const NonceGenerator &) = delete;

        // A new nonce for the requester, or null when the random source
        // failed or memory could not be had.
        NonceAndRemoteSystemRequest *GetNonce(const AddressOrGUID &requester, Time now);
        // Takes the requester's nonce with that identifier out of the list
        // (the caller deletes it); null when there is none.
        NonceAndRemoteSystemRequest *TakeNonce(unsigned short nonceId, const AddressOrGUID &requester);
        void ExpireBefore(Time now);
        void RemoveRequester(const AddressOrGUID &requester);
        void Clear();
        unsigned int CountFor(const AddressOrGUID &requester) const;

        DataStructures::List<NonceAndRemoteSystemRequest *> issuedNonces;
        unsigned short nextNonceId;
    };

    static TwoWayAuthentication *GetInstance();
    static void DestroyInstance(TwoWayAuthentication *instance);

    TwoWayAuthentication();
    ~TwoWayAuthentication() override;

    // False when either is empty, when they are equal, or when the
    // identifier is already stored (the first password stays).
    bool AddPassword(KelString identifier, KelString password);
    // Asks peerSystem to prove nothing, but to let this system prove that
    // it knows the password stored under identifier. False for an unknown
    // identifier.
    bool Challenge(KelString identifier, AddressOrGUID peerSystem);
    // Forgets challenges, passwords and nonces.
    void Clear();

    void Update() override;
    ReceiveVerdict OnReceive(Packet *packet) override;
    // The peer's shutdown clears everything: passwords must be added again
    // after a restart.
    void OnKelPeerShutdown() override;
    void OnClosedConnection(const SystemAddress &systemAddress, KelvorGUID guid,
                            PI2_LostConnectionReason lostConnectionReason) override;

  protected:
    void OnNonceRequest(Packet *packet);
    void OnNonceReply(Packet *packet);
    ReceiveVerdict OnHashedNonceAndPassword(Packet *packet);
    void OnPasswordResult(Packet *packet);
    // The password stored under identifier, or null.
    const KelString *PasswordFor(const KelString &identifier);
    void PushToUser(MessageID messageId, const KelString &identifier, const AddressOrGUID &peerSystem);
    void Send(const BitStream &message, const AddressOrGUID &target);
    static void Digest(const unsigned char *nonce, const KelString &password, unsigned char *digestOut);

    DataStructures::Queue<PendingChallenge> pendingChallenges;
    DataStructures::Hash<KelString, KelString, 16, static_cast<uint32_t (*)(const KelString &)>(&KelString::ToInteger)>
        passwordTable;
    Time timeoutCheckTime;
    NonceGenerator nonceIssuer;
};

} // namespace Kelvor
