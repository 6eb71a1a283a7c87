/*
 * Swaps the dispatch entry of each allocator behind the chosen types for one whose extra is a
 * Front holding the entry it replaced. A call finds its Front through extra, forwards to the saved
 * function with the saved extra, and updates the owner's atomic counters.
 */
#include "tests/support/live_blocks.h"

#include <algorithm>

struct DruxTestLiveBlocksCalls {
    static void* alloc(QrtsAlcType type, void* extra, Uint size)
    {
        DruxTestLiveBlocks::Front* f = (DruxTestLiveBlocks::Front*)extra;
        void* p = f->saved.alloc(type, f->saved.extra, size);
        // An allocator may serve types that were not chosen, so the type is checked on each call;
        // a failed allocation adds nothing.
        if (p && f->owner->counts(type))
            f->owner->allocated_++;
        return p;
    }
    static void* realloc(QrtsAlcType type, void* extra, void* block, Uint size)
    {
        DruxTestLiveBlocks::Front* f = (DruxTestLiveBlocks::Front*)extra;
        void* p = f->saved.realloc(type, f->saved.extra, block, size);
        // Only a realloc of null makes a new block; resizing an existing one leaves the count
        // alone.
        if (p && !block && f->owner->counts(type))
            f->owner->allocated_++;
        return p;
    }
    static void free(QrtsAlcType type, void* extra, void* block)
    {
        DruxTestLiveBlocks::Front* f = (DruxTestLiveBlocks::Front*)extra;
        if (block && f->owner->counts(type))
            f->owner->freed_++;
        f->saved.free(type, f->saved.extra, block);
    }
};

DruxTestLiveBlocks::DruxTestLiveBlocks(std::initializer_list<QrtsAlcType> types) : types_(types)
{
    for (QrtsAlcType t : types_) {
        unsigned a = qrts_alc_type_allocator(t);
        // Two chosen types can share an allocator. A second Front would save the first as its
        // original, and one allocation would then count twice.
        if (std::any_of(fronts_.begin(), fronts_.end(), [a](Front* f) { return f->allocator == a; }))
            continue;
        Front* f = new Front{this, a, qrts_allctrs[a]};
        fronts_.push_back(f);
        qrts_allctrs[a] = {DruxTestLiveBlocksCalls::alloc, DruxTestLiveBlocksCalls::realloc,
                           DruxTestLiveBlocksCalls::free, f};
    }
}

DruxTestLiveBlocks::~DruxTestLiveBlocks()
{
    for (auto it = fronts_.rbegin(); it != fronts_.rend(); ++it) {
        qrts_allctrs[(*it)->allocator] = (*it)->saved;
        delete *it;
    }
}

bool DruxTestLiveBlocks::counts(QrtsAlcType type) const
{
    return std::find(types_.begin(), types_.end(), type) != types_.end();
}
