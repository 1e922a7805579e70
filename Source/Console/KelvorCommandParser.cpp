#include "KelvorCommandParser.h"

#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "TransportInterface.h"

#include <cstring>

namespace Kelvor {

namespace {

// The decimal value of a token: an optional sign, then digits up to the
// first non-digit; none give 0. Digits beyond what 64 bits hold wrap
// around instead of overflowing; callers narrow the value to their width.
long long TokenNumber(const char *token) {
    while (*token == ' ' || *token == '\t') ++token;
    bool negative = false;
    if (*token == '-' || *token == '+') negative = *token++ == '-';
    unsigned long long value = 0;
    for (; *token >= '0' && *token <= '9'; ++token) value = value * 10u + static_cast<unsigned long long>(*token - '0');
    if (negative) value = 0u - value;
    return static_cast<long long>(value);
}

// One command being run: its tokens, the peer, and the answer forms.
struct Call {
    CommandParserInterface *parser;
    KelPeerInterface *peer;
    char **parameters;
    TransportInterface *transport;
    const SystemAddress &user;
    const char *command;

    const char *Text(unsigned i) const { return parameters[i]; }
    long long Number(unsigned i) const { return TokenNumber(parameters[i]); }
    unsigned short Short(unsigned i) const { return static_cast<unsigned short>(Number(i)); }
    unsigned int Unsigned(unsigned i) const { return static_cast<unsigned int>(Number(i)); }
    unsigned char Byte(unsigned i) const { return static_cast<unsigned char>(Number(i)); }
    bool Flag(unsigned i) const { return Number(i) != 0; }
    SystemAddress Address(unsigned i) const {
        SystemAddress address;
        address.FromString(parameters[i], '|');
        return address;
    }
    // The length token of a data token, kept within the data's own text: a
    // longer one is cut to it, a negative one is 0.
    int DataLength(unsigned data, unsigned length) const {
        const long long asked = Number(length);
        const long long available = static_cast<long long>(std::strlen(parameters[data]));
        return static_cast<int>(asked < 0 ? 0 : asked > available ? available : asked);
    }

    void Reply(bool result) const { parser->ReturnResult(result, command, transport, user); }
    void Reply(int result) const { parser->ReturnResult(result, command, transport, user); }
    void Reply(const char *result) const { parser->ReturnResult(result, command, transport, user); }
    void Reply(SystemAddress result) const { parser->ReturnResult(result, command, transport, user); }
    void Done() const { parser->ReturnResult(command, transport, user); }
};

void ListConnections(const Call &call) {
    const unsigned short LISTED = 32;
    SystemAddress systems[LISTED];
    unsigned short count = LISTED;
    if (!call.peer->GetConnectionList(systems, &count)) {
        call.transport->Send(call.user, "GetConnectionList() returned false.\r\n");
        return;
    }
    if (count == 0) {
        call.transport->Send(call.user, "GetConnectionList() returned no systems connected.\r\n");
        return;
    }
    call.transport->Send(call.user, "GetConnectionList() returned:\r\n");
    for (unsigned short i = 0; i < count && i < LISTED; ++i) {
        char address[SystemAddress::TEXT_SIZE];
        systems[i].ToString(true, address, '|');
        call.transport->Send(call.user, "%i %s\r\n", static_cast<int>(i), address);
    }
}

struct KelvorCommand {
    const char *name;
    unsigned char parameterCount;
    const char *help;
    void (*run)(const Call &call); // null: registered without an action
};

// In the order they are documented; the parser lists them by name.
const KelvorCommand COMMANDS[] = {
    {"Startup", 4, "( unsigned int maxConnections, unsigned short localPort, const char *forceHostAddress );",
     [](const Call &c) {
         SocketDescriptor descriptor(c.Short(1), c.Text(2));
         c.Reply(static_cast<int>(c.peer->Startup(c.Short(0), &descriptor, 1, -99999)));
     }},
    {"InitializeSecurity", 0, "();", [](const Call &c) { c.Reply(c.peer->InitializeSecurity(nullptr, nullptr)); }},
    {"DisableSecurity", 0, "( void );",
     [](const Call &c) {
         c.peer->DisableSecurity();
         c.Done();
     }},
    {"AddToSecurityExceptionList", 1, "( const char *ip );",
     [](const Call &c) {
         c.peer->AddToSecurityExceptionList(c.Text(0));
         c.Done();
     }},
    {"RemoveFromSecurityExceptionList", 1, "( const char *ip );",
     [](const Call &c) {
         c.peer->RemoveFromSecurityExceptionList(c.Text(0));
         c.Done();
     }},
    {"IsInSecurityExceptionList", 1, "( const char *ip );",
     [](const Call &c) { c.Reply(c.peer->IsInSecurityExceptionList(c.Text(0))); }},
    {"SetMaximumIncomingConnections", 1, "( unsigned short numberAllowed );",
     [](const Call &c) {
         c.peer->SetMaximumIncomingConnections(c.Short(0));
         c.Done();
     }},
    {"GetMaximumIncomingConnections", 0, "( void ) const;",
     [](const Call &c) { c.Reply(static_cast<int>(c.peer->GetMaximumIncomingConnections())); }},
    {"Connect", 4,
     "( const char* host, unsigned short remotePort, const char *passwordData, int passwordDataLength );",
     [](const Call &c) {
         c.Reply(c.peer->Connect(c.Text(0), c.Short(1), c.Text(2), c.DataLength(2, 3), nullptr, 0, 12, 500, 0) ==
                 CONNECT_STARTED);
     }},
    {"Disconnect", 2, "( unsigned int blockDuration, unsigned char orderingChannel=0 );",
     [](const Call &c) {
         c.peer->Shutdown(c.Unsigned(0), c.Byte(1), PRIORITY_LOW);
         c.Done();
     }},
    {"IsActive", 0, "( void ) const;", [](const Call &c) { c.Reply(c.peer->IsActive()); }},
    {"GetConnectionList", 0, "() const;", ListConnections},
    {"CloseConnection", 3,
     "( const SystemAddress target, bool sendDisconnectionNotification, unsigned char orderingChannel=0 );",
     [](const Call &c) {
         c.peer->CloseConnection(c.Address(0), c.Flag(1), c.Byte(2), PRIORITY_LOW);
         c.Done();
     }},
    {"IsConnected", 2, "( );", nullptr},
    {"GetIndexFromSystemAddress", 1, "( const SystemAddress systemAddress );",
     [](const Call &c) { c.Reply(c.peer->GetIndexFromSystemAddress(c.Address(0))); }},
    {"GetSystemAddressFromIndex", 1, "( unsigned int index );",
     [](const Call &c) { c.Reply(c.peer->GetSystemAddressFromIndex(c.Unsigned(0))); }},
    {"AddToBanList", 2, "( const char *IP, Kelvor::TimeMS milliseconds=0 );",
     [](const Call &c) {
         c.peer->AddToBanList(c.Text(0), static_cast<TimeMS>(c.Number(1)));
         c.Done();
     }},
    {"RemoveFromBanList", 1, "( const char *IP );",
     [](const Call &c) {
         c.peer->RemoveFromBanList(c.Text(0));
         c.Done();
     }},
    {"ClearBanList", 0, "( void );",
     [](const Call &c) {
         c.peer->ClearBanList();
         c.Done();
     }},
    {"IsBanned", 1, "( const char *IP );", [](const Call &c) { c.Reply(c.peer->IsBanned(c.Text(0))); }},
    {"Ping1", 1, "( const SystemAddress target );",
     [](const Call &c) {
         c.peer->Ping(c.Address(0));
         c.Done();
     }},
    {"Ping2", 3, "( const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections );",
     [](const Call &c) {
         c.peer->Ping(c.Text(0), c.Short(1), c.Flag(2), 0);
         c.Done();
     }},
    {"GetAveragePing", 1, "( const SystemAddress systemAddress );",
     [](const Call &c) { c.Reply(c.peer->GetAveragePing(c.Address(0))); }},
    {"GetLastPing", 1, "( const SystemAddress systemAddress ) const;",
     [](const Call &c) { c.Reply(c.peer->GetLastPing(c.Address(0))); }},
    {"GetLowestPing", 1, "( const SystemAddress systemAddress ) const;",
     [](const Call &c) { c.Reply(c.peer->GetLowestPing(c.Address(0))); }},
    {"SetOccasionalPing", 1, "( bool doPing );",
     [](const Call &c) {
         c.peer->SetOccasionalPing(c.Flag(0));
         c.Done();
     }},
    {"SetOfflinePingResponse", 2, "( const char *data, const unsigned int length );",
     [](const Call &c) {
         c.peer->SetOfflinePingResponse(c.Text(0), static_cast<unsigned int>(c.DataLength(0, 1)));
         c.Done();
     }},
    {"GetInternalID", 0, "( void ) const;",
     [](const Call &c) { c.Reply(c.peer->GetInternalID(UNASSIGNED_SYSTEM_ADDRESS, 0)); }},
    {"GetExternalID", 1, "( const SystemAddress target ) const;",
     [](const Call &c) { c.Reply(c.peer->GetExternalID(c.Address(0))); }},
    {"SetTimeoutTime", 2, "( Kelvor::TimeMS timeMS, const SystemAddress target );",
     [](const Call &c) {
         c.peer->SetTimeoutTime(static_cast<TimeMS>(c.Number(0)), c.Address(1));
         c.Done();
     }},
    {"GetMTUSize", 0, "( void ) const;",
     [](const Call &c) { c.Reply(c.peer->GetMTUSize(UNASSIGNED_SYSTEM_ADDRESS)); }},
    {"GetNumberOfAddresses", 0, "( void );",
     [](const Call &c) { c.Reply(static_cast<int>(c.peer->GetNumberOfAddresses())); }},
    {"GetLocalIP", 1, "( unsigned int index );", [](const Call &c) { c.Reply(c.peer->GetLocalIP(c.Unsigned(0))); }},
    {"AllowConnectionResponseIPMigration", 1, "( bool allow );",
     [](const Call &c) {
         c.peer->AllowConnectionResponseIPMigration(c.Flag(0));
         c.Done();
     }},
    {"AdvertiseSystem", 4, "( const char *host, unsigned short remotePort, const char *data, int dataLength );",
     [](const Call &c) {
         c.peer->AdvertiseSystem(c.Text(0), c.Short(1), c.Text(2), c.DataLength(2, 3), 0);
         c.Done();
     }},
    {"SetIncomingPassword", 2, "( const char* passwordData, int passwordDataLength );",
     [](const Call &c) {
         c.peer->SetIncomingPassword(c.Text(0), c.DataLength(0, 1));
         c.Done();
     }},
    // Only the length: the password itself never leaves the peer.
    {"GetIncomingPassword", 0, "( void );",
     [](const Call &c) {
         int length = 0;
         c.peer->GetIncomingPassword(nullptr, &length);
         c.Reply(length);
     }},
    {"IsNetworkSimulatorActive", 0, "( void );", nullptr},
};

} // namespace

KelvorCommandParser *KelvorCommandParser::GetInstance() { return KelNew<KelvorCommandParser>(_FILE_AND_LINE_); }

void KelvorCommandParser::DestroyInstance(KelvorCommandParser *parser) { KelDelete(parser, _FILE_AND_LINE_); }

KelvorCommandParser::KelvorCommandParser() : peer(nullptr) {
    for (const KelvorCommand &command : COMMANDS) RegisterCommand(command.parameterCount, command.name, command.help);
}

KelvorCommandParser::~KelvorCommandParser() = default;

const char *KelvorCommandParser::GetName() const { return "Kelvor"; }

void KelvorCommandParser::SendHelp(TransportInterface *transport, const SystemAddress &systemAddress) {
    if (peer == nullptr) {
        transport->Send(systemAddress, "Parser not active.  Call SetKelPeerInterface.\r\n");
        return;
    }
    transport->Send(systemAddress, "The Kelvor parser provides mirror functions to KelPeer\r\n");
    transport->Send(systemAddress, "SystemAddresss take two parameters: send <BinaryAddress> <Port>.\r\n");
    transport->Send(systemAddress, "For bool, send 1 or 0.\r\n");
}

bool KelvorCommandParser::OnCommand(const char *command, unsigned numParameters, char **parameterList,
                                    TransportInterface *transport, const SystemAddress &systemAddress, const char *) {
    if (peer == nullptr) return false;
    for (const KelvorCommand &entry : COMMANDS) {
        if (std::strcmp(entry.name, command) != 0) continue;
        // The console checks the count; a direct caller may not have.
        if (entry.run != nullptr && numParameters >= entry.parameterCount)
            entry.run(Call{this, peer, parameterList, transport, systemAddress, command});
        break;
    }
    return true;
}

} // namespace Kelvor
