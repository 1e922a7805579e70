// kelvor serve --router N: the server routes for its clients. A client
// that cannot reach another directly gets a forwarding through this server,
// up to N of them at once; when this server goes away, the clients move
// their connection through another router without a new handshake.
#include "Printing.h"
#include "ServeRole.h"

#include "Router2.h"

namespace KelvorTool {

using namespace Kelvor;

namespace {

class Router : public ServeRole {
  public:
    ~Router() override { Router2::DestroyInstance(router); }

    bool Wanted(Options &options, std::string *error) override {
        if (!options.Has("router")) return false;
        if (!options.Number("router", 1, 65535, 1, &maximum)) {
            *error = "--router takes the most routings at once, 1 to 65535";
            return false;
        }
        return true;
    }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        router = Router2::GetInstance();
        if (router == nullptr) {
            *error = "out of memory";
            return false;
        }
        router->SetMaximumForwardingRequests(static_cast<int>(maximum));
        peer->AttachPlugin(router);
        return true;
    }

    void Started(KelPeerInterface *) override {
        Line("routing between clients, up to %lld routings at once", maximum);
    }

    void Update() override {
        const unsigned int confirming = router->GetMiniPunchCount();
        if (confirming == lastConfirming) return;
        if (confirming > lastConfirming) Line("router: confirming %u forwarding(s)", confirming);
        lastConfirming = confirming;
    }

    void Stop(KelPeerInterface *peer) override {
        if (router != nullptr) peer->DetachPlugin(router);
    }

  private:
    long long maximum = 0;
    Router2 *router = nullptr;
    unsigned int lastConfirming = 0;
};

const ServeRoleRegistration registration({"[--router N]",
                                          "route between clients that cannot reach each other: up to N\n"
                                          "forwardings at once through this server, each confirmed with both\n"
                                          "clients first (their side: Router2's EstablishRouting)",
                                          {"router"},
                                          {},
                                          [] { return std::unique_ptr<ServeRole>(new Router()); }});

} // namespace

} // namespace KelvorTool
