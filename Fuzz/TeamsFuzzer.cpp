// Feeds every input to the team and authentication plugins as a message
// from another system, or to the team manager's construction decoders; the
// first byte chooses which:
//   0  TeamManager, this system the host      3  TwoWayAuthentication
//   1  TeamManager, the sender the host        4  TM_Team::DeserializeConstruction
//   2  TeamBalancer, this system the host      5  TM_TeamMember::DeserializeConstruction
// The plugins work without a peer (a message to this system comes straight
// back to the plugin), over a world of three teams and four members, some
// on teams and some waiting, rebuilt for every input. Nothing may crash,
// and nothing may grow past its bound, whatever arrives.
#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPlatform.h"
#include "MessageIdentifiers.h"
#include "TeamBalancer.h"
#include "TeamManager.h"
#include "TwoWayAuthentication.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace Kelvor;

const KelvorGUID REMOTE(2);

// Three teams (the second limited to one member) and four members: one on a
// team, one waiting for the full team, one waiting for any team, one free.
struct Teams {
    explicit Teams(bool remoteHost) {
        world = manager.AddWorld(1);
        world->AddParticipant(REMOTE);
        for (int i = 0; i < 3; ++i) {
            teams.push_back(std::make_unique<TM_Team>());
            if (i == 1) teams.back()->SetMemberLimit(1, 0);
            world->ReferenceTeam(teams.back().get(), 100 + static_cast<NetworkID>(i), true);
        }
        for (int i = 0; i < 4; ++i) {
            members.push_back(std::make_unique<TM_TeamMember>());
            world->ReferenceTeamMember(members.back().get(), 200 + static_cast<NetworkID>(i));
        }
        members[0]->RequestTeam(TeamSelection::SpecificTeam(teams[1].get()));
        members[1]->RequestTeamSwitch(teams[1].get(), nullptr);
        members[2]->RequestTeam(TeamSelection::AnyAvailable());
        members[2]->LeaveTeam(members[2]->GetCurrentTeam(), 3);
        members[2]->RequestTeam(TeamSelection::AnyAvailable());
        if (remoteHost) world->SetHost(REMOTE);
    }
    ~Teams() {
        members.clear();
        teams.clear();
    }

    TeamManager manager;
    TM_World *world;
    std::vector<std::unique_ptr<TM_Team>> teams;
    std::vector<std::unique_ptr<TM_TeamMember>> members;
};

// A password of this process alone: no input can know it, so every digest
// that arrives is a wrong one.
const KelString &Password() {
    static const KelString password = [] {
        unsigned char bytes[16];
        if (!Platform::SecureRandomBytes(bytes, sizeof(bytes))) __builtin_trap();
        KelString text;
        for (unsigned char byte : bytes) text += static_cast<char>('a' + byte % 26);
        return text;
    }();
    return password;
}

void Deliver(PluginInterface2 &plugin, const uint8_t *data, size_t size, KelvorGUID sender) {
    Packet *packet = plugin.AllocatePacketUnified(static_cast<unsigned int>(size));
    if (packet == nullptr) return;
    std::memcpy(packet->data, data, size);
    packet->guid = sender;
    if (plugin.OnReceive(packet) != VERDICT_KEEP) plugin.DeallocPacketUnified(packet);
    plugin.Update();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t *body = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 6) {
    case 0:
    case 1: {
        Teams teams(data[0] % 6 == 1);
        Deliver(teams.manager, body, length, REMOTE);
        // Whatever was held is looked at again when the host changes.
        teams.world->SetHost(data[0] % 6 == 1 ? UNASSIGNED_KELVOR_GUID : REMOTE);
        break;
    }
    case 2: {
        TeamBalancer balancer;
        for (unsigned char t = 0; t < 3; ++t) balancer.SetTeamSizeLimit(t, static_cast<unsigned short>(2 + t));
        balancer.SetForceEvenTeams((data[0] & 0x40) != 0);
        balancer.RequestAnyTeam(1);
        balancer.RequestSpecificTeam(2, 0);
        Deliver(balancer, body, length, REMOTE);
        balancer.SetLockTeams(true);
        balancer.SetLockTeams(false);
        balancer.OnClosedConnection(UNASSIGNED_SYSTEM_ADDRESS, REMOTE, LOST_REMOTE_NOTICE);
        break;
    }
    case 3: {
        TwoWayAuthentication auth;
        auth.AddPassword("seat", Password());
        auth.Challenge("seat", AddressOrGUID(REMOTE));
        Deliver(auth, body, length, REMOTE);
        break;
    }
    case 4: {
        Teams teams(false);
        TM_Team team;
        BitStream in(const_cast<unsigned char *>(body), static_cast<unsigned int>(length), false);
        team.DeserializeConstruction(&teams.manager, &in);
        break;
    }
    default: {
        Teams teams(false);
        TM_TeamMember member;
        BitStream in(const_cast<unsigned char *>(body), static_cast<unsigned int>(length), false);
        member.DeserializeConstruction(&teams.manager, &in);
        break;
    }
    }
    return 0;
}
