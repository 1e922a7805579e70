// Two-way authentication between real peers on loopback: which passwords
// are taken, challenges that succeed, fail, time out or lose their peer,
// and what a raw peer speaking the protocol by hand can and cannot do with
// nonces (reuse, another's nonce, a flood). The digest sent on the wire is
// recomputed by python3's hashlib. Passwords are made afresh for each run.
#include "SessionTestSupport.h"
#include "TeamsTestSupport.h"

#include "BitStream.h"
#include "GetTime.h"
#include "HelperProcess.h"
#include "KelPlatform.h"
#include "MessageIdentifiers.h"
#include "SHA1.h"
#include "TwoWayAuthentication.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// Two digits for each byte, with a leading zero where needed (10 gives "0a"), so equal texts mean
// equal bytes. The third char of the buffer holds the terminator.
std::string Hex(const unsigned char *bytes, size_t length) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

// A password for this run only.
KelString FreshSecret() {
    // Hex turns these 12 bytes into 24 digits. Raw bytes could contain a zero, which would end the
    // C string early.
    unsigned char bytes[12];
    EXPECT_TRUE(Platform::SecureRandomBytes(bytes, sizeof(bytes)));
    return KelString::NonVariadic(Hex(bytes, sizeof(bytes)).c_str());
}

// Reads the nonce and challenge lists of the base class and moves its clocks back, so that tests
// can check what is held and reach expiry without waiting for it.
class InspectableAuthentication : public TwoWayAuthentication {
  public:
    // Nonces this system has issued to others and still holds, which is the challenged side of an
    // exchange.
    unsigned int Nonces() const { return nonceIssuer.issuedNonces.Size(); }
    // Challenges this system has made that are not settled yet, which is the challenger's side.
    unsigned int Pending() const { return pendingChallenges.Size(); }
    // Makes every nonce look as old as the lifetime and more.
    void AgeNonces() {
        // Only the issue times change here. The nonces stay in the list until a later Update
        // removes them.
        for (unsigned int i = 0; i < nonceIssuer.issuedNonces.Size(); ++i)
            nonceIssuer.issuedNonces[i]->issueTime = GetTime() - NONCE_LIFETIME_MS - 1;
    }
    // Looks for time-outs at every Update rather than every few seconds.
    void Update() override {
        // This moves only the time of the last check. The challenges keep their own start times,
        // so a challenge does not expire early because of it.
        if (checkEveryUpdate) timeoutCheckTime = GetTime() - CHALLENGE_TIMEOUT_MS - 1;
        TwoWayAuthentication::Update();
    }
    bool checkEveryUpdate = false;
};

// One peer with the plugin attached. The constructor body runs after both members exist, so the
// plugin is complete when it is attached.
struct AuthNode {
    AuthNode() : node(std::make_unique<SessionNode>(0)) { node->peer->AttachPlugin(&auth); }
    ~AuthNode() {
        // Members are destroyed in reverse order, which would end auth before node. Detaching and
        // then resetting the node by hand makes sure the peer is gone while the plugin still
        // exists.
        node->peer->DetachPlugin(&auth);
        node.reset();
    }
    KelvorGUID Guid() const { return node->Guid(); }
    size_t Count(unsigned char id) const { return node->CountReceived(id); }
    // The identifier after byte 0 of the last message of that kind.
    std::string IdentifierOf(unsigned char id) const {
        // Walks from the newest message back, so the first match is the last one received.
        for (auto it = node->received.rbegin(); it != node->received.rend(); ++it) {
            if (it->Id() != id) continue;
            BitStream in(const_cast<unsigned char *>(it->data.data()), static_cast<unsigned int>(it->data.size()), false);
            in.IgnoreBytes(1);
            KelString identifier;
            in.Read(identifier);
            return identifier.C_String();
        }
        return "(none)";
    }
    std::unique_ptr<SessionNode> node;
    InspectableAuthentication auth;
};

// ---------------------------------------------------------------- the random source

TEST(SecureRandomBytes, FillsWhatIsAskedAndNeverRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        unsigned char bytes[600];
        // Clearing first makes a partial fill visible: bytes that were never written would still
        // be zero in the second half checked below.
        std::memset(bytes, 0, sizeof(bytes));
        ASSERT_TRUE(Platform::SecureRandomBytes(bytes, sizeof(bytes)));
        // insert reports false in second when the same 600 bytes were seen in an earlier round.
        EXPECT_TRUE(seen.insert(Hex(bytes, sizeof(bytes))).second);
        // 600 zero bytes in a row from a true source: never.
        EXPECT_NE(Hex(bytes + 300, 300), std::string(600, '0'));
    }
    // A request for no bytes succeeds, even with a null buffer.
    EXPECT_TRUE(Platform::SecureRandomBytes(nullptr, 0));
}

// ---------------------------------------------------------------- passwords

TEST(TwoWayAuthenticationPasswords, EmptyOrEqualPartsAndSecondPasswordsAreRefused) {
    // This plugin is never attached to a peer, so the test covers only decisions made without a
    // network.
    TwoWayAuthentication auth;
    const KelString id("player"), password = FreshSecret(), other = FreshSecret();
    EXPECT_FALSE(auth.AddPassword(KelString(), password));
    EXPECT_FALSE(auth.AddPassword(id, KelString()));
    EXPECT_FALSE(auth.AddPassword(password, password)) << "the identifier equal to the password";
    EXPECT_TRUE(auth.AddPassword(id, password));
    EXPECT_FALSE(auth.AddPassword(id, other)) << "the first password stays";
    EXPECT_FALSE(auth.Challenge("nobody", AddressOrGUID(KelvorGUID(5)))) << "an unknown identifier";
    auth.Clear();
    // The same call was refused before Clear, so Clear must have dropped the stored password.
    EXPECT_TRUE(auth.AddPassword(id, other));
}

// ---------------------------------------------------------------- exchanges between two plugins

struct ExchangeCase {
    const char *name;
    bool challengedKnowsIt;
    // Read only when challengedKnowsIt is true, so its value in the third case has no effect.
    bool samePassword;
    // Selects the pair of messages to expect, one for each side, and how the challenged side's
    // message is parsed.
    bool succeeds;
};

// Each case starts with new nodes and new passwords, so counts and nonces cannot carry over from
// the case before.
TEST(TwoWayAuthenticationExchange, OutcomesReachBothApplicationsWithTheIdentifier) {
    const ExchangeCase cases[] = {
        {"same password", true, true, true},
        {"another password under the identifier", true, false, false},
        {"an identifier the challenged system does not know", false, true, false},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        AuthNode challenger, challenged;
        const KelString password = FreshSecret();
        ASSERT_TRUE(challenger.auth.AddPassword("seat", password));
        if (c.challengedKnowsIt) {
            ASSERT_TRUE(challenged.auth.AddPassword("seat", c.samePassword ? password : FreshSecret()));
        }
        // The challenged system always holds some password. In the third case it therefore fails
        // on the unknown identifier and not on an empty list.
        ASSERT_TRUE(challenged.auth.AddPassword("other", FreshSecret()));
        ASSERT_TRUE(Connect(*challenger.node, *challenged.node));
        ASSERT_TRUE(challenger.auth.Challenge("seat", AddressOrGUID(challenged.Guid())));

        const unsigned char outgoing = c.succeeds ? ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS
                                                  : ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_FAILURE;
        const unsigned char incoming = c.succeeds ? ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS
                                                  : ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_FAILURE;
        ASSERT_TRUE(WaitForReceived(*challenger.node, outgoing));
        ASSERT_TRUE(WaitForReceived(*challenged.node, incoming));
        // Waiting shows that each message came at least once. The round trip then gives a
        // duplicate sent on the same channel time to arrive before the counts are compared with 1.
        ASSERT_TRUE(QuickRoundTrip(*challenger.node, *challenged.node));
        EXPECT_EQ(challenger.Count(outgoing), 1u);
        EXPECT_EQ(challenged.Count(incoming), 1u);
        EXPECT_EQ(challenger.IdentifierOf(outgoing), "seat");
        EXPECT_EQ(challenger.auth.Pending(), 0u);
        // This holds for the failing cases too: a wrong digest uses up its nonce just as a right
        // one does.
        EXPECT_EQ(challenged.auth.Nonces(), 0u) << "a nonce is used once";
        if (c.succeeds) {
            EXPECT_EQ(challenged.IdentifierOf(incoming), "seat");
            EXPECT_EQ(challenged.node->received.back().guid, challenger.Guid());
        } else {
            // The digest message itself, relabelled: sub-identifier, nonce
            // identifier, then the identifier.
            const Received *failure = nullptr;
            // The count above was 1, so the loop finds that single message. The pointer stays
            // valid because nothing is pumped while it is in use.
            for (const Received &packet : challenged.node->received)
                if (packet.Id() == incoming) failure = &packet;
            ASSERT_NE(failure, nullptr);
            BitStream in(const_cast<unsigned char *>(failure->data.data()),
                         static_cast<unsigned int>(failure->data.size()), false);
            unsigned char id = 0, sub = 0;
            unsigned short nonceId = 0;
            KelString identifier;
            // The fields must be read in the order SendDigest writes them. The digest comes after
            // the identifier and is left unread here.
            ASSERT_TRUE(in.Read(id) && in.Read(sub) && in.Read(nonceId) && in.Read(identifier));
            EXPECT_EQ(sub, TWA_HASHED_NONCE_AND_PASSWORD);
            EXPECT_EQ(std::string(identifier.C_String()), "seat");
            EXPECT_EQ(failure->guid, challenger.Guid());
        }
    }
}

// Two challenges to one system: the first nonce answers the older one.
TEST(TwoWayAuthenticationExchange, ChallengesToOneSystemAreAnsweredInOrder) {
    // Both identifiers are known on both sides, but only "first" has the same password there. The
    // two outcomes differ on purpose: if one were matched to the wrong challenge, the identifiers
    // checked at the end would be swapped.
    AuthNode challenger, challenged;
    const KelString right = FreshSecret();
    ASSERT_TRUE(challenger.auth.AddPassword("first", right));
    ASSERT_TRUE(challenger.auth.AddPassword("second", FreshSecret()));
    ASSERT_TRUE(challenged.auth.AddPassword("first", right));
    ASSERT_TRUE(challenged.auth.AddPassword("second", FreshSecret()));
    ASSERT_TRUE(Connect(*challenger.node, *challenged.node));
    ASSERT_TRUE(challenger.auth.Challenge("first", AddressOrGUID(challenged.Guid())));
    ASSERT_TRUE(challenger.auth.Challenge("second", AddressOrGUID(challenged.Guid())));
    // Zero means that both challenges are settled, whichever way each one ended.
    ASSERT_TRUE(PumpUntil([&] { return challenger.auth.Pending() == 0; }));
    EXPECT_EQ(challenger.IdentifierOf(ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS), "first");
    EXPECT_EQ(challenger.IdentifierOf(ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_FAILURE), "second");
}

// A challenge to a system that never answers times out (sender: that
// system); one to a system that disconnects is dropped without a word.
TEST(TwoWayAuthenticationExchange, UnansweredChallengesTimeOutUnlessThePeerLeaves) {
    AuthNode challenger;
    // Neither node has the plugin attached, so a nonce request lands in its received list and
    // nothing replies to it.
    SessionNode silent(0), leaving(0);
    challenger.auth.checkEveryUpdate = true;
    ASSERT_TRUE(challenger.auth.AddPassword("seat", FreshSecret()));
    ASSERT_TRUE(Connect(silent, *challenger.node) && Connect(leaving, *challenger.node));
    ASSERT_TRUE(challenger.auth.Challenge("seat", AddressOrGUID(leaving.Guid())));
    ASSERT_TRUE(challenger.auth.Challenge("seat", AddressOrGUID(silent.Guid())));
    // Makes sure the request really went out, so that leaving interrupts a challenge already under
    // way.
    ASSERT_TRUE(WaitForReceived(leaving, ID_TWO_WAY_AUTHENTICATION_NEGOTIATION));
    leaving.Leave(true);
    ASSERT_TRUE(WaitForReceived(*challenger.node, ID_DISCONNECTION_NOTIFICATION));
    // The one left is the challenge to silent. The other went with the disconnection.
    EXPECT_EQ(challenger.auth.Pending(), 1u);

    ASSERT_TRUE(WaitForReceived(*challenger.node, ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT));
    // One time-out in total here and one from silent on the next line together rule out a time-out
    // reported for leaving.
    EXPECT_EQ(challenger.Count(ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT), 1u);
    EXPECT_EQ(challenger.node->CountReceived(ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT, silent.Guid()), 1u);
    EXPECT_EQ(challenger.IdentifierOf(ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT), "seat");
    EXPECT_EQ(challenger.auth.Pending(), 0u);
}

// ---------------------------------------------------------------- a raw peer speaking the protocol

struct RawChallenger {
    // Only a reference is kept, so the target must outlive this object. The raw node has no
    // plugin, so replies stay in its received list, where they are parsed by hand.
    explicit RawChallenger(AuthNode &target) : challenged(target) {}

    // Asks for a nonce and waits for it.
    bool RequestNonce(unsigned short *nonceId, unsigned char *nonce) {
        // Counted before sending, so that a reply left from an earlier request does not end the
        // wait.
        const size_t before = raw.CountReceived(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION);
        SendRaw(raw.peer, Message(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION,
                                  [](BitStream &o) { o.Write(static_cast<unsigned char>(TWA_NONCE_REQUEST)); }),
                challenged.Guid());
        if (!PumpUntil([&] { return raw.CountReceived(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION) > before; })) return false;
        return LastReply(nonceId, nonce);
    }
    // Takes the newest negotiation message without checking its sub-identifier, so call it only
    // when that message is a nonce reply. Returns false if there is none or if it is too short.
    bool LastReply(unsigned short *nonceId, unsigned char *nonce) {
        for (auto it = raw.received.rbegin(); it != raw.received.rend(); ++it) {
            if (it->Id() != ID_TWO_WAY_AUTHENTICATION_NEGOTIATION) continue;
            BitStream in(it->data.data(), static_cast<unsigned int>(it->data.size()), false);
            // Skips the message identifier and the sub-identifier, one byte each.
            in.IgnoreBytes(2);
            return in.Read(*nonceId) && in.ReadAlignedBytes(nonce, TwoWayAuthentication::NONCE_LENGTH);
        }
        return false;
    }
    // Sends the answer to a nonce as a real challenger would. With from set, another node sends
    // the same content, which lets a test vary the sender and nothing else.
    void SendDigest(unsigned short nonceId, const unsigned char *nonce, const KelString &identifier,
                    const KelString &password, SessionNode *from = nullptr) {
        CSHA1 sha1;
        // The nonce goes in before the password, and the password without its terminator. Both
        // sides must hash the same bytes in the same order, or even a right password gives another
        // digest.
        sha1.Update(nonce, TwoWayAuthentication::NONCE_LENGTH);
        sha1.Update(reinterpret_cast<const unsigned char *>(password.C_String()),
                    static_cast<unsigned int>(password.GetLength()));
        // The hash can be read only after Final, so this must come before GetHash below.
        sha1.Final();
        SendRaw((from != nullptr ? from : &raw)->peer, Message(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION, [&](BitStream &o) {
                    o.Write(static_cast<unsigned char>(TWA_HASHED_NONCE_AND_PASSWORD));
                    o.Write(nonceId);
                    o.Write(identifier);
                    o.WriteAlignedBytes(sha1.GetHash(), TwoWayAuthentication::DIGEST_LENGTH);
                }),
                challenged.Guid());
    }
    // Successes and failures together: 0 means that the digest was ignored, which is different
    // from being refused with a failure message.
    size_t Answers() const {
        return raw.CountReceived(ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS) +
               raw.CountReceived(ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_FAILURE);
    }

    AuthNode &challenged;
    SessionNode raw{0};
};

// The same digest is sent three times: by the wrong system, by the right one, and by the right one
// again. Only the second is answered.
TEST(TwoWayAuthenticationNonces, ANonceServesOnceAndOnlyTheSystemItWasHandedTo) {
    AuthNode challenged;
    const KelString password = FreshSecret();
    ASSERT_TRUE(challenged.auth.AddPassword("seat", password));
    RawChallenger first(challenged), second(challenged);
    ASSERT_TRUE(Connect(first.raw, *challenged.node) && Connect(second.raw, *challenged.node));

    unsigned short nonceId = 0;
    unsigned char nonce[TwoWayAuthentication::NONCE_LENGTH];
    ASSERT_TRUE(first.RequestNonce(&nonceId, nonce));
    // Another system naming first's nonce is not answered, and takes nothing.
    first.SendDigest(nonceId, nonce, "seat", password, &second.raw);
    // Without this, a count of 0 could simply mean that the digest had not been handled yet. It
    // runs on second's connection because that is where the digest was sent.
    ASSERT_TRUE(QuickRoundTrip(second.raw, *challenged.node));
    EXPECT_EQ(second.Answers(), 0u);
    // The nonce is still held, so a stranger cannot use it up before its owner answers.
    EXPECT_EQ(challenged.auth.Nonces(), 1u);

    first.SendDigest(nonceId, nonce, "seat", password);
    ASSERT_TRUE(WaitForReceived(first.raw, ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS));
    EXPECT_EQ(challenged.Count(ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS), 1u);
    // Repeats the message that has just succeeded, byte for byte. Only the spent nonce makes the
    // difference.
    first.SendDigest(nonceId, nonce, "seat", password);
    ASSERT_TRUE(QuickRoundTrip(first.raw, *challenged.node));
    EXPECT_EQ(first.Answers(), 1u) << "a used nonce gets no second answer";
    EXPECT_EQ(challenged.Count(ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS), 1u);

    // Outcomes are the challenged system's own: sent from outside they
    // never reach its application.
    for (unsigned char id = ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS;
         id <= ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT; ++id)
        SendRaw(first.raw.peer, Message(id, [](BitStream &o) { o.Write(KelString("seat")); }), challenged.Guid());
    // A negotiation message that ends after its first byte, with no sub-identifier. It must not
    // reach the application either.
    SendRaw(first.raw.peer, Message(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION), challenged.Guid());
    ASSERT_TRUE(QuickRoundTrip(first.raw, *challenged.node));
    // The 1 is the real success from earlier, so the forged message added nothing.
    EXPECT_EQ(challenged.Count(ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS), 1u);
    EXPECT_EQ(challenged.Count(ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_FAILURE), 0u);
    // The loop relies on these identifiers being consecutive. It runs one further than the sending
    // loop, to take in the negotiation message as well.
    for (unsigned char id = ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS;
         id <= ID_TWO_WAY_AUTHENTICATION_NEGOTIATION; ++id)
        EXPECT_EQ(challenged.Count(id), 0u) << static_cast<int>(id);
}

// Follows the oldest and the newest nonce through a flood: the first must be refused and the last
// accepted. Then all that remain are aged together.
TEST(TwoWayAuthenticationNonces, AFloodOfRequestsHoldsSixteenNoncesAndExpiryDropsAllAtOnce) {
    AuthNode challenged;
    const KelString password = FreshSecret();
    ASSERT_TRUE(challenged.auth.AddPassword("seat", password));
    RawChallenger raw(challenged);
    ASSERT_TRUE(Connect(raw.raw, *challenged.node));

    unsigned short firstId = 0, lastId = 0;
    unsigned char first[TwoWayAuthentication::NONCE_LENGTH], last[TwoWayAuthentication::NONCE_LENGTH];
    // Requested alone and before the flood, so this is known to be the oldest nonce.
    ASSERT_TRUE(raw.RequestNonce(&firstId, first));
    for (int i = 0; i < 1000; ++i)
        SendRaw(raw.raw.peer, Message(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION,
                                      [](BitStream &o) { o.Write(static_cast<unsigned char>(TWA_NONCE_REQUEST)); }),
                challenged.Guid());
    // The first request and the 1000 of the flood make 1001 replies: each request is answered,
    // although only a limited number of nonces is kept.
    ASSERT_TRUE(PumpUntil([&] { return raw.raw.CountReceived(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION) == 1001; }));
    EXPECT_EQ(challenged.auth.Nonces(), TwoWayAuthentication::MAX_NONCES_PER_REQUESTER);
    // Replies arrive in order, so the newest one carries the nonce issued last, which is still
    // held.
    ASSERT_TRUE(raw.LastReply(&lastId, last));

    raw.SendDigest(firstId, first, "seat", password);
    ASSERT_TRUE(QuickRoundTrip(raw.raw, *challenged.node));
    EXPECT_EQ(raw.Answers(), 0u) << "the oldest nonce made way";
    raw.SendDigest(lastId, last, "seat", password);
    ASSERT_TRUE(WaitForReceived(raw.raw, ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS));
    // Only the accepted digest took a nonce. The refused one named a nonce already dropped and
    // removed nothing else.
    EXPECT_EQ(challenged.auth.Nonces(), TwoWayAuthentication::MAX_NONCES_PER_REQUESTER - 1);

    challenged.auth.AgeNonces();
    // Ageing alone removes nothing. Pumping the node lets the plugin's Update run, and that drops
    // them.
    challenged.node->Pump();
    EXPECT_EQ(challenged.auth.Nonces(), 0u) << "one Update drops every expired nonce";
}

// The challenger's digest as it travels, recomputed from the nonce and the
// password (read from a file) by another SHA-1: python3's hashlib.
TEST(TwoWayAuthenticationNonces, TheDigestOnTheWireIsSha1OfNonceAndPassword) {
    if (!HelperProcess::Supported() || FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not available here";
    AuthNode challenger;
    // Plays the challenged system by hand: it has no plugin, so the test chooses the nonce itself
    // and sees the digest message as it arrived.
    SessionNode raw(0);
    const KelString password = FreshSecret();
    TemporaryDirectory directory;
    // The script hashes every byte of this file, so it must hold the password and nothing more. An
    // added newline would change the digest.
    ASSERT_TRUE(directory.Valid() && directory.Write("password", password.C_String()));
    ASSERT_TRUE(challenger.auth.AddPassword("seat", password));
    ASSERT_TRUE(Connect(raw, *challenger.node));
    ASSERT_TRUE(challenger.auth.Challenge("seat", AddressOrGUID(raw.Guid())));
    // This is the challenger's request for a nonce. The reply below must come after it.
    ASSERT_TRUE(WaitForReceived(raw, ID_TWO_WAY_AUTHENTICATION_NEGOTIATION));

    unsigned char nonce[TwoWayAuthentication::NONCE_LENGTH];
    ASSERT_TRUE(Platform::SecureRandomBytes(nonce, sizeof(nonce)));
    SendRaw(raw.peer, Message(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION, [&](BitStream &o) {
                o.Write(static_cast<unsigned char>(TWA_NONCE_REPLY));
                // An arbitrary identifier. The challenger has to send it back unchanged, which is
                // checked below.
                o.Write(static_cast<unsigned short>(77));
                o.WriteAlignedBytes(nonce, sizeof(nonce));
            }),
            challenger.Guid());
    // The first message was the nonce request, so the second is the one with the digest.
    ASSERT_TRUE(PumpUntil([&] { return raw.CountReceived(ID_TWO_WAY_AUTHENTICATION_NEGOTIATION) == 2; }));
    const Received &answer = raw.received.back();
    BitStream in(const_cast<unsigned char *>(answer.data.data()), static_cast<unsigned int>(answer.data.size()), false);
    unsigned char id = 0, sub = 0, digest[TwoWayAuthentication::DIGEST_LENGTH];
    unsigned short nonceId = 0;
    KelString identifier;
    // Reads the whole message in wire order. A failure at any field stops the chain, so the checks
    // below never use a value that was not read.
    ASSERT_TRUE(in.Read(id) && in.Read(sub) && in.Read(nonceId) && in.Read(identifier) &&
                in.ReadAlignedBytes(digest, sizeof(digest)));
    EXPECT_EQ(sub, TWA_HASHED_NONCE_AND_PASSWORD);
    EXPECT_EQ(nonceId, 77);
    EXPECT_EQ(std::string(identifier.C_String()), "seat");

    std::string output;
    // The nonce travels as hex in the first argument and the password as a file path in the
    // second. An exit code other than 0 fails the test and shows the script's output.
    ASSERT_EQ(RunProgram({"python3", "-c",
                          "import hashlib, sys\n"
                          "nonce = bytes.fromhex(sys.argv[1])\n"
                          "password = open(sys.argv[2], 'rb').read()\n"
                          "print(hashlib.sha1(nonce + password).hexdigest())",
                          Hex(nonce, sizeof(nonce)), directory.File("password")},
                         &output),
              0)
        << output;
    // A SHA-1 digest has 20 bytes, or 40 hex digits. Cutting there drops the newline that print
    // adds, and both sides use lower-case digits.
    EXPECT_EQ(output.substr(0, 40), Hex(digest, sizeof(digest)));
}

} // namespace
