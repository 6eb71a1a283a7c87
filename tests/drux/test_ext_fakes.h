// Working stand-ins for the code tables (fun and export entries, the first
// process's pid) and the magic-reference table, for the test programs of the
// external term format. Included by exactly one source file of a program:
// its definitions then replace the library's stand-ins, which end the
// runtime (see drux/qrts_ext_deps.h).
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "drux/qrts_ext_deps.h"

// A fun entry: what the format reads of it, and its arity.
struct qmb_fun_entry {
    QrtsFunEntryFacts facts;
    byte uniq[16];
    Uint arity;
};

// An export entry and its export fun (two words: header and entry).
struct export_ {
    Term module, function;
    Uint arity;
    Term fun[FUN_HEADER_SIZE];
};

namespace ext_fakes {

inline std::deque<qmb_fun_entry> fun_entries;
inline std::deque<export_> export_entries;
// The exports whose code is loaded (found by qrts_find_export_entry).
inline std::set<const export_*> loaded;
inline std::map<std::array<Uint32, QRTS_REF_NUMBERS>, MagicBinary*> magic_table;

}  // namespace ext_fakes

Term qrts_init_process_id = make_internal_pid_data(0);

void qrts_fun_entry_facts(const qmb_fun_entry* fe, QrtsFunEntryFacts* facts) { *facts = fe->facts; }

qmb_fun_entry* qrts_fun_entry_get_or_make_stub(Term module, Sint32 old_uniq, Sint32 old_index, const byte* uniq,
                                               Uint32 index, Uint arity)
{
    for (qmb_fun_entry& fe : ext_fakes::fun_entries)
        if (fe.facts.module == module && fe.facts.old_uniq == old_uniq && fe.facts.old_index == old_index &&
            fe.facts.index == index && fe.arity == arity && memcmp(fe.uniq, uniq, 16) == 0)
            return &fe;
    qmb_fun_entry& fe = ext_fakes::fun_entries.emplace_back();
    memcpy(fe.uniq, uniq, 16);
    fe.facts = QrtsFunEntryFacts{module, index, old_index, old_uniq, fe.uniq};
    fe.arity = arity;
    return &fe;
}

void qrts_export_mfa(const export_* ep, Term* module, Term* function, Uint* arity)
{
    *module = ep->module;
    *function = ep->function;
    *arity = ep->arity;
}

Term qrts_export_fun(const export_* ep) { return make_boxed(ep->fun); }

export_* qrts_export_get_or_make_stub(Term module, Term function, Uint arity)
{
    for (export_& ep : ext_fakes::export_entries)
        if (ep.module == module && ep.function == function && ep.arity == arity)
            return &ep;
    export_& ep = ext_fakes::export_entries.emplace_back();
    ep.module = module;
    ep.function = function;
    ep.arity = arity;
    ep.fun[0] = make_export_fun_header(arity);
    ep.fun[1] = (Term)&ep;
    return &ep;
}

export_* qrts_find_export_entry(Term module, Term function, Uint arity, unsigned code_ix)
{
    for (export_& ep : ext_fakes::export_entries)
        if (ep.module == module && ep.function == function && ep.arity == arity)
            return ext_fakes::loaded.count(&ep) ? &ep : nullptr;
    return nullptr;
}

unsigned qrts_active_code_ix(void) { return 0; }

void qrts_magic_ref_save_bin__(Term ref)
{
    MagicBinary* mb = ((MagicRefThing*)boxed_val(ref))->mb;
    ext_fakes::magic_table[{mb->refn[0], mb->refn[1], mb->refn[2]}] = mb;
}

MagicBinary* qrts_magic_ref_lookup_bin__(const Uint32 refn[QRTS_REF_NUMBERS])
{
    auto it = ext_fakes::magic_table.find({refn[0], refn[1], refn[2]});
    if (it == ext_fakes::magic_table.end())
        return nullptr;
    qrts_bin_inc_refc(qrts_magic_binary_as_binary(it->second));
    return it->second;
}
