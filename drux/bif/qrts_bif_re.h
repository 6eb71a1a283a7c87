// The re module's built-in functions: the engine's version, compiling
// patterns (also into their portable exported form) and importing them,
// naming a pattern's groups, and matching. A match never blocks a
// scheduler: each engine call gets a work budget of 16 units per reduction
// the process has left (at most the loop limit); a match that spends it
// keeps its state in a magic binary and continues in quimbo:re_run_trap/3
// the next time the process runs. Global matching and the conversions of
// character lists are handed to re:grun/3, re:urun/3 and re:ucompile/2,
// functions of the re module written in the language.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// The rows of the BIF table (drux/code/qrts_bif_list.h).
Term re_version_0(process* p, Term* args, QrtsCodePtr I);
Term re_compile_1(process* p, Term* args, QrtsCodePtr I);
Term re_compile_2(process* p, Term* args, QrtsCodePtr I);
Term re_run_2(process* p, Term* args, QrtsCodePtr I);
Term re_run_3(process* p, Term* args, QrtsCodePtr I);
Term re_internal_run_4(process* p, Term* args, QrtsCodePtr I);
Term re_inspect_2(process* p, Term* args, QrtsCodePtr I);
Term re_import_1(process* p, Term* args, QrtsCodePtr I);

// The default loop limit: the most work units one engine call may spend.
#define QRTS_RE_DEFAULT_LOOP_LIMIT 64000

// Sets the loop limit (0 or less: the default); answers the previous one.
// Any thread may call it at any time; a run reads the limit once per engine
// call.
Sint qrts_re_set_loop_limit(Sint limit);

// Start-up, once, before any process runs and after the JIT's shared code
// exists: the engine's contexts over the runtime's allocators, the
// thread-specific key through which exports receive their Binary, the loop
// limit, the trap export quimbo:re_run_trap/3 and the export entries of
// re:grun/3, re:urun/3 and re:ucompile/2.
void qrts_init_bif_re(void);
