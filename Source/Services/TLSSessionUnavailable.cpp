// TLSSession in a build without TLS (configured without KELVOR_TLS, as the
// Windows build is): nothing can be made, so a TLS connect fails cleanly
// instead of falling back to plaintext.
#if !defined(KELVOR_TLS_OPENSSL)

#include "TLSSession.h"

#include <cstdio>

namespace Kelvor {

namespace {
const char *const UNAVAILABLE = "this build of the library has no TLS";

void CopyText(char *text, size_t textSize, const char *message) {
    if (text != nullptr && textSize > 0) std::snprintf(text, textSize, "%s", message);
}
} // namespace

bool TLSAvailable() { return false; }

TLSClientConfig *TLSCreateClientConfig(const char *, const char *, char *error, size_t errorSize) {
    CopyText(error, errorSize, UNAVAILABLE);
    return nullptr;
}
void TLSRetainClientConfig(TLSClientConfig *) {}
void TLSReleaseClientConfig(TLSClientConfig *) {}

struct TLSSession::State {};

TLSSession::TLSSession(State *s) : state(s) {}
TLSSession::~TLSSession() {}

TLSSession *TLSSession::Create(TLSClientConfig *, const char *, char *error, size_t errorSize) {
    CopyText(error, errorSize, UNAVAILABLE);
    return nullptr;
}
void TLSSession::Destroy(TLSSession *) {}
TLSSession::Progress TLSSession::Handshake() { return TLS_PROGRESS_FAILED; }
bool TLSSession::PutCiphertext(const char *, unsigned int) { return false; }
DataStructures::ByteQueue &TLSSession::PendingCiphertext() {
    static DataStructures::ByteQueue none;
    return none;
}
int TLSSession::ReadPlaintext(char *, unsigned int) { return TLS_ERROR; }
int TLSSession::WritePlaintext(const char *, unsigned int) { return TLS_ERROR; }
void TLSSession::Close() {}
void TLSSession::FailureText(char *text, size_t textSize) const { CopyText(text, textSize, UNAVAILABLE); }

} // namespace Kelvor

#endif
