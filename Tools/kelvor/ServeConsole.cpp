// kelvor serve --console PORT [--console-bind ADDR] [--console-password-file F]
// [--console-peer]: a remote console (telnet, or kelvor console over the
// peer) with the peer's commands and the log channels, the server's own
// events on channel "kelvor".
//
// Both consoles serve only this host unless a password file is given: a
// telnet console may then listen on another address, and the peer console
// takes users connected from elsewhere.
#include "PasswordFile.h"
#include "Printing.h"
#include "ServeRole.h"

#include "ConsoleServer.h"
#include "KelvorCommandParser.h"
#include "KelvorTransport2.h"
#include "LogCommandParser.h"
#include "MessageIdentifiers.h"
#include "TelnetTransport.h"

#include <memory>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const char *const PROMPT = "kelvor> ";
// AddChannel and WriteLog both use this name, so the events reach the channel that was registered.
const char *const EVENT_CHANNEL = "kelvor";

// OTHER is what makes a password file compulsory; INVALID ends in an error message.
enum class BindKind { LOOPBACK, OTHER, INVALID };

// Where a --console-bind address reaches: this host only, or beyond it.
BindKind KindOfBind(const std::string &address) {
    // These have to be caught first, since they name no single host and yet cover addresses beyond
    // this one.
    if (address.empty() || address == "0.0.0.0") return BindKind::OTHER; // every interface
    SystemAddress parsed;
    if (!parsed.FromString(address.c_str(), '|')) return BindKind::INVALID;
    char text[SystemAddress::TEXT_SIZE];
    // The test runs on the text written back from the parsed address, not on what was typed, and
    // the dot in the prefix keeps longer first numbers from matching.
    parsed.ToString(false, text);
    return std::string(text).compare(0, 4, "127.") == 0 ? BindKind::LOOPBACK : BindKind::OTHER;
}

// Overwrites the characters first, because clear alone just sets the length to zero and leaves
// them in the buffer.
void Wipe(std::string *secret) {
    for (char &c : *secret) c = '\0';
    secret->clear();
}

// One console: its server, its parsers and its transport.
struct Console {
    // The three instances belong to this struct; the transport does not and is owned by
    // ConsoleRole.
    ConsoleServer *server = ConsoleServer::GetInstance();
    KelvorCommandParser *commands = KelvorCommandParser::GetInstance();
    LogCommandParser *log = LogCommandParser::GetInstance();

    Console(KelPeerInterface *peer, const std::string &password) {
        commands->SetKelPeerInterface(peer);
        log->AddChannel(EVENT_CHANNEL);
        server->SetPrompt(PROMPT);
        // Null rather than an empty string is passed when no password was given.
        server->SetPassword(password.empty() ? nullptr : password.c_str());
        server->AddCommandParser(commands);
        server->AddCommandParser(log);
    }
    ~Console() {
        // The server goes first because it was given the two parsers and must not outlast them.
        ConsoleServer::DestroyInstance(server);
        KelvorCommandParser::DestroyInstance(commands);
        LogCommandParser::DestroyInstance(log);
    }
    // A copy would hold the same three pointers and destroy them a second time.
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;
};

// Wanted checks the options and reads the password, Attach builds one Console for telnet, one for
// the peer, or both, and then wipes the password. Server::Poll drives them afterwards through
// Update and OnPacket. Stop just cuts the transports off; the objects stay until the destructor,
// since the consoles still refer to them.
class ConsoleRole : public ServeRole {
  public:
    ~ConsoleRole() override {
        Wipe(&password);
        consoles.clear(); // before the transports they use
        if (telnet != nullptr) TelnetTransport::DestroyInstance(telnet);
        if (overPeer != nullptr) KelvorTransport2::DestroyInstance(overPeer);
    }

    bool Wanted(Options &options, std::string *error) override {
        const bool wantTelnet = options.Has("console");
        wantPeer = options.Has("console-peer");
        // Options that depend on a console are an error without one, rather than being silently
        // ignored.
        if (!wantTelnet && !wantPeer) {
            if (options.Has("console-bind") || options.Has("console-password-file"))
                *error = "--console-bind and --console-password-file go with --console or --console-peer";
            return false;
        }
        if (!wantTelnet && options.Has("console-bind")) {
            *error = "--console-bind goes with --console";
            return false;
        }
        long long port = 0;
        if (wantTelnet && !options.Number("console", 0, 65535, 0, &port)) {
            *error = options.Error();
            return false;
        }
        // -1 means no telnet console. 0 cannot serve as that mark, because it asks the system to
        // choose a port.
        telnetPort = wantTelnet ? static_cast<int>(port) : -1;
        bind = options.Text("console-bind", "127.0.0.1");
        if (options.Has("console-password-file") &&
            !ReadPasswordFile(options.Text("console-password-file", ""), &password, error))
            return false;
        // The password is wiped on this and the later refusals too, so it does not linger in a
        // role that will not run.
        if (password.size() > ConsoleServer::MAX_LINE_LENGTH) {
            Wipe(&password);
            *error = "the console password holds more than 2047 bytes";
            return false;
        }
        // Without telnet no address is bound, so LOOPBACK stands in and the checks below pass.
        const BindKind kind = wantTelnet ? KindOfBind(bind) : BindKind::LOOPBACK;
        if (kind == BindKind::INVALID) *error = "--console-bind " + bind + " is not an address";
        else if (kind == BindKind::OTHER && password.empty())
            *error = "--console-bind " + bind + " reaches beyond this host: it needs --console-password-file";
        // The error text doubles as the result, which works because ChooseRoles passes it in
        // empty.
        if (error->empty()) return true;
        Wipe(&password);
        return false;
    }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        if (telnetPort >= 0) {
            telnet = TelnetTransport::GetInstance();
            telnet->SetBindAddress(bind.c_str());
            consoles.emplace_back(new Console(peer, password));
            // Giving the server its transport is what starts the listening, so the bind address
            // has to be set before and the port checked after. A listen port of 0 means it failed,
            // even when 0 was asked for.
            consoles.back()->server->SetTransportProvider(telnet, static_cast<unsigned short>(telnetPort));
            if (telnet->GetListenPort() == 0) {
                *error = "cannot listen for the console on " + bind + ":" + std::to_string(telnetPort);
                // No plugin has been attached at this point, so the destructor can release the
                // console, the transport and the password without a Stop.
                return false;
            }
        }
        if (wantPeer) {
            overPeer = KelvorTransport2::GetInstance();
            // Set before the plugin is attached, so users from elsewhere are not let in without a
            // password even briefly.
            overPeer->SetAllowRemoteUsers(!password.empty());
            peer->AttachPlugin(overPeer);
            consoles.emplace_back(new Console(peer, password));
            consoles.back()->server->SetTransportProvider(overPeer, 0);
        }
        // Saved before the wipe, since Started needs to know whether there was a password but not
        // what it was.
        passwordRequired = !password.empty();
        Wipe(&password);
        return true;
    }

    void Started(KelPeerInterface *) override {
        const char *access = passwordRequired ? ", password required" : "";
        // Prints the port the transport listens on, which differs from the option when that was 0.
        if (telnet != nullptr)
            Line("console on %s:%u (telnet%s)", bind.c_str(), telnet->GetListenPort(), access);
        if (overPeer != nullptr)
            Line("console over the peer (kelvor console, %s)",
                 passwordRequired ? "password required" : "users on this host only");
    }

    // The server's events go to the console channel; serve still reports them.
    bool OnPacket(Packet *packet) override {
        const std::string address = AddressText(packet->systemAddress);
        std::string event;
        switch (packet->data[0]) {
        case ID_NEW_INCOMING_CONNECTION: event = "connection from " + address; break;
        case ID_DISCONNECTION_NOTIFICATION: event = address + " disconnected"; break;
        case ID_CONNECTION_LOST: event = "lost connection to " + address; break;
        case ID_UNCONNECTED_PING:
        case ID_UNCONNECTED_PING_OPEN_CONNECTIONS: event = "ping from " + address + ", answered"; break;
        // Leaves before the log loop, so application messages and other notices do not reach the
        // channel.
        default: return false;
        }
        // The event is passed as an argument to a fixed format, so its text is not itself read as
        // one.
        for (const auto &console : consoles) console->log->WriteLog(EVENT_CHANNEL, "%s", event.c_str());
        return false;
    }

    void Update() override {
        // Runs once per pass of the main loop, so the consoles respond no faster than serve polls.
        for (const auto &console : consoles) console->server->Update();
    }

    void Stop(KelPeerInterface *peer) override {
        // Detaching must happen here, while the peer exists: the destructor runs after the peer
        // has been destroyed.
        if (overPeer != nullptr) peer->DetachPlugin(overPeer);
        if (telnet != nullptr) telnet->Stop();
    }

  private:
    int telnetPort = -1;
    bool wantPeer = false;
    bool passwordRequired = false;
    std::string bind;
    std::string password;
    // Must be emptied before the two transports below are destroyed, which the destructor does by
    // hand because raw pointers are not released by themselves.
    std::vector<std::unique_ptr<Console>> consoles;
    TelnetTransport *telnet = nullptr;
    KelvorTransport2 *overPeer = nullptr;
};

// The three options that take a value come first, then the flag. Either --console or
// --console-peer brings the role in.
const ServeRoleRegistration registration(
    {"[--console PORT [--console-bind ADDR]] [--console-peer] [--console-password-file F]",
     "a remote console with the peer's commands and log channels (the\n"
     "server's events on channel \"kelvor\"): telnet on PORT of 127.0.0.1\n"
     "(0: a port the system chooses), or over the peer (kelvor console).\n"
     "Only this host may use it unless F (its first line is the password)\n"
     "is given: then another --console-bind may be used, and the peer\n"
     "console takes users from elsewhere too",
     {"console", "console-bind", "console-password-file"},
     {"console-peer"},
     [] { return std::unique_ptr<ServeRole>(new ConsoleRole); }});

} // namespace

} // namespace KelvorTool
