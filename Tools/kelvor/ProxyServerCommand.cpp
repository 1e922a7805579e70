// kelvor proxy-server: a UDP proxy server. Connects to a coordinator
// (kelvor serve --coordinator), logs in with the password from a file and
// then forwards datagrams for the clients the coordinator sends its way,
// until interrupted.
#include "Commands.h"
#include "Options.h"
#include "PasswordFile.h"
#include "Printing.h"
#include "ServerConnection.h"

#include "GetTime.h"
#include "KelPeerInterface.h"
#include "KelSleep.h"
#include "MessageIdentifiers.h"
#include "UDPProxyCommon.h"
#include "UDPProxyServer.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const PROXY_SERVER_USAGE =
    "usage: kelvor proxy-server HOST PORT --password-file FILE [--public-ip IP] [--max-forwardings N]\n"
    "        [--timeout MS]\n";

volatile std::sig_atomic_t stopRequested = 0;
void RequestStop(int) { stopRequested = 1; }

// The coordinator's answer to the login; -1 until it comes.
struct LoginOutcome : UDPProxyServerResultHandler {
    int reply = -1;
    void OnCoordinatorAcceptedLogin(KelString, UDPProxyServer *) override { reply = UDPPROXY_LOGIN_ACCEPTED; }
    void OnCoordinatorDuplicateLogin(KelString, UDPProxyServer *) override { reply = UDPPROXY_LOGIN_DUPLICATE; }
    void OnCoordinatorHasNoPassword(KelString, UDPProxyServer *) override { reply = UDPPROXY_LOGIN_NO_PASSWORD; }
    void OnCoordinatorRejectedPassword(KelString, UDPProxyServer *) override { reply = UDPPROXY_LOGIN_BAD_PASSWORD; }
};

struct Settings {
    std::string host, password, publicIp;
    unsigned short port = 0;
    long long maxForwardings = UDPForwarder::DEFAULT_MAX_FORWARD_ENTRIES;
    TimeMS timeoutMS = 20000;
};

int ParseSettings(const Arguments &arguments, Settings *settings) {
    Options options(arguments, {"password-file", "public-ip", "max-forwardings", "timeout"});
    long long port = 0, timeout = 0;
    std::string problem;
    SystemAddress ip;
    if (!options.Ok()) problem = options.Error();
    else if (options.Positional().size() != 2) problem = "needs HOST and PORT";
    else if (!Options::ParseNumber(options.Positional()[1], 1, 65535, &port)) problem = "PORT must be 1 to 65535";
    else if (!options.Has("password-file")) problem = "--password-file is required";
    else if (!options.Number("max-forwardings", 1, 65535, settings->maxForwardings, &settings->maxForwardings) ||
             !options.Number("timeout", 1, 3600000, 20000, &timeout))
        problem = options.Error();
    else if (options.Has("public-ip") && (NonNumericHostString(options.Text("public-ip", "").c_str()) ||
                                          !ip.FromString(options.Text("public-ip", "").c_str())))
        problem = "--public-ip takes a dotted IPv4 address";
    else ReadPasswordFile(options.Text("password-file", ""), &settings->password, &problem);
    if (!problem.empty()) {
        std::fprintf(stderr, "kelvor proxy-server: %s\n%s", problem.c_str(), PROXY_SERVER_USAGE);
        return 2;
    }
    settings->host = options.Positional()[0];
    settings->port = static_cast<unsigned short>(port);
    settings->publicIp = options.Text("public-ip", "");
    settings->timeoutMS = static_cast<TimeMS>(timeout);
    return 0;
}

bool LogIn(KelPeerInterface *peer, UDPProxyServer *plugin, const LoginOutcome &outcome, const Settings &settings,
           const SystemAddress &coordinator) {
    if (!plugin->LoginToCoordinator(KelString::NonVariadic(settings.password.c_str()), coordinator)) {
        Line("login failed: not connected to the coordinator");
        return false;
    }
    const TimeMS start = GetTimeMS();
    while (outcome.reply < 0 && ElapsedMS(GetTimeMS(), start) < settings.timeoutMS) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) peer->DeallocatePacket(packet);
        KelSleep(1);
    }
    if (outcome.reply == UDPPROXY_LOGIN_ACCEPTED) {
        Line("login accepted");
        return true;
    }
    if (outcome.reply < 0) Line("login failed: no answer within %u ms", static_cast<unsigned>(settings.timeoutMS));
    else Line("login refused: %s", UDPProxyMessageName(outcome.reply));
    return false;
}

// Forwards until interrupted or the coordinator goes; true when interrupted.
bool Forward(KelPeerInterface *peer, UDPProxyServer *plugin, const SystemAddress &coordinator) {
    int forwardings = 0;
    while (!stopRequested) {
        for (Packet *packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
            const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
            const bool lost = packet->systemAddress == coordinator &&
                              (id == ID_CONNECTION_LOST || id == ID_DISCONNECTION_NOTIFICATION);
            peer->DeallocatePacket(packet);
            if (lost) {
                Line("lost connection to coordinator %s", AddressText(coordinator).c_str());
                return false;
            }
        }
        const int now = plugin->GetForwarder().GetUsedForwardEntries();
        if (now != forwardings) {
            forwardings = now;
            Line("forwardings open: %d", forwardings);
        }
        KelSleep(5);
    }
    return true;
}

} // namespace

int ProxyServerCommand(const Arguments &arguments) {
    Settings settings;
    if (const int usage = ParseSettings(arguments, &settings)) return usage;

    KelPeerInterface *peer = KelPeerInterface::GetInstance();
    UDPProxyServer *plugin = UDPProxyServer::GetInstance();
    LoginOutcome outcome;
    plugin->SetResultHandler(&outcome);
    plugin->SetServerPublicIP(KelString::NonVariadic(settings.publicIp.c_str()));
    plugin->GetForwarder().SetMaxForwardEntries(static_cast<unsigned short>(settings.maxForwardings));
    peer->AttachPlugin(plugin);
    int status = 1;
    if (StartClientPeer(peer, 4, 0, "proxy-server")) {
        const SystemAddress coordinator =
            ConnectToServer(peer, settings.host, settings.port, settings.timeoutMS, "coordinator");
        if (coordinator != UNASSIGNED_SYSTEM_ADDRESS && LogIn(peer, plugin, outcome, settings, coordinator)) {
            std::signal(SIGINT, RequestStop);
            std::signal(SIGTERM, RequestStop);
            status = Forward(peer, plugin, coordinator) ? 0 : 1;
        }
        peer->Shutdown(300);
    }
    peer->DetachPlugin(plugin);
    UDPProxyServer::DestroyInstance(plugin);
    KelPeerInterface::DestroyInstance(peer);
    return status;
}

const CommandRegistration registration({"proxy-server",
                                        "HOST PORT --password-file FILE [--public-ip IP] [--max-forwardings N]\n"
                                        "        [--timeout MS]",
                                        "be a UDP proxy server for a coordinator (kelvor serve --coordinator):\n"
                                        "log in with the password on the first line of FILE ('login accepted'\n"
                                        "or 'login refused: ...'), then forward datagrams between the clients\n"
                                        "it is asked to, on a port of this host each, until interrupted.\n"
                                        "--public-ip is the address clients reach it at (default: the one the\n"
                                        "coordinator sees); --max-forwardings (64) bounds them",
                                        ProxyServerCommand, 52, nullptr});

} // namespace KelvorTool
