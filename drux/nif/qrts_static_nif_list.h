// The NIF libraries compiled into the runtime, in the order start-up calls
// their entry functions: X(entry function, taint flag). Each library adds
// its row, and declares its entry function in this header, when it is
// built.
#pragma once

#include "drux/include/qmb_nif.h"

#define QRTS_STATIC_NIF_LIST(X)
