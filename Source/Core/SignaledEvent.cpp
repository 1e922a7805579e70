/*
 * Wraps a platform event handle whose null value means not initialised: signalling then does
 * nothing and a wait returns false at once.
 */
#include "SignaledEvent.h"

#include "KelPlatform.h"

namespace Kelvor {

SignaledEvent::SignaledEvent() : event(nullptr) {}

SignaledEvent::~SignaledEvent() { CloseEvent(); }

void SignaledEvent::InitEvent() {
    if (event == nullptr) event = Platform::EventCreate();
}

void SignaledEvent::CloseEvent() {
    if (event == nullptr) return;
    Platform::EventDestroy(event);
    event = nullptr;
}

void SignaledEvent::SetEvent() {
    if (event) Platform::EventSignal(event);
}

bool SignaledEvent::WaitOnEvent(int timeoutMilliseconds) {
    if (event == nullptr) return false;
    // A negative timeout is passed on as 0, so -1 does not mean forever.
    return Platform::EventWait(event, timeoutMilliseconds < 0 ? 0u : static_cast<unsigned int>(timeoutMilliseconds));
}

} // namespace Kelvor
