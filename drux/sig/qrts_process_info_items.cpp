// The table of process-information items and the item number of a key.
#include "drux/sig/qrts_process_info.h"
#include "drux/term/qrts_atom_list.h"

// The table and the item enum expand the same list, so a row's index is its item number, which the
// linear search below returns.
const ProcessInfoItem process_info_items[QRTS_PI_ITEMS] = {
#define QRTS_PI_ITEM_X(id, name, estimate, flags, locks) {am_##name, estimate, flags, locks},
    QRTS_PI_ITEM_LIST(QRTS_PI_ITEM_X)
#undef QRTS_PI_ITEM_X
};

int qrts_process_info_item_index(Term key, Term* extra)
{
    if (is_atom(key)) {
        for (int i = 0; i < QRTS_PI_ITEMS; i++) {
            // Rows 9 and 38 both carry the atom dictionary; skipping 38 makes a bare atom give 9
            // whatever the row order.
            if (i != QRTS_PI_dictionary_key && process_info_items[i].name == key)
                return i;
        }
        return -1;
    }
    // Only this path writes *extra; otherwise the caller's value stays untouched.
    if (is_tuple_arity(key, 2) && tuple_val(key)[1] == am_dictionary) {
        *extra = tuple_val(key)[2];
        return QRTS_PI_dictionary_key;
    }
    return -1;
}
