// kelvor serve --auth-file FILE: answers password challenges (kelvor connect
// --challenge) for the identifiers and passwords in FILE, and prints one
// line per challenge answered.
#include "PasswordFile.h"
#include "Printing.h"
#include "ServeRole.h"

#include "BitStream.h"
#include "KelString.h"
#include "MessageIdentifiers.h"
#include "TwoWayAuthentication.h"

#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// Identifiers come from the other system: shown escaped and cut short.
std::string IdentifierText(const KelString &identifier) {
    // The cap counts raw characters before escaping, so the printed text can be longer than 64. An
    // identifier of 70 characters gives its first 64 and "...", one of exactly 64 is shown whole.
    const size_t shown = identifier.GetLength() < 64 ? identifier.GetLength() : 64;
    return Printable(reinterpret_cast<const unsigned char *>(identifier.C_String()), shown) +
           (shown < identifier.GetLength() ? "..." : "");
}

// Wanted loads the file, Attach hands its entries to the plugin and attaches it, OnPacket reports
// the outcomes, and Stop undoes Attach while the peer still exists. The plugin belongs to this
// role, and a null auth means there is nothing to detach or destroy.
class AuthRole : public ServeRole {
  public:
    ~AuthRole() override {
        // Covers a role that goes away without Stop, which sets auth to null after destroying the
        // plugin, so it is not destroyed twice.
        if (auth != nullptr) TwoWayAuthentication::DestroyInstance(auth);
    }

    bool Wanted(Options &options, std::string *error) override {
        // Leaves *error empty: the option was not given, which ChooseRoles tells apart from a
        // failure by that empty text.
        if (!options.Has("auth-file")) return false;
        return passwords.Load(options.Text("auth-file", ""), error);
    }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        auth = TwoWayAuthentication::GetInstance();
        if (auth == nullptr) {
            *error = "cannot set up password challenges";
            return false;
        }
        // The entries go in before the plugin is attached, so the first challenge to arrive
        // already finds them.
        for (const PasswordEntry &entry : passwords.Entries())
            auth->AddPassword(KelString::NonVariadic(entry.identifier.c_str()),
                              KelString::NonVariadic(entry.password.c_str()));
        // Taken before Forget, because Started prints the count later and must not depend on the
        // entries still being there.
        identifiers = passwords.Entries().size();
        passwords.Forget();
        peer->AttachPlugin(auth);
        return true;
    }

    void Started(KelPeerInterface *) override {
        Line("answering password challenges for %u identifier%s", static_cast<unsigned>(identifiers),
             identifiers == 1 ? "" : "s");
    }

    // The success notice carries the identifier at byte 1; a failure is the
    // challenger's digest message relabelled (sub-identifier, nonce
    // identifier, identifier, digest), of which only the identifier is shown.
    bool OnPacket(Packet *packet) override {
        // Reading byte 0 relies on Server::Poll, which offers roles no empty packet.
        const unsigned char id = packet->data[0];
        if (id != ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS &&
            id != ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_FAILURE)
            return false;
        BitStream in(packet->data, packet->length, false);
        // On success the string follows the one-byte message id. On failure the id, the
        // sub-identifier and the nonce identifier take 4 bytes before it.
        in.IgnoreBytes(id == ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS ? 1 : 4);
        KelString identifier;
        in.Read(identifier);
        Line("auth incoming %s %s %s", IdentifierText(identifier).c_str(),
             id == ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS ? "success" : "failure",
             GuidText(packet->guid).c_str());
        // Claims the packet, so serve does not print it again as an unknown message.
        return true;
    }

    void Stop(KelPeerInterface *peer) override {
        if (auth == nullptr) return;
        // Detached before it is destroyed, or the peer would keep a pointer to a dead plugin.
        peer->DetachPlugin(auth);
        TwoWayAuthentication::DestroyInstance(auth);
        auth = nullptr;
    }

  private:
    PasswordFile passwords;
    size_t identifiers = 0;
    TwoWayAuthentication *auth = nullptr;
};

// "auth-file" stands in the list of options that take a value; the empty list after it is for
// flags.
const ServeRoleRegistration registration({"[--auth-file FILE]",
                                          "answer password challenges (try them with kelvor connect --challenge)\n"
                                          "for the IDENTIFIER PASSWORD lines of FILE; prints \"auth incoming ID\n"
                                          "success|failure GUID\" for each challenge answered",
                                          {"auth-file"},
                                          {},
                                          [] { return std::unique_ptr<ServeRole>(new AuthRole); }});

} // namespace

} // namespace KelvorTool
