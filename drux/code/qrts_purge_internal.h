// The arrays of the purge state (drux/load/qrts_purge.cpp), and its fun
// array, which the fun table's purge preparation adds to through
// qrts_purge_state_add_fun (drux/code/qrts_purge_funs.cpp).
#pragma once

#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_code_info.h"

// An array with built-in storage for its first 10 entries, grown by 100 at
// a time in memory of type purge_data. Whoever guards the state it is part
// of guards it.
template <typename T>
struct QrtsPurgeArray {
    static constexpr Uint DEFAULT_SIZE = 10;
    static constexpr Uint STEP = 100;

    T* entries;  // def, or a grown block
    Uint count;
    Uint size;
    T def[DEFAULT_SIZE];

    void push(T value)
    {
        if (count == size) {
            T* grown = (T*)qrts_alloc(QRTS_ALC_T_PURGE_DATA, (size + STEP) * sizeof(T));
            memcpy((void*)grown, (const void*)entries, count * sizeof(T));
            if (entries != def)
                qrts_free(QRTS_ALC_T_PURGE_DATA, entries);
            entries = grown;
            size += STEP;
        }
        entries[count++] = value;
    }

    // Empty, in its built-in storage again.
    void reset()
    {
        if (entries != def)
            qrts_free(QRTS_ALC_T_PURGE_DATA, entries);
        entries = def;
        count = 0;
        size = DEFAULT_SIZE;
    }
};

// The fun entries a prepared purge redirected. Touched only by the code
// purger's calls of purge_module and the preparation they run, while the
// code stage permission is held: no lock.
extern QrtsPurgeArray<qmb_fun_entry*> qrts_purge_funs;

// Records a fun entry whose code the prepared purge redirected. Called by
// the fun table's purge preparation, while the code stage permission is
// held.
void qrts_purge_state_add_fun(qmb_fun_entry* fe);

