// Waiting in tests for what another thread brings about.
#pragma once

#include <unistd.h>

// Waits (up to a generous deadline, so a fault fails instead of hanging) for a condition another
// thread brings about.
template <typename Condition> bool eventually(Condition condition) {
    for (int i = 0; i < 30000; ++i) {
        if (condition()) return true;
        usleep(1000);
    }
    return condition();
}
