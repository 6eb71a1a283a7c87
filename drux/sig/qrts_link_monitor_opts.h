// The option lists of link/2 and monitor/3, which spawn options take too.
#pragma once

#include "drux/qmb_term.h"

// The option bits of a link option list: QRTS_MLF_PRIORITY when it holds
// the atom priority, 0 for the empty list; -1 for any other element or an
// improper list. *clear (may be null) gets the bits to clear:
// QRTS_MLF_PRIORITY when the list holds no priority, else 0.
Sint qrts_link_opts(Term options, Uint32* clear);

// The option bits of a monitor option list: QRTS_MLF_PRIORITY for priority,
// the alias mode (QRTS_MLF_ALIAS_*) from {alias, Mode} (a later one
// replaces an earlier one), and {tag, Term} stores Term in *tag (0 when no
// tag is given; the last one wins); -1 for any other element or an
// improper list.
Sint qrts_monitor_opts(Term options, Term* tag);
