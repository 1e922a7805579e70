// A small TCP client and server with the receive model of the UDP peer:
// bytes that arrive on any connection come out of Receive as Packets (one
// per socket read, no framing of its own), bytes to send are queued per
// connection, and connection events are polled with the Has... calls.
//
// One thread of the interface does every read, write and accept, waiting on
// all its sockets at once; an outgoing connection that does not block its
// caller gets a short-lived thread of its own. Sending only appends to the
// connection's queue, so it never blocks the application.
//
// Outgoing connections can speak TLS (ConnectTLS) where the library was
// built with it: the server's certificate and name are always checked, TLS
// 1.2 at least, and a failed check is a failed attempt on which nothing of
// the application was sent.
//
// Plugins (PluginInterface2) attach as to a peer: they see every packet of
// Receive first and are told of connections when the events are polled.
#pragma once

#include "DS_List.h"
#include "KelvorTypes.h"
#include "PluginInterface2.h"
#include "StreamTransport.h"

#include <cstddef>

namespace Kelvor {

struct TCPInterfaceState;

class KELVOR_API TCPInterface : public StreamTransport {
  public:
    // The threadPriority that stands for the platform's normal priority.
    static const int NORMAL_PRIORITY = -99999;

    static TCPInterface *GetInstance();
    static void DestroyInstance(TCPInterface *instance);

    TCPInterface();
    ~TCPInterface() override;
    TCPInterface(const TCPInterface &) = delete;
    TCPInterface &operator=(const TCPInterface &) = delete;

    // ------------------------------------------------------------ lifecycle

    // Starts the interface's thread with maxConnections slots (or
    // maxIncomingConnections when that is 0; at least one). With
    // maxIncomingConnections above 0 it also listens on port (0: a port the
    // system chooses, see GetListenPort) of bindAddress (null or empty: every
    // address); a listener that cannot be made does not stop the start.
    // False when already started or the thread could not run. Only IPv4
    // exists: socketFamily is not used.
    bool Start(unsigned short port, unsigned short maxIncomingConnections, unsigned short maxConnections = 0,
               int threadPriority = NORMAL_PRIORITY, unsigned short socketFamily = 2,
               const char *bindAddress = nullptr);
    // Closes everything: the listener, every connection, connects under way
    // (they fail at once), the queues. Plugins are told first. Must not run
    // while another thread is inside a call of this interface.
    virtual void Stop();
    // True from Start until Stop.
    bool WasStarted() const;
    // The port the interface listens on; 0 when it does not listen.
    unsigned short GetListenPort() const;

    // ------------------------------------------------------------ connections

    // Opens a connection to host (a name or a numeric address) and
    // remotePort. Blocking: returns the connection's address, or the
    // unassigned address on failure. Not blocking: returns the unassigned
    // address at once and reports the result through
    // HasCompletedConnectionAttempt or HasFailedConnectionAttempt. Either way
    // the result is also queued as that event. Only IPv4 exists, and the
    // bind address has no effect on outgoing connections.
    SystemAddress Connect(const char *host, unsigned short remotePort, bool block = true,
                          unsigned short socketFamily = 2, const char *bindAddress = nullptr);
    // As Connect, then a TLS handshake (within the handshake time-out) that
    // checks the server's certificate against the trust settings and its
    // name against serverName (null: host), which may be a host name (sent
    // as the server name indication) or a numeric address. A failed check,
    // or a build without TLS, is a failed attempt.
    SystemAddress ConnectTLS(const char *host, unsigned short remotePort, bool block = true,
                             const char *serverName = nullptr);
    // Turns a plain connection into a TLS one where it stands, as a mail
    // client does after STARTTLS. The handshake runs on the interface's
    // thread with the checks of ConnectTLS (the trust settings, serverName,
    // the handshake time-out), and the call waits for it to end. True when
    // the connection now speaks TLS. False, with the reason in
    // GetLastConnectionFailure, when there is no plain connection with that
    // address, bytes for it are still queued, or TLS is not available (the
    // connection is then left as it was), or when the handshake fails: the
    // connection is then closed, and a lost-connection event follows. What
    // was received before the call stays plaintext; what another thread
    // queues meanwhile leaves only once the handshake has passed.
    bool StartTLS(const SystemAddress &systemAddress, const char *serverName);
    // Closes one connection; plugins are told (LOST_CLOSED_LOCALLY). No
    // lost-connection event follows.
    virtual void CloseConnection(SystemAddress systemAddress);

    // Events, one per call; the unassigned address when there is none.
    // Taking one also tells every plugin.
    virtual SystemAddress HasCompletedConnectionAttempt();
    virtual SystemAddress HasFailedConnectionAttempt();
    virtual SystemAddress HasNewIncomingConnection();
    virtual SystemAddress HasLostConnection();

    // Why the latest failed attempt failed (a refused connection, a failed
    // certificate check, ...), as one line of text.
    void GetLastConnectionFailure(char *text, size_t textSize) const;

    // ------------------------------------------------------------ settings

    // True when this build can make TLS connections.
    static bool IsTLSAvailable();
    // The certificates that TLS connections trust: a PEM file and/or a
    // directory of them; both null for the system's trust store (the
    // default). False, keeping the settings before, when they cannot be
    // loaded or TLS is not available. Connects already under way keep the
    // settings they started with.
    bool SetTLSTrust(const char *trustFile, const char *trustDirectory);
    // How long a TLS handshake may take (10000 ms by default).
    void SetTLSHandshakeTimeout(unsigned int milliseconds);
    // How long establishing a TCP connection may take; 0 (the default)
    // leaves it to the system.
    void SetConnectTimeout(unsigned int milliseconds);
    // Received bytes waiting for Receive are held up to this many (16 MiB by
    // default); beyond that the interface stops reading its sockets until the
    // application catches up, so a sender is slowed by TCP itself instead of
    // filling memory.
    void SetMaximumUnreadBytes(unsigned int bytes);

    // ------------------------------------------------------------ data

    // Queues length bytes for the connection with that address (its
    // systemIndex names the slot to try first), or with broadcast for every
    // connection but that one. False when not started, data is null, the
    // length is 0, or the address is unassigned without broadcast; a send to
    // an address without a connection queues nothing and returns true.
    bool Send(const char *data, unsigned int length, const SystemAddress &systemAddress, bool broadcast) override;
    // The blocks one after the other, queued together: another thread's send
    // never comes between them.
    bool SendList(const char **data, const unsigned int *lengths, int numParameters,
                  const SystemAddress &systemAddress, bool broadcast) override;

    // Calls every plugin's Update, then returns the next packet that every
    // plugin passed on: first those pushed back at the head, then received
    // data, then those pushed back at the tail. Null when there is none.
    // The data block of a received packet ends with a zero byte beyond
    // length.
    virtual Packet *Receive();
    virtual bool ReceiveHasPackets();
    void DeallocatePacket(Packet *packet) override;
    // A packet of dataSize bytes, for PushBackPacket.
    Packet *AllocatePacket(unsigned int dataSize) override;
    void PushBackPacket(Packet *packet, bool pushAtHead) override;

    // ------------------------------------------------------------ queries

    // Writes the addresses of up to *numberOfSystems connections (each
    // with its slot as systemIndex) and sets *numberOfSystems to the number of
    // connections.
    void GetConnectionList(SystemAddress *remoteSystems, unsigned short *numberOfSystems) const;
    unsigned short GetConnectionCount() const;
    // Bytes queued and not yet sent for the connection (or all connections
    // with that address when its systemIndex names no slot of it).
    unsigned int GetOutgoingDataBufferSize(SystemAddress systemAddress) const;
    // True when the connection speaks TLS.
    bool IsTLSConnection(SystemAddress systemAddress) const;

    // ------------------------------------------------------------ plugins

    void AttachPlugin(PluginInterface2 *plugin);
    void DetachPlugin(PluginInterface2 *plugin);

    TCPInterface *GetTCPInterface() override { return this; }

  protected:
    // The next packet without plugins: pushed back at the head, received,
    // pushed back at the tail. Null when none, or when not started.
    Packet *ReceiveInt();

    DataStructures::List<PluginInterface2 *> plugins;

  private:
    SystemAddress ConnectWith(const char *host, unsigned short remotePort, bool block, const char *serverName,
                              bool tls);

    TCPInterfaceState *state;
};

} // namespace Kelvor
