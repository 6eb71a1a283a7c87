// STAND-IN for the fun and export entries of the code tables and the first
// process's pid (see drux/dist/qrts_ext_deps.h); this file goes when code
// loading and processes exist.
//
// No fun can exist before code is loaded, so the encoder never reaches these
// functions; the decoder reaches them for encoded funs, which need the code
// tables to be decoded at all: it ends the runtime there.
#include "drux/dist/qrts_ext_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_CODE_TABLES()                                                                 \
    QRTS_INTERNAL_ERROR("fun and export entries are not implemented")

Term qrts_init_process_id = THE_NON_VALUE;

qmb_fun_entry* qrts_fun_entry_get_or_make_stub(Term module, Sint32 old_uniq, Sint32 old_index, const byte* uniq,
                                               Uint32 index, Uint arity)
{
    QRTS_NO_CODE_TABLES();
}

Term qrts_export_fun(const export_* ep) { QRTS_NO_CODE_TABLES(); }

export_* qrts_export_get_or_make_stub(Term module, Term function, Uint arity) { QRTS_NO_CODE_TABLES(); }

export_* qrts_find_export_entry(Term module, Term function, Uint arity, unsigned code_ix) { QRTS_NO_CODE_TABLES(); }
