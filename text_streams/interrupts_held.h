// Internal to the text streams: the hold on interrupts that every stream
// operation takes.
#pragma once

#include "platform/platform.h"

// Holds interrupts for the lifetime of a stream operation, so none cuts into
// its platform calls or its bookkeeping.
class InterruptsHeld {
public:
    InterruptsHeld() { platform::hold_interrupts(); }
    ~InterruptsHeld() { platform::release_interrupts(); }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};
