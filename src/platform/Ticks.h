#pragma once
// The millisecond tick counter and one pass of event handling.

#include <cstdint>

// Milliseconds of the monotonic clock, low 32 bits; wraps about every 49.7 days.
uint32_t GetTickCount();

// Shifts the counter by a fixed amount, so that a wrap can be tested.
void SetTickOffset(uint32_t offset);

// Handles the user-interface events that are ready, or waits at most about
// 1 ms for one to arrive. Never spins: the thread sleeps in the dispatcher.
void ProcessMessages();
