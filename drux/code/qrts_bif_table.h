// The table of built-in functions (BIFs) as the loader resolves imports
// against it: the rows that bind each BIF to its module, name and arity, its
// kind, the BIF numbers and the trap exports, one per row.
//
// The rows are defined with the BIFs' frame (drux/bif/qrts_bif.cpp), where
// every BIF the list names is declared.
#pragma once

#include "drux/code/qrts_bif_list.h"
#include "drux/term/qrts_code_info.h"

// How generated code calls a row: light and guard rows directly (guard
// marks the rows that are also guard tests), full rows as an ordinary
// external call through the export entry, so that they may use the stack.
enum BifKind : UWord {
    BIF_KIND_LIGHT = 0,
    BIF_KIND_FULL = 1,
    BIF_KIND_GUARD = 2,
};

struct BifEntry {
    Term module;
    Term name;
    UWord arity;
    QrtsBifFunction f;     // what a call runs: a dirty row's wrapper
    QrtsBifFunction impl;  // what does the work: f except in dirty rows
    BifKind kind;
};

// The BIF numbers: a row's position in bif_table and bif_trap_exports__.
enum QrtsBifIndex : int {
#define QRTS_BIF_X(id, module, name, arity, kind, function) BIF_##id,
    QRTS_BIF_LIST(QRTS_BIF_X)
#undef QRTS_BIF_X
        QRTS_BIF_SIZE
};

// The kinds of the list, counted at compile time.
namespace qrts_bif_list {
enum ListKind { LIGHT, GUARD, FULL, DIRTY_CPU, DIRTY_IO };
constexpr int count(ListKind k)
{
    int n = 0;
#define QRTS_BIF_X(id, module, name, arity, kind, function) n += (kind == k);
    QRTS_BIF_LIST(QRTS_BIF_X)
#undef QRTS_BIF_X
    return n;
}
}  // namespace qrts_bif_list

#define QRTS_BIF_DIRTY_ROWS (qrts_bif_list::count(qrts_bif_list::DIRTY_CPU) + qrts_bif_list::count(qrts_bif_list::DIRTY_IO))
#define QRTS_BIF_LIGHT_ROWS (qrts_bif_list::count(qrts_bif_list::LIGHT) + QRTS_BIF_DIRTY_ROWS)
#define QRTS_BIF_GUARD_ROWS qrts_bif_list::count(qrts_bif_list::GUARD)
#define QRTS_BIF_FULL_ROWS qrts_bif_list::count(qrts_bif_list::FULL)
static_assert(QRTS_BIF_SIZE == 547);
static_assert(QRTS_BIF_LIGHT_ROWS == 461 && QRTS_BIF_FULL_ROWS == 15 && QRTS_BIF_GUARD_ROWS == 71);
static_assert(QRTS_BIF_DIRTY_ROWS == 6);

extern const BifEntry bif_table[QRTS_BIF_SIZE];

// One trap export per row: module, name and arity of the row, calling the
// row's f. A BIF continues its own work by trapping to its row's.
extern export_ bif_trap_exports__[QRTS_BIF_SIZE];
