// kelvor serve --coordinator: the server coordinates UDP proxies. Proxy
// servers (kelvor proxy-server) log in with the password from
// --proxy-password-file; clients (kelvor proxy) ask it for a forwarding to
// another client, and it picks a logged-in proxy server for them.
#include "PasswordFile.h"
#include "Printing.h"
#include "ServeRole.h"

#include "UDPProxyCoordinator.h"

#include <algorithm>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

class Coordinator : public ServeRole {
  public:
    ~Coordinator() override { UDPProxyCoordinator::DestroyInstance(coordinator); }

    bool Wanted(Options &options, std::string *error) override {
        if (options.Has("proxy-password-file") && !options.Has("coordinator")) {
            *error = "--proxy-password-file needs --coordinator";
            return false;
        }
        if (!options.Has("coordinator")) return false;
        if (options.Has("proxy-password-file") &&
            !ReadPasswordFile(options.Text("proxy-password-file", ""), &password, error))
            return false;
        return true;
    }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        coordinator = UDPProxyCoordinator::GetInstance();
        if (coordinator == nullptr) {
            *error = "out of memory";
            return false;
        }
        coordinator->SetRemoteLoginPassword(KelString::NonVariadic(password.c_str()));
        peer->AttachPlugin(coordinator);
        return true;
    }

    void Started(KelPeerInterface *) override {
        Line(password.empty() ? "coordinating UDP proxies; no proxy password set, so every login is refused"
                              : "coordinating UDP proxies; proxy servers log in with the password from the file");
    }

    // Proxy servers that came and went since the last round.
    void Update() override {
        const std::vector<SystemAddress> &now = coordinator->GetServerList();
        for (const SystemAddress &server : now)
            if (std::find(known.begin(), known.end(), server) == known.end())
                Line("proxy server %s logged in", AddressText(server).c_str());
        for (const SystemAddress &server : known)
            if (std::find(now.begin(), now.end(), server) == now.end())
                Line("proxy server %s left", AddressText(server).c_str());
        known = now;
    }

    void Stop(KelPeerInterface *peer) override {
        if (coordinator != nullptr) peer->DetachPlugin(coordinator);
    }

  private:
    std::string password;
    UDPProxyCoordinator *coordinator = nullptr;
    std::vector<SystemAddress> known;
};

const ServeRoleRegistration registration({"[--coordinator [--proxy-password-file FILE]]",
                                          "coordinate UDP proxies: proxy servers (kelvor proxy-server) log in\n"
                                          "with the password on the first line of FILE (without one every login\n"
                                          "is refused), and clients (kelvor proxy) get a forwarding through one\n"
                                          "of them to another client connected here",
                                          {"proxy-password-file"},
                                          {"coordinator"},
                                          [] { return std::unique_ptr<ServeRole>(new Coordinator()); }});

} // namespace

} // namespace KelvorTool
