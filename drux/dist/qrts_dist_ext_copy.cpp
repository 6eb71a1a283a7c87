// Copies of incoming messages in external form: the record, its translated
// atoms and its fragment records, with the references that keep the
// connection's entry and the received bytes alive until the message is
// decoded.
#include <cstddef>
#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/dist/qrts_dist_header.h"
#include "drux/term/qrts_node_tables.h"

// The record and the translated atoms it holds.
static Uint record_bytes(const QrtsDistExternal* edep)
{
    const Uint atoms = (edep->flags & QRTS_DIST_EXT_ATOM_TRANS) ? (Uint)edep->attab_size : 0;
    return offsetof(QrtsDistExternal, attab) + atoms * sizeof(Term);
}

static Uint fragment_count(const QrtsDistExternal* edep) { return (Uint)edep->data[0].frag_id; }

Uint qrts_dist_ext_size(const QrtsDistExternal* edep)
{
    // 4 bytes of slack for placing the fragment records on an 8-byte
    // boundary.
    return record_bytes(edep) + 4 + fragment_count(edep) * sizeof(QrtsDistExternalData);
}

Uint qrts_dist_ext_data_size(const QrtsDistExternal* edep)
{
    Uint bytes = 0;
    for (Uint i = 0; i < fragment_count(edep); i++)
        if (edep->data[i].extp)
            bytes += (Uint)(edep->data[i].ext_endp - edep->data[i].extp);
    return bytes;
}

QrtsDistExternal* qrts_make_dist_ext_copy(const QrtsDistExternal* edep, void* dest)
{
    const Uint record = record_bytes(edep);
    QrtsDistExternal* copy = (QrtsDistExternal*)dest;
    memcpy((void*)copy, edep, record);
    if (copy->dep)
        qrts_ref_dist_entry(copy->dep);
    const Uint count = fragment_count(edep);
    copy->data = (QrtsDistExternalData*)((byte*)dest + ((record + 7) & ~(Uint)7));
    memset((void*)copy->data, 0, count * sizeof(QrtsDistExternalData));
    // Where the first fragment goes, its id (the count) must be read.
    copy->data[0].frag_id = count;
    qrts_dist_ext_frag(&edep->data[0], copy);
    return copy;
}

bool qrts_dist_ext_frag(const QrtsDistExternalData* frag, QrtsDistExternal* copy)
{
    const Uint count = fragment_count(copy);
    if (frag->frag_id < 1 || frag->frag_id > count)
        return false;
    QrtsDistExternalData* to = &copy->data[count - frag->frag_id];
    if (to->extp)
        return false;
    *to = *frag;
    if (frag->binp) {
        qrts_bin_inc_refc(frag->binp);
        return true;
    }
    const Uint len = (Uint)(frag->ext_endp - frag->extp);
    Binary* bin = qrts_bin_nrml_alloc(len);
    memcpy(bin->orig_bytes, frag->extp, len);
    to->binp = bin;
    to->extp = bin->orig_bytes;
    to->ext_endp = bin->orig_bytes + len;
    return true;
}

void qrts_free_dist_ext_copy(QrtsDistExternal* copy)
{
    if (copy->dep)
        qrts_deref_dist_entry(copy->dep);
    for (Uint i = 0; i < fragment_count(copy); i++)
        if (copy->data[i].binp)
            qrts_bin_release(copy->data[i].binp);
}
