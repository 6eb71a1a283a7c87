// Literal memory as one literal-mapper segment per block.
#include "drux/mem/qrts_alloc_literal.h"

#include "drux/mem/qrts_mmap.h"

// Each segment begins with a header that records its size, so that free and
// realloc can hand the whole segment back; the block follows, 16-byte aligned.
struct QrtsLiteralSegHead {
    Uint seg_size;
    Uint pad;
};
static_assert(sizeof(QrtsLiteralSegHead) == 16, "blocks keep 16-byte alignment");

void* qrts_literal_seg_alloc(QrtsAlcType, void* extra, Uint size)
{
    if (size > ~(Uint)0 - sizeof(QrtsLiteralSegHead))
        return nullptr;
    Uint seg_size = size + sizeof(QrtsLiteralSegHead);
    auto* head = (QrtsLiteralSegHead*)qrts_mmap((QrtsMmapper*)extra, QRTS_MMAPFLG_SUPERCARRIER_ONLY, &seg_size);
    if (!head)
        return nullptr;
    head->seg_size = seg_size;
    return head + 1;
}

void* qrts_literal_seg_realloc(QrtsAlcType type, void* extra, void* block, Uint size)
{
    if (!block)
        return qrts_literal_seg_alloc(type, extra, size);
    if (size > ~(Uint)0 - sizeof(QrtsLiteralSegHead))
        return nullptr;
    QrtsLiteralSegHead* head = (QrtsLiteralSegHead*)block - 1;
    Uint seg_size = size + sizeof(QrtsLiteralSegHead);
    head = (QrtsLiteralSegHead*)qrts_mremap((QrtsMmapper*)extra, QRTS_MMAPFLG_SUPERCARRIER_ONLY, head,
                                            head->seg_size, &seg_size);
    if (!head)
        return nullptr;
    head->seg_size = seg_size;
    return head + 1;
}

void qrts_literal_seg_free(QrtsAlcType, void* extra, void* block)
{
    if (!block)
        return;
    QrtsLiteralSegHead* head = (QrtsLiteralSegHead*)block - 1;
    qrts_munmap((QrtsMmapper*)extra, QRTS_MMAPFLG_SUPERCARRIER_ONLY, head, head->seg_size);
}
