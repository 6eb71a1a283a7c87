// Information of the memory mappers, as text for a print target and as terms
// built in two passes (first with szp to size, then with hpp to build; with
// neither only the text is produced and the result is meaningless).
#pragma once

#include "drux/mem/qrts_mmap.h"
#include "drux/qmb_term.h"

struct process;

// The mapper's options: scs, and with a super carrier sco, scrpm and scrfsd,
// each printed after prefix; the term [{scs, N} | ...].
Term qrts_mmap_info_options(QrtsMmapper* mm, const char* prefix, void* print_to, void* print_arg, Uint** hpp,
                            Uint* szp);
// The options and the super carrier's and the operating system's figures.
// The pass without hpp reads the figures into *stats; the building pass
// uses them as read.
Term qrts_mmap_info(QrtsMmapper* mm, void* print_to, void* print_arg, Uint** hpp, Uint* szp, QrtsMmapStats* stats);
// The default mapper's free segments and area bounds, built on the
// process's heap; undefined without a super carrier.
Term qrts_mmap_debug_info(process* p);
