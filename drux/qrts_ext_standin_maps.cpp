// STAND-IN for the term order and the map constructors of the maps layer;
// this file goes when that layer is in the tree.
//
// Deterministic encodings of maps with keys other than atoms, small integers
// and floats, and decoding maps, end the runtime until then.
#include "drux/qrts_ext_internal.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_MAPS()                                                                        \
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__, \
              "the term order and map construction are not implemented")

Sint ext_term_order(Term a, Term b) { QRTS_NO_MAPS(); }

int qrts_validate_and_sort_flatmap(Flatmap* mp) { QRTS_NO_MAPS(); }

Term qrts_hashmap_from_array(QrtsHeapFactory* factory, Term* leafs, Uint n, int reject_dupkeys) { QRTS_NO_MAPS(); }
