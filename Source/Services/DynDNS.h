// Keeps a host name registered with a dynamic-DNS service pointing at this
// system's public IPv4 address. A request first asks the service's
// address-check page which public address the system has; when the host name
// resolves to it already, nothing more is done. Otherwise the update request
// goes out, authenticated with the account's "user:password", and the
// service's one-word answer becomes a result code and text.
//
// The work is asynchronous: UpdateHostIPAsynch starts a request and Update,
// called regularly (once a frame, say), drives it until the phase is
// PHASE_IDLE again. Each request has a TCPInterface of its own, without a
// listening socket, so only the servers it connects to can send it anything,
// and only the connection of the current phase is listened to.
//
// The update request carries the credentials: it goes over TLS with the
// server's certificate and name checked (port 443 by default). Plain HTTP is
// there only for services that speak nothing else, through
// SetInsecurePlainUpdate. The check page carries no secret and stays plain.
// Both endpoints' host names are settings: nothing is asked before they are
// set.
#pragma once

#include "KelString.h"
#include "KelvorExport.h"
#include "KelvorTypes.h"

namespace Kelvor {

class TCPInterface;

enum DynDnsResultCode {
    RC_SUCCESS = 0,
    RC_DNS_ALREADY_SET = 1,
    RC_NO_CHANGE = 2,
    RC_NOT_DONATOR = 3,
    RC_NO_HOST = 4,
    RC_BAD_AUTH = 5,
    RC_NOT_YOURS = 6,
    RC_ABUSE = 7,
    RC_TCP_FAILED_TO_START = 8,
    RC_TCP_DID_NOT_CONNECT = 9,
    RC_UNKNOWN_RESULT = 10,
    RC_PARSING_FAILURE = 11,
    RC_CONNECTION_LOST_WITHOUT_RESPONSE = 12,
    RC_BAD_AGENT = 13,
    RC_BAD_SYS = 14,
    RC_DNS_ERROR = 15,
    RC_NOT_FQDN = 16,
    RC_NUM_HOST = 17,
    RC_911 = 18,
    RC_DYNDNS_TIMEOUT = 19,
};

class KELVOR_API DynDNS {
  public:
    enum Phase {
        PHASE_CONNECTING_TO_CHECK = 0,
        PHASE_WAITING_FOR_CHECK = 1,
        PHASE_CONNECTING_TO_UPDATE = 2,
        PHASE_WAITING_FOR_UPDATE = 3,
        PHASE_IDLE = 4,
    };

    // Defaults of the endpoints' ports.
    static const unsigned short CHECK_PORT = 80;
    static const unsigned short UPDATE_PORT_TLS = 443;
    static const unsigned short UPDATE_PORT_PLAIN = 80;

    static DynDNS *GetInstance();
    static void DestroyInstance(DynDNS *instance);

    DynDNS();
    ~DynDNS();
    DynDNS(const DynDNS &) = delete;
    DynDNS &operator=(const DynDNS &) = delete;

    // Starts a request for hostName. newIPAddress is the address to register,
    // or null for the one the request comes from; usernameAndPassword is
    // "user:password". Both texts go into the request percent-encoded. A
    // request still running is ended, with code 8 for both.
    void UpdateHostIPAsynch(const char *hostName, const char *newIPAddress, const char *usernameAndPassword);
    // Advances a running request; does nothing when idle.
    void Update();
    // Abandons a running request without a result.
    void Stop();
    // Ends the request with this result.
    void SetCompleted(DynDnsResultCode code, const char *text);

    // ------------------------------------------------------------ settings

    // The address-check page: host name (or address) and port. False, with
    // nothing changed, for a host with CR, LF or a space.
    bool SetCheckEndpoint(const char *host, unsigned short port = CHECK_PORT);
    // The update endpoint, whose host name also goes into the request's
    // "Host: " line; port 0 for the default (443, or 80 when plain). False,
    // with nothing changed, for a host with CR, LF or a space.
    bool SetUpdateEndpoint(const char *host, unsigned short port = 0);
    // Sends the update over plain HTTP, credentials in the clear: only for a
    // service that has no TLS. Off by default.
    void SetInsecurePlainUpdate(bool insecure) { insecurePlainUpdate = insecure; }
    // The certificates the update connection trusts: a PEM file and/or a
    // directory of them; both null for the system's trust store (the
    // default). Loaded when a request starts; a failure there fails the
    // update connection (code 9).
    void SetTLSTrust(const char *trustFile, const char *trustDirectory);

    // ------------------------------------------------------------ results

    Phase GetPhase() const { return phase; }
    bool IsRunning() const { return phase != PHASE_IDLE; }
    DynDnsResultCode GetResultCode() const { return resultCode; }
    // The static text of the last result; empty before any.
    const char *GetResultText() const { return resultText; }
    // The public address in dotted form as the check page or the service's
    // answer told it; empty until learned.
    const char *GetPublicAddressText() const { return publicAddressText; }

  private:
    void Complete(DynDnsResultCode code);
    void ConnectToUpdate();
    void TakePackets();
    bool TakeLostConnection();
    void ReadCheck(bool final);
    void ReadAnswer(bool final, bool closed);

    TCPInterface *tcpInterface;
    KelString updateRequest;
    SystemAddress lastConnectedAddress;
    Phase phase;
    KelString hostName;
    Time phaseDeadline;
    SystemAddress checkAddress;
    const char *resultText;
    DynDnsResultCode resultCode;
    char publicAddressText[32];

    // The connection of the waiting phase and what it sent so far.
    SystemAddress phaseConnection;
    KelString received;
    bool receivedFull;

    KelString checkHost, updateHost;
    unsigned short checkPort, updatePort;
    bool insecurePlainUpdate;
    KelString trustFile, trustDirectory;
};

} // namespace Kelvor
