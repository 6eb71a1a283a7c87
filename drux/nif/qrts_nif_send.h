// Messages made from native code (the environment side of qnif_send and of
// the custom messages of qnif_select).
#pragma once

#include "drux/include/qmb_nif.h"
#include "drux/sig/qrts_message.h"

// A message element that owns the heap fragments of a process-independent
// environment (its off-heap objects move to the first fragment): with
// extra > 0 a combined message with extra words of its own in front of
// them. The token slot is the empty list; the environment is left empty.
qmb_mesg* qrts_create_message_from_nif_env(qnif_environment_t* env, Uint extra);
