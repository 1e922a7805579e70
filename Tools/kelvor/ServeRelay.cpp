// kelvor serve --relay: the server relays messages between the systems
// that register a name with it (kelvor chat): to one name, or to everyone
// else in a group.
#include "Printing.h"
#include "ServeRole.h"

#include "RelayPlugin.h"

namespace KelvorTool {

using namespace Kelvor;

namespace {

class Relay : public ServeRole {
  public:
    ~Relay() override { RelayPlugin::DestroyInstance(relay); }

    bool Wanted(Options &options, std::string *) override { return options.Has("relay"); }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        relay = RelayPlugin::GetInstance();
        if (relay == nullptr) {
            *error = "out of memory";
            return false;
        }
        relay->SetAcceptAddParticipantRequests(true);
        peer->AttachPlugin(relay);
        return true;
    }

    void Started(KelPeerInterface *) override {
        Line("relaying messages between registered names and groups (kelvor chat)");
    }

    void Update() override {
        if (relay->GetParticipantCount() == participants && relay->GetGroupCount() == groups) return;
        participants = relay->GetParticipantCount();
        groups = relay->GetGroupCount();
        Line("relay: %u registered, %u groups", participants, groups);
    }

    void Stop(KelPeerInterface *peer) override {
        if (relay != nullptr) peer->DetachPlugin(relay);
    }

  private:
    RelayPlugin *relay = nullptr;
    unsigned int participants = 0, groups = 0;
};

const ServeRoleRegistration registration({"[--relay]",
                                          "relay messages between systems that register a name (kelvor chat):\n"
                                          "to one name, or to everyone else in the sender's group",
                                          {},
                                          {"relay"},
                                          [] { return std::unique_ptr<ServeRole>(new Relay()); }});

} // namespace

} // namespace KelvorTool
