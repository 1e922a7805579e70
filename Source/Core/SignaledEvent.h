// An auto-resetting event: SetEvent wakes one waiter and the event resets.
// The handle is invalid until InitEvent and after CloseEvent.
#pragma once

#include "KelvorExport.h"

namespace Kelvor {

namespace Platform {
struct Event;
}

class KELVOR_API SignaledEvent {
  public:
    SignaledEvent();
    ~SignaledEvent();
    SignaledEvent(const SignaledEvent &) = delete;
    SignaledEvent &operator=(const SignaledEvent &) = delete;

    void InitEvent();
    void CloseEvent();
    void SetEvent();
    // Waits until signalled or the time has passed; true when signalled.
    bool WaitOnEvent(int timeoutMilliseconds);
    bool IsValid() const { return event != nullptr; }

  private:
    Platform::Event *event;
};

} // namespace Kelvor
