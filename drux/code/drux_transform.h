// The load-time transformations: rewrite rules that the loader's code loop
// offers the instruction at the head of its window before choosing a
// specific instruction. They give instructions without a specific form one
// that has it, resolve calls of built-in functions by the import table, fuse
// frequent sequences, and precompute what the generated code searches
// (sorted select tables, jump tables, map key tuples and hashes, literal
// funs). The rules are one list (drux/code/drux_transform_rules.h) read into
// match tables at start-up.
#pragma once

#include "drux/code/drux_load.h"

// Reads the rule list into the engine's tables; once at start-up, after the
// atom table. A rule the engine cannot read ends the runtime.
void drux_transform_init(void);

// Offers the window's head (which has a successor) to the rules of its
// generic instruction, in order:
//   0   a rule applied: the window's head is the first replacement
//       instruction, or what followed the matched ones (null when the
//       window became empty)
//   -1  no rule applies; the window is unchanged
//   -2  a rule needs a third instruction and the window holds two; the
//       window is unchanged
int qrts_transform_engine(DruxPreparedCode* stp);

// The term of a constant operand (kinds i, a, n and q), else 0.
Term drux_load_get_term(DruxPreparedCode* stp, Uint kind, Uint value);
// Sorts the size / 2 (key, value) operand pairs by key: 1 when sorted, 0
// when a key is not a constant (the list is then unchanged).
int drux_load_map_key_sort(DruxPreparedCode* stp, Uint size, DruxOpArg* list);
// Sorts count (value, label) operand pairs by the value word, unsigned.
void drux_load_sort_select_vals(DruxOpArg* pairs, Uint count);
// True when a * b does not overflow; *out gets the low 64 bits of the
// product in every case.
bool drux_load_safe_mul(UWord a, UWord b, UWord* out);
