// Counting the blocks of chosen memory types that are allocated and not yet
// freed: while a DruxTestLiveBlocks lives, it stands in front of the
// dispatch entries of those types' allocators and passes every call on.
// A test that ends with live() == 0 has freed everything it allocated of
// those types, in every build, with or without a leak checker.
#pragma once

#include <atomic>
#include <initializer_list>
#include <vector>

#include "drux/mem/qrts_alloc.h"

class DruxTestLiveBlocks {
public:
    explicit DruxTestLiveBlocks(std::initializer_list<QrtsAlcType> types);
    ~DruxTestLiveBlocks();  // puts the dispatch entries back
    DruxTestLiveBlocks(const DruxTestLiveBlocks&) = delete;
    DruxTestLiveBlocks& operator=(const DruxTestLiveBlocks&) = delete;

    long live() const { return allocated_.load() - freed_.load(); }
    long allocated() const { return allocated_.load(); }

    // Per allocator: the entry it replaced (the extra of its own entry).
    struct Front {
        DruxTestLiveBlocks* owner;
        unsigned allocator;
        QrtsAllctrFunctions saved;
    };

private:
    friend struct DruxTestLiveBlocksCalls;
    bool counts(QrtsAlcType type) const;
    std::vector<QrtsAlcType> types_;
    std::vector<Front*> fronts_;
    std::atomic<long> allocated_{0};
    std::atomic<long> freed_{0};
};
