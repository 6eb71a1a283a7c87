// Sleeping on an atomic word: the waiting half of the plain mutex and the
// condition variable. Private to the process (no word is shared between
// processes).
#pragma once

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_atomic.h"

// Sleeps while *word holds `expected`: returns at once when it does not, and
// may return without a wake-up (a signal). The caller re-checks its
// condition.
void qthr_futex_wait(qthr_atomic32* word, Sint32 expected);

// Wakes up to `count` threads sleeping on word.
void qthr_futex_wake(qthr_atomic32* word, int count);
