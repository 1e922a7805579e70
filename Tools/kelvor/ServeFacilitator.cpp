// kelvor serve --facilitator: the server also facilitates NAT punchthrough
// between its clients (kelvor punch), with a second socket on the next port
// for their port-stride probes; --detect adds NAT type detection (kelvor
// nat-type) from three more addresses of this host.
#include "Printing.h"
#include "ServeRole.h"

#include "KelvorTypes.h"
#include "NatPunchthroughServer.h"
#include "NatTypeDetectionServer.h"

#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// "FULLCONE_IP,PORTTEST_IP,NONE_IP": three dotted-decimal addresses.
bool ParseDetectAddresses(const std::string &text, std::vector<std::string> *addresses) {
    addresses->clear();
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string address = text.substr(start, end - start);
        SystemAddress parsed;
        if (address.empty() || NonNumericHostString(address.c_str()) || !parsed.FromString(address.c_str()))
            return false;
        addresses->push_back(address);
        start = end + 1;
    }
    return addresses->size() == 3;
}

std::string SocketText(const SystemAddress &bound, bool allInterfaces) {
    return allInterfaces ? "all interfaces, port " + std::to_string(bound.GetPort()) : AddressText(bound);
}

class Facilitator : public ServeRole {
  public:
    ~Facilitator() override {
        NatTypeDetectionServer::DestroyInstance(detection);
        NatPunchthroughServer::DestroyInstance(punchthrough);
    }

    bool Wanted(Options &options, std::string *error) override {
        if (options.Has("detect") && !options.Has("facilitator")) {
            *error = "--detect needs --facilitator";
            return false;
        }
        if (!options.Has("facilitator")) return false;
        if (options.Has("detect") && !ParseDetectAddresses(options.Text("detect", ""), &detectAddresses)) {
            *error = "--detect takes FULLCONE_IP,PORTTEST_IP,NONE_IP, three addresses of this host";
            return false;
        }
        return true;
    }

    // The stride probes' socket: on the next port (any free one when serve's
    // port is chosen by the system), on the same address.
    void AddSockets(std::vector<SocketDescriptor> *sockets) override {
        SocketDescriptor probes = sockets->front();
        probes.port = probes.port != 0 && probes.port < 65535 ? static_cast<unsigned short>(probes.port + 1) : 0;
        allInterfaces = probes.hostAddress[0] == '\0';
        sockets->push_back(probes);
    }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        punchthrough = NatPunchthroughServer::GetInstance();
        if (!detectAddresses.empty()) detection = NatTypeDetectionServer::GetInstance();
        if (punchthrough == nullptr || (!detectAddresses.empty() && detection == nullptr)) {
            *error = "out of memory";
            return false;
        }
        peer->AttachPlugin(punchthrough);
        if (detection != nullptr) peer->AttachPlugin(detection);
        return true;
    }

    void Started(KelPeerInterface *peer) override {
        Line("facilitating NAT punchthrough; stride probes on %s",
             SocketText(peer->GetMyBoundAddress(1), allInterfaces).c_str());
        if (detection == nullptr) return;
        if (detection->Startup(detectAddresses[0].c_str(), detectAddresses[1].c_str(), detectAddresses[2].c_str()))
            Line("detecting NAT types with probes from %s (full cone), %s (port test) and %s (no NAT)",
                 detectAddresses[0].c_str(), detectAddresses[1].c_str(), detectAddresses[2].c_str());
        else
            Line("cannot bind NAT type detection sockets on %s, %s and %s: detection answers Unknown",
                 detectAddresses[0].c_str(), detectAddresses[1].c_str(), detectAddresses[2].c_str());
    }

    void Stop(KelPeerInterface *peer) override {
        if (detection != nullptr) {
            detection->Shutdown();
            peer->DetachPlugin(detection);
        }
        if (punchthrough != nullptr) peer->DetachPlugin(punchthrough);
    }

  private:
    std::vector<std::string> detectAddresses;
    bool allInterfaces = false;
    NatPunchthroughServer *punchthrough = nullptr;
    NatTypeDetectionServer *detection = nullptr;
};

const ServeRoleRegistration registration({"[--facilitator [--detect FULLCONE_IP,PORTTEST_IP,NONE_IP]]",
                                          "facilitate NAT punchthrough between clients (kelvor punch), with a\n"
                                          "second socket on the next port (P+1) for their port-stride probes;\n"
                                          "--detect also detects NAT types (kelvor nat-type) with probes from\n"
                                          "three more addresses of this host. Any client may learn the\n"
                                          "addresses of any other it names: serve only systems that may\n"
                                          "know each other's addresses",
                                          {"detect"},
                                          {"facilitator"},
                                          [] { return std::unique_ptr<ServeRole>(new Facilitator()); }});

} // namespace

} // namespace KelvorTool
