// The trace control word: 32 bits of the user's own that match
// specifications of trace patterns read and set, and that
// system_info(trace_control_word) and system_flag(trace_control_word, _)
// report and change.
#include "drux/db/qrts_db.h"
#include "threads/include/internal/qthr_atomic.h"

static qthr_atomic32 trace_control_word;  // 0 at start

Uint32 db_get_trace_control_word(void)
{
    // Acquire: a reader sees what a setter wrote before it set the word.
    return (Uint32)qthr_atomic32_read_acqb(&trace_control_word);
}

Uint32 db_set_trace_control_word(Uint32 word)
{
    // Full barrier: concurrent setters each get the value they replaced.
    return (Uint32)qthr_atomic32_xchg_mb(&trace_control_word, (Sint32)word);
}
