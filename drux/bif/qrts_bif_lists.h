// The list BIFs, which must be fast on long lists and never hold a
// scheduler: append (++/2, quimbo:append/2), subtract (--/2,
// quimbo:subtract/2), and lists:member/2, reverse/2, keymember/3,
// keysearch/3 and keyfind/3. Each bounds its work by the caller's
// reductions and continues through its own trap export when they are spent.
// Append and subtract keep their partial result in a continuation state (a
// magic binary that only the calling process may resume; its garbage
// collection is off meanwhile, since the state points into its heap); the
// others continue with the rest of the list as their argument.
//
// An improper list fails with badarg when the walk reaches its tail; a
// failure after yields shows the call as it was made.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

Term plus_plus_2(process* p, Term* args, QrtsCodePtr I);
Term append_2(process* p, Term* args, QrtsCodePtr I);
Term minus_minus_2(process* p, Term* args, QrtsCodePtr I);
Term subtract_2(process* p, Term* args, QrtsCodePtr I);
Term lists_member_2(process* p, Term* args, QrtsCodePtr I);
Term lists_reverse_2(process* p, Term* args, QrtsCodePtr I);
Term lists_keymember_3(process* p, Term* args, QrtsCodePtr I);
Term lists_keysearch_3(process* p, Term* args, QrtsCodePtr I);
Term lists_keyfind_3(process* p, Term* args, QrtsCodePtr I);
