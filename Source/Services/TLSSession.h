// The client side of TLS, as a state machine over bytes that its owner
// moves: it never touches a socket. Ciphertext that arrived is handed in
// with PutCiphertext; what has to leave collects in PendingCiphertext and is
// sent by the owner with the platform's own send, so no write of the TLS
// library can ever raise a signal. Certificates are always checked against
// the trust settings, and the peer's name (or IP address) against the
// certificate; TLS 1.2 is the oldest version spoken.
//
// Built on OpenSSL 3 when the library is configured with KELVOR_TLS; without
// it every session fails to start (TLSAvailable() is false). No type of the
// TLS library appears here.
#pragma once

#include "DS_ByteQueue.h"

#include <cstddef>

namespace Kelvor {

// True when this build can make TLS connections.
bool TLSAvailable();

// Trust settings shared by the sessions made from them, counted by
// reference so a session outlives a change of settings.
struct TLSClientConfig;

// A trust file and/or directory of certificates (PEM), or the system's own
// trust store when both are null. Null when TLS is not available or the
// settings cannot be loaded; the reason goes to error.
TLSClientConfig *TLSCreateClientConfig(const char *trustFile, const char *trustDirectory, char *error,
                                       size_t errorSize);
void TLSRetainClientConfig(TLSClientConfig *config);
void TLSReleaseClientConfig(TLSClientConfig *config);

class TLSSession {
  public:
    enum Progress { TLS_PROGRESS_DONE, TLS_PROGRESS_WANT_READ, TLS_PROGRESS_FAILED };
    // Results of ReadPlaintext and WritePlaintext below zero.
    enum { TLS_CLOSED = -1, TLS_ERROR = -2 };

    // A session that will check the peer against serverName: a host name
    // (also sent as the server name indication) or a numeric IP address.
    // Null when TLS is not available or the session cannot be made.
    static TLSSession *Create(TLSClientConfig *config, const char *serverName, char *error, size_t errorSize);
    static void Destroy(TLSSession *session);

    // Advances the handshake with what has arrived so far.
    Progress Handshake();
    // Ciphertext received from the peer.
    bool PutCiphertext(const char *data, unsigned int length);
    // Ciphertext waiting to be sent; the owner removes what it sent.
    DataStructures::ByteQueue &PendingCiphertext();

    // Up to capacity bytes of plaintext; 0 when none is ready yet,
    // TLS_CLOSED when the peer ended the session, TLS_ERROR on a failure.
    int ReadPlaintext(char *buffer, unsigned int capacity);
    // Encrypts up to length bytes; returns how many were taken (0 when the
    // session cannot take any now) or TLS_ERROR.
    int WritePlaintext(const char *data, unsigned int length);
    // Queues the closing alert.
    void Close();

    // Why the handshake or the last operation failed.
    void FailureText(char *text, size_t textSize) const;

  private:
    struct State;
    explicit TLSSession(State *state);
    ~TLSSession();
    TLSSession(const TLSSession &) = delete;
    TLSSession &operator=(const TLSSession &) = delete;

    State *state;
};

} // namespace Kelvor
