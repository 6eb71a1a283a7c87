// Working stand-ins for the code tables (fun and export entries, the first
// process's pid), for the test programs of the external term format.
// Included by exactly one source file of a program: its definitions then
// replace the library's stand-ins, which end the runtime (see
// drux/dist/qrts_ext_deps.h).
#pragma once

#include <cstring>
#include <deque>
#include <set>

#include "drux/dist/qrts_ext_deps.h"

namespace ext_fakes {

// An export entry and its export fun (two words: header and entry).
struct Export {
    export_ ep;
    Term fun[FUN_HEADER_SIZE];
};

inline std::deque<qmb_fun_entry> fun_entries;
inline std::deque<Export> export_entries;
// The exports whose code is loaded (found by qrts_find_export_entry).
inline std::set<const export_*> loaded;

}  // namespace ext_fakes

Term qrts_init_process_id = make_internal_pid_data(0);

qmb_fun_entry* qrts_fun_entry_get_or_make_stub(Term module, Sint32 old_uniq, Sint32 old_index, const byte* uniq,
                                               Uint32 index, Uint arity)
{
    for (qmb_fun_entry& fe : ext_fakes::fun_entries)
        if (fe.module == module && fe.old_uniq == (Uint32)old_uniq && fe.old_index == old_index &&
            fe.index == index && memcmp(fe.uniq, uniq, 16) == 0)
            return &fe;
    qmb_fun_entry& fe = ext_fakes::fun_entries.emplace_back();
    fe.module = module;
    fe.index = index;
    fe.old_uniq = (Uint32)old_uniq;
    fe.old_index = old_index;
    memcpy(fe.uniq, uniq, 16);
    return &fe;
}

Term qrts_export_fun(const export_* ep) { return make_boxed(((const ext_fakes::Export*)ep)->fun); }

export_* qrts_export_get_or_make_stub(Term module, Term function, Uint arity)
{
    for (ext_fakes::Export& e : ext_fakes::export_entries)
        if (e.ep.info.module == module && e.ep.info.function == function && e.ep.info.arity == arity)
            return &e.ep;
    ext_fakes::Export& e = ext_fakes::export_entries.emplace_back();
    e.ep.info = QrtsCodeMFA_{module, function, arity};
    e.fun[0] = make_export_fun_header(arity);
    e.fun[1] = (Term)&e.ep;
    return &e.ep;
}

export_* qrts_find_export_entry(Term module, Term function, Uint arity, unsigned code_ix)
{
    for (ext_fakes::Export& e : ext_fakes::export_entries)
        if (e.ep.info.module == module && e.ep.info.function == function && e.ep.info.arity == arity)
            return ext_fakes::loaded.count(&e.ep) ? &e.ep : nullptr;
    return nullptr;
}

unsigned qrts_active_code_ix(void) { return 0; }
