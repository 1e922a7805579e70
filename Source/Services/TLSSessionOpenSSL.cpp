// TLSSession on OpenSSL 3, with memory BIOs: OpenSSL reads ciphertext from
// one and writes it to the other, and the owner moves the bytes to and from
// its socket.
#if defined(KELVOR_TLS_OPENSSL)

#include "TLSSession.h"

#include "KelMemoryOverride.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

// Writes nothing when there is no room to write to, so callers may pass a null text. Otherwise the
// result is cut to fit and terminated, and the "%s" keeps percent signs in a message from being
// read as formatting.
void CopyText(char *text, size_t textSize, const char *message) {
    if (text != nullptr && textSize > 0) std::snprintf(text, textSize, "%s", message);
}

// The oldest error on this thread's OpenSSL error queue, which is emptied.
void TakeOpenSSLError(char *text, size_t textSize, const char *fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        CopyText(text, textSize, fallback);
        return;
    }
    char reason[256];
    ERR_error_string_n(code, reason, sizeof(reason));
    CopyText(text, textSize, reason);
}

// A numeric IPv4 or IPv6 address is checked against the certificate's IP
// entries; anything else is a host name.
bool IsNumericAddress(const char *name) {
    // The parser itself decides what counts as numeric, so the choice made in Create agrees with
    // what X509_VERIFY_PARAM_set1_ip_asc can parse. The parsed value is only a probe and is freed
    // at once.
    ASN1_OCTET_STRING *parsed = a2i_IPADDRESS(name);
    if (parsed == nullptr) return false;
    ASN1_OCTET_STRING_free(parsed);
    return true;
}

} // namespace

bool TLSAvailable() { return true; }

// Shared by reference count. It owns one reference to the context, and SSL_new takes another for
// each session, so a running session keeps the context alive after this struct is gone.
struct TLSClientConfig {
    SSL_CTX *context;
    std::atomic<int> references;
};

TLSClientConfig *TLSCreateClientConfig(const char *trustFile, const char *trustDirectory, char *error,
                                       size_t errorSize) {
    // An empty path counts as not given, so two empty paths select the system's trust store just
    // as two nulls do.
    if (trustFile != nullptr && trustFile[0] == 0) trustFile = nullptr;
    if (trustDirectory != nullptr && trustDirectory[0] == 0) trustDirectory = nullptr;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        TakeOpenSSLError(error, errorSize, "cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a client handshake fails when the chain or the name set in Create does
    // not check out, so no caller has to look at the certificate afterwards.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Partial writes let a byte queue advance by what each record took.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // SSL_CTX_load_verify_locations fails when both paths are null, hence the separate call for
    // the system's store.
    const bool loaded = trustFile != nullptr || trustDirectory != nullptr
                            ? SSL_CTX_load_verify_locations(context, trustFile, trustDirectory) == 1
                            : SSL_CTX_set_default_verify_paths(context) == 1;
    if (!loaded) {
        TakeOpenSSLError(error, errorSize, "cannot load the trusted certificates");
        SSL_CTX_free(context);
        return nullptr;
    }
    TLSClientConfig *config = KelNew<TLSClientConfig>(_FILE_AND_LINE_);
    if (config == nullptr) {
        SSL_CTX_free(context);
        CopyText(error, errorSize, "out of memory");
        return nullptr;
    }
    config->context = context;
    // The creator holds this first reference and gives it up with TLSReleaseClientConfig.
    config->references.store(1);
    return config;
}

void TLSRetainClientConfig(TLSClientConfig *config) {
    if (config != nullptr) config->references.fetch_add(1);
}

void TLSReleaseClientConfig(TLSClientConfig *config) {
    // fetch_sub returns the count before the subtraction: with two holders the first release sees
    // 2 and returns, the second sees 1 and frees.
    if (config == nullptr || config->references.fetch_sub(1) != 1) return;
    SSL_CTX_free(config->context);
    KelDelete(config, _FILE_AND_LINE_);
}

// Keeps the OpenSSL types out of the header. Once failed is set it stays set: Handshake,
// ReadPlaintext and WritePlaintext then refuse, and Close does nothing, but pending can still be
// sent.
struct TLSSession::State {
    SSL *ssl = nullptr;
    BIO *incoming = nullptr; // ciphertext from the peer, read by OpenSSL
    BIO *outgoing = nullptr; // ciphertext for the peer, written by OpenSSL
    DataStructures::ByteQueue pending;
    char failure[256] = {0};
    bool failed = false;

    // Moves what OpenSSL wrote into the queue the owner sends from.
    bool CollectCiphertext() {
        char chunk[16384];
        for (;;) {
            // Reads until the BIO is empty. 40000 waiting bytes arrive as 16384, 16384 and 7232,
            // and the fourth read returns -1 and ends the loop.
            const int got = BIO_read(outgoing, chunk, sizeof(chunk));
            if (got <= 0) return true;
            if (!pending.WriteBytes(chunk, static_cast<unsigned int>(got), _FILE_AND_LINE_)) {
                Fail("out of memory");
                return false;
            }
        }
    }

    void Fail(const char *reason) {
        failed = true;
        CopyText(failure, sizeof(failure), reason);
    }

    // The reason after a failed SSL call: a certificate check first, since
    // that is what a user needs to hear.
    void FailFromSSL() {
        failed = true;
        // The result is also X509_V_OK when no certificate has been checked yet, so failures
        // before that point fall through to the error queue.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            std::snprintf(failure, sizeof(failure), "certificate verify failed: %s",
                          X509_verify_cert_error_string(verify));
            ERR_clear_error();
            return;
        }
        TakeOpenSSLError(failure, sizeof(failure), "TLS failure");
    }
};

TLSSession::TLSSession(State *s) : state(s) {}

TLSSession::~TLSSession() {
    if (state->ssl != nullptr) SSL_free(state->ssl); // frees both BIOs
    KelDelete(state, _FILE_AND_LINE_);
}

TLSSession *TLSSession::Create(TLSClientConfig *config, const char *serverName, char *error, size_t errorSize) {
    if (config == nullptr || serverName == nullptr || serverName[0] == 0) {
        CopyText(error, errorSize, "no name to check the server against");
        return nullptr;
    }
    State *state = KelNew<State>(_FILE_AND_LINE_);
    if (state == nullptr) return nullptr;
    // The constructor and destructor are private, so the object is built in raw memory here, and
    // Destroy undoes the two steps in reverse.
    void *block = kelMalloc_Ex(sizeof(TLSSession), _FILE_AND_LINE_);
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        KelDelete(state, _FILE_AND_LINE_);
        return nullptr;
    }
    TLSSession *session = new (block) TLSSession(state);
    state->ssl = SSL_new(config->context);
    state->incoming = BIO_new(BIO_s_mem());
    state->outgoing = BIO_new(BIO_s_mem());
    if (state->ssl == nullptr || state->incoming == nullptr || state->outgoing == nullptr) {
        // Not yet given to the session, so SSL_free would not free them.
        BIO_free(state->incoming);
        BIO_free(state->outgoing);
        TakeOpenSSLError(error, errorSize, "cannot make a TLS session");
        Destroy(session);
        return nullptr;
    }
    // An empty memory BIO means "no more yet", not the end of the stream.
    BIO_set_mem_eof_return(state->incoming, -1);
    BIO_set_mem_eof_return(state->outgoing, -1);
    // The SSL object owns both BIOs from here on, so every later failure needs only Destroy.
    SSL_set_bio(state->ssl, state->incoming, state->outgoing);
    SSL_set_connect_state(state->ssl);

    bool named;
    if (IsNumericAddress(serverName)) {
        // No server name indication is sent for an address, since that extension carries host
        // names only.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), serverName) == 1;
    } else {
        SSL_set_hostflags(state->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Both calls are needed: the first tells the server which certificate to present, the
        // second makes verification compare that certificate with the name.
        named = SSL_set_tlsext_host_name(state->ssl, serverName) == 1 && SSL_set1_host(state->ssl, serverName) == 1;
    }
    if (!named) {
        TakeOpenSSLError(error, errorSize, "cannot set the server name");
        Destroy(session);
        return nullptr;
    }
    return session;
}

void TLSSession::Destroy(TLSSession *session) {
    if (session == nullptr) return;
    session->~TLSSession();
    kelFree_Ex(session, _FILE_AND_LINE_);
}

TLSSession::Progress TLSSession::Handshake() {
    if (state->failed) return TLS_PROGRESS_FAILED;
    const int result = SSL_do_handshake(state->ssl);
    // SSL_get_error must directly follow the call it explains, before CollectCiphertext uses
    // OpenSSL again. The first handshake call typically queues the client's greeting and reports
    // WANT_READ, so the owner has to send PendingCiphertext after each call, whatever it returned.
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(state->ssl, result);
    // Even a failed handshake leaves an alert worth sending.
    if (!state->CollectCiphertext()) return TLS_PROGRESS_FAILED;
    if (result == 1) return TLS_PROGRESS_DONE;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return TLS_PROGRESS_WANT_READ;
    state->FailFromSSL();
    return TLS_PROGRESS_FAILED;
}

bool TLSSession::PutCiphertext(const char *data, unsigned int length) {
    if (length == 0) return true;
    if (length > 0x7FFFFFFFu) return false;
    // The bytes are only stored here; Handshake or ReadPlaintext decrypts them later.
    return BIO_write(state->incoming, data, static_cast<int>(length)) == static_cast<int>(length);
}

DataStructures::ByteQueue &TLSSession::PendingCiphertext() { return state->pending; }

int TLSSession::ReadPlaintext(char *buffer, unsigned int capacity) {
    if (state->failed) return TLS_ERROR;
    if (capacity == 0) return 0;
    // OpenSSL takes an int, so larger requests are capped at 1 GiB; a capacity of 0x80000000 would
    // otherwise turn negative.
    const int wanted = capacity > 0x40000000u ? 0x40000000 : static_cast<int>(capacity);
    // One call yields at most one record's plaintext, so an owner wanting everything that has
    // arrived calls again until it gets 0.
    const int got = SSL_read(state->ssl, buffer, wanted);
    const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(state->ssl, got);
    // Reading may answer the peer (a key update, for one).
    if (!state->CollectCiphertext()) return TLS_ERROR;
    if (got > 0) return got;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    // An orderly end does not set failed, so Close can still queue this side's own closing alert.
    if (error == SSL_ERROR_ZERO_RETURN) return TLS_CLOSED;
    state->FailFromSSL();
    return TLS_ERROR;
}

int TLSSession::WritePlaintext(const char *data, unsigned int length) {
    if (state->failed) return TLS_ERROR;
    if (length == 0) return 0;
    const int wanted = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
    // With partial writes a call takes at most one record: 40000 bytes go as 16384, 16384 and 7232
    // over three calls. Taken means encrypted into pending, not yet sent. After a 0 the same bytes
    // must be offered again, though they may have moved in memory.
    const int taken = SSL_write(state->ssl, data, wanted);
    const int error = taken > 0 ? SSL_ERROR_NONE : SSL_get_error(state->ssl, taken);
    if (!state->CollectCiphertext()) return TLS_ERROR;
    if (taken > 0) return taken;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    state->FailFromSSL();
    return TLS_ERROR;
}

void TLSSession::Close() {
    // OpenSSL treats a shutdown during the handshake as an error, so an unfinished session ends
    // without an alert.
    if (state->failed || !SSL_is_init_finished(state->ssl)) return;
    SSL_shutdown(state->ssl);
    state->CollectCiphertext();
    // The error queue belongs to the thread, so leftovers here could be mistaken for a failure of
    // the next session it serves.
    ERR_clear_error();
}

void TLSSession::FailureText(char *text, size_t textSize) const { CopyText(text, textSize, state->failure); }

} // namespace Kelvor

#endif
