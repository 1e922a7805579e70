#include "DynDNS.h"

#include "Base64Encoder.h"
#include "DynDNSAnswer.h"
#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelvorSocket2.h"
#include "TCPInterface.h"

#include <cstring>

namespace Kelvor {

namespace {

// How long each waiting phase waits for its server.
const Time PHASE_WAIT_MS = 1000;
// Connecting (and the TLS handshake) is bounded too, so a request always ends.
const unsigned int CONNECT_WAIT_MS = 10000;
// A server's text beyond this is not read: what came decides.
const size_t MOST_RECEIVED_BYTES = 65536;

bool SameConnection(const SystemAddress &a, const SystemAddress &b) { return a == b && a.systemIndex == b.systemIndex; }

bool ValidHost(const char *host) { return host != nullptr && std::strpbrk(host, "\r\n \t") == nullptr; }

// A query value: RFC 3986's unreserved characters as they are, every other
// byte as %XX.
void AppendQueryValue(KelString &out, const char *text) {
    static const char HEX[] = "0123456789ABCDEF";
    for (const unsigned char *at = reinterpret_cast<const unsigned char *>(text); *at != 0; ++at) {
        const unsigned char c = *at;
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            const char escaped[3] = {'%', HEX[c >> 4], HEX[c & 15]};
            out.AppendBytes(escaped, 3);
        }
    }
}

void Wipe(char *bytes, size_t length) {
    volatile char *out = bytes;
    for (size_t i = 0; i < length; ++i) out[i] = 0;
}

} // namespace

DynDNS *DynDNS::GetInstance() { return KelNew<DynDNS>(_FILE_AND_LINE_); }

void DynDNS::DestroyInstance(DynDNS *instance) { KelDelete(instance, _FILE_AND_LINE_); }

DynDNS::DynDNS()
    : tcpInterface(nullptr), phase(PHASE_IDLE), phaseDeadline(0), resultText(""), resultCode(RC_SUCCESS),
      receivedFull(false), checkPort(CHECK_PORT), updatePort(0), insecurePlainUpdate(false) {
    publicAddressText[0] = 0;
}

DynDNS::~DynDNS() { Stop(); }

bool DynDNS::SetCheckEndpoint(const char *host, unsigned short port) {
    if (!ValidHost(host)) return false;
    checkHost = KelString::NonVariadic(host);
    checkPort = port;
    return true;
}

bool DynDNS::SetUpdateEndpoint(const char *host, unsigned short port) {
    if (!ValidHost(host)) return false;
    updateHost = KelString::NonVariadic(host);
    updatePort = port;
    return true;
}

void DynDNS::SetTLSTrust(const char *file, const char *directory) {
    trustFile = file != nullptr ? KelString::NonVariadic(file) : KelString();
    trustDirectory = directory != nullptr ? KelString::NonVariadic(directory) : KelString();
}

void DynDNS::Stop() {
    if (tcpInterface != nullptr) {
        tcpInterface->Stop();
        TCPInterface::DestroyInstance(tcpInterface);
        tcpInterface = nullptr;
    }
    phase = PHASE_IDLE;
    // The request holds the credentials: it goes with the request.
    updateRequest.Clear();
    received.Clear();
}

void DynDNS::SetCompleted(DynDnsResultCode code, const char *text) {
    Stop();
    resultCode = code;
    resultText = text != nullptr ? text : "";
}

void DynDNS::Complete(DynDnsResultCode code) { SetCompleted(code, DynDNSResultText(code)); }

void DynDNS::UpdateHostIPAsynch(const char *hostNameText, const char *newIPAddress, const char *usernameAndPassword) {
    publicAddressText[0] = 0;
    if (tcpInterface == nullptr) tcpInterface = TCPInterface::GetInstance();
    phase = PHASE_IDLE;
    hostName = KelString::NonVariadic(hostNameText != nullptr ? hostNameText : "");
    // No listening socket: nobody but the servers asked can send anything.
    if (tcpInterface == nullptr || !tcpInterface->Start(0, 0, 1, TCPInterface::NORMAL_PRIORITY, 2, nullptr)) {
        Complete(RC_TCP_FAILED_TO_START);
        return;
    }
    tcpInterface->SetConnectTimeout(CONNECT_WAIT_MS);
    tcpInterface->SetTLSHandshakeTimeout(CONNECT_WAIT_MS);
    if (!trustFile.IsEmpty() || !trustDirectory.IsEmpty())
        tcpInterface->SetTLSTrust(trustFile.IsEmpty() ? nullptr : trustFile.C_String(),
                                  trustDirectory.IsEmpty() ? nullptr : trustDirectory.C_String());
    phase = PHASE_CONNECTING_TO_CHECK;
    if (checkHost.IsEmpty() || updateHost.IsEmpty()) {
        Complete(RC_TCP_DID_NOT_CONNECT);
        return;
    }
    tcpInterface->Connect(checkHost.C_String(), checkPort, false);

    updateRequest = "GET /nic/update?hostname=";
    AppendQueryValue(updateRequest, hostName.C_String());
    if (newIPAddress != nullptr) {
        updateRequest += "&myip=";
        AppendQueryValue(updateRequest, newIPAddress);
    }
    updateRequest += "&wildcard=NOCHG&mx=NOCHG&backmx=NOCHG HTTP/1.0\nHost: ";
    updateRequest += updateHost;
    updateRequest += "\nAuthorization: Basic ";
    const char *credentials = usernameAndPassword != nullptr ? usernameAndPassword : "";
    const size_t credentialsLength = std::strlen(credentials);
    const size_t encodedSize = 4 * ((credentialsLength + 2) / 3) + 1;
    char *encoded =
        credentialsLength < 0x3FFFFFFF ? static_cast<char *>(kelMalloc_Ex(encodedSize, _FILE_AND_LINE_)) : nullptr;
    if (encoded == nullptr) {
        Complete(RC_TCP_FAILED_TO_START);
        return;
    }
    Base64EncodingOneLine(reinterpret_cast<const unsigned char *>(credentials), static_cast<int>(credentialsLength),
                          encoded);
    updateRequest += encoded;
    Wipe(encoded, encodedSize);
    kelFree_Ex(encoded, _FILE_AND_LINE_);
    updateRequest += "\r\nUser-Agent: Halden Software LLC - PC - 1.0\n\n";
}

void DynDNS::Update() {
    if (phase == PHASE_IDLE || tcpInterface == nullptr) return;
    SystemAddress address = tcpInterface->HasFailedConnectionAttempt();
    if (address != UNASSIGNED_SYSTEM_ADDRESS) {
        lastConnectedAddress = address;
        Complete(RC_TCP_DID_NOT_CONNECT);
        return;
    }
    address = tcpInterface->HasCompletedConnectionAttempt();
    if (address != UNASSIGNED_SYSTEM_ADDRESS) {
        lastConnectedAddress = address;
        if (phase == PHASE_CONNECTING_TO_CHECK) {
            checkAddress = address;
            phase = PHASE_WAITING_FOR_CHECK;
            tcpInterface->Send("GET\n\n", 5, address, false);
        } else if (phase == PHASE_CONNECTING_TO_UPDATE) {
            phase = PHASE_WAITING_FOR_UPDATE;
            tcpInterface->Send(updateRequest.C_String(), static_cast<unsigned int>(updateRequest.GetLength()), address,
                               false);
        }
        phaseConnection = address;
        received.Clear();
        receivedFull = false;
        phaseDeadline = GetTime() + PHASE_WAIT_MS;
    }
    if (phase != PHASE_WAITING_FOR_CHECK && phase != PHASE_WAITING_FOR_UPDATE) {
        // Nothing to read while connecting: whatever comes is left over.
        TakePackets();
        TakeLostConnection();
        return;
    }
    TakePackets();
    const bool closed = TakeLostConnection();
    const bool final = closed || receivedFull || GetTime() >= phaseDeadline;
    if (phase == PHASE_WAITING_FOR_CHECK)
        ReadCheck(final);
    else
        ReadAnswer(final, closed);
}

// Gathers what the current phase's connection sent; everything else is dropped.
void DynDNS::TakePackets() {
    for (Packet *packet = tcpInterface->Receive(); packet != nullptr; packet = tcpInterface->Receive()) {
        const bool waiting = phase == PHASE_WAITING_FOR_CHECK || phase == PHASE_WAITING_FOR_UPDATE;
        if (waiting && SameConnection(packet->systemAddress, phaseConnection) && !receivedFull) {
            // Text: a zero byte ends what is read of the packet.
            const void *zero = std::memchr(packet->data, 0, packet->length);
            const size_t length = zero != nullptr
                                      ? static_cast<size_t>(static_cast<const unsigned char *>(zero) - packet->data)
                                      : packet->length;
            const size_t room = MOST_RECEIVED_BYTES - received.GetLength();
            const size_t taken = length < room ? length : room;
            received.AppendBytes(reinterpret_cast<const char *>(packet->data), static_cast<unsigned int>(taken));
            receivedFull = received.GetLength() >= MOST_RECEIVED_BYTES;
        }
        tcpInterface->DeallocatePacket(packet);
    }
}

// True when the current phase's connection was lost.
bool DynDNS::TakeLostConnection() {
    bool lost = false;
    for (SystemAddress address = tcpInterface->HasLostConnection(); address != UNASSIGNED_SYSTEM_ADDRESS;
         address = tcpInterface->HasLostConnection())
        lost = lost || SameConnection(address, phaseConnection);
    return lost;
}

void DynDNS::ReadCheck(bool final) {
    char address[sizeof(publicAddressText)];
    if (!ReadCheckPage(received.C_String(), received.GetLength(), final, address, sizeof(address))) return;
    if (address[0] != 0) {
        std::memcpy(publicAddressText, address, sizeof(publicAddressText));
        char resolved[65];
        KelvorSocket2::DomainNameToIP(hostName.C_String(), resolved);
        // A name that does not resolve matches nothing.
        if (resolved[0] != 0 && std::strcmp(resolved, publicAddressText) == 0) {
            Complete(RC_DNS_ALREADY_SET);
            return;
        }
    }
    ConnectToUpdate();
}

void DynDNS::ReadAnswer(bool final, bool closed) {
    if (received.IsEmpty() && final) {
        Complete(closed ? RC_CONNECTION_LOST_WITHOUT_RESPONSE : RC_DYNDNS_TIMEOUT);
        return;
    }
    int code = 0;
    char address[sizeof(publicAddressText)];
    if (!ReadUpdateAnswer(received.C_String(), received.GetLength(), final, &code, address, sizeof(address))) return;
    if (code == RC_SUCCESS && address[0] != 0) std::memcpy(publicAddressText, address, sizeof(publicAddressText));
    Complete(static_cast<DynDnsResultCode>(code));
}

void DynDNS::ConnectToUpdate() {
    phase = PHASE_CONNECTING_TO_UPDATE;
    tcpInterface->CloseConnection(checkAddress);
    received.Clear();
    receivedFull = false;
    if (insecurePlainUpdate)
        tcpInterface->Connect(updateHost.C_String(), updatePort != 0 ? updatePort : UPDATE_PORT_PLAIN, false);
    else
        tcpInterface->ConnectTLS(updateHost.C_String(), updatePort != 0 ? updatePort : UPDATE_PORT_TLS, false);
}

} // namespace Kelvor
