// Literal memory until the literal allocator of the allocator framework
// exists: every block is a segment of its own from the literal mapper, so it
// lies inside the literal range and qrts_is_literal_ptr answers truly from
// the first literal on. qrts_alloc_init installs these functions as the
// dispatch entry of literal_alloc (memory type QRTS_ALC_T_LITERAL); extra is
// the mapper.
//
// A block costs at least one page: fine for the literal areas of loaded code,
// which are few and large; the framework's literal allocator replaces this
// with carriers cut into blocks.
#pragma once

#include "drux/mem/qrts_alloc.h"

void* qrts_literal_seg_alloc(QrtsAlcType type, void* extra, Uint size);
void* qrts_literal_seg_realloc(QrtsAlcType type, void* extra, void* block, Uint size);
void qrts_literal_seg_free(QrtsAlcType type, void* extra, void* block);
