#include "drux/jit/drux_jit_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_mutex.h"

using asmjit::Error;

// The start of the program's own code (set by the linker).
extern "C" char __executable_start;

namespace {

// Allocations are whole granules, so that every one starts aligned for code
// and data.
constexpr size_t GRANULE = 64;

// How far a direct branch reaches either way.
constexpr uintptr_t DIRECT_BRANCH_REACH = (uintptr_t)128 << 20;

// One shared-memory object and its two views.
struct Block {
    int fd;  // kept open: flushing maps the executable view anew
    char* rx;
    char* rw;
    size_t size;
    // Free ranges, offset to length; two free ranges are never adjacent.
    std::map<size_t, size_t> free;
};

struct JitMemory {
    qthr_mutex lock;  // guards everything below
    std::vector<Block*> blocks;
    // Allocations by executable address: their block and length.
    std::map<const char*, std::pair<Block*, size_t>> used;
};

JitMemory& jit_memory()
{
    static JitMemory* memory = [] {
        auto* m = new JitMemory;
        qthr_mutex_opt opt;
        opt.rank = QTHR_LOCK_RANK_JIT_MEMORY;
        int res = qthr_mutex_init_opt(&m->lock, &opt);
        QRTS_ASSERT_ALWAYS(res == 0);
        return m;
    }();
    return *memory;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

// Where the executable view of a new block of size bytes is asked for: just
// below the program's own code, or below the lowest block placed there so
// far, so that generated code reaches the runtime's routines with a direct
// branch (128 MiB either way) and the patches of calls within reach apply.
// Only a wish: the system may place the view elsewhere, and every patch
// checks the reach.
void* executable_view_hint(const JitMemory& m, size_t size)
{
    const uintptr_t start = (uintptr_t)&__executable_start;
    uintptr_t below = start;
    for (const Block* b : m.blocks) {
        if ((uintptr_t)b->rx < start && start - (uintptr_t)b->rx < DIRECT_BRANCH_REACH)
            below = std::min(below, (uintptr_t)b->rx);
    }
    size = round_up(size, page_size());
    return below > size ? (void*)(below - size) : nullptr;
}

Error new_block(JitMemory& m, size_t size, Block** out)
{
    int fd = memfd_create("drux_jit", MFD_CLOEXEC);
    if (fd < 0)
        return errno == EMFILE || errno == ENFILE ? asmjit::kErrorTooManyHandles : asmjit::kErrorOutOfMemory;
    void* rw = MAP_FAILED;
    void* rx = MAP_FAILED;
    if (ftruncate(fd, (off_t)size) == 0) {
        rw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        rx = mmap(executable_view_hint(m, size), size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    if (rw == MAP_FAILED || rx == MAP_FAILED) {
        if (rw != MAP_FAILED)
            munmap(rw, size);
        if (rx != MAP_FAILED)
            munmap(rx, size);
        close(fd);
        return asmjit::kErrorOutOfMemory;
    }
    auto* block = new Block{fd, (char*)rx, (char*)rw, size, {}};
    block->free.emplace(0, size);
    m.blocks.push_back(block);
    *out = block;
    return asmjit::kErrorOk;
}

// The first free range of the block that holds size bytes: its offset, or
// the block's size when there is none.
size_t first_fit(const Block& block, size_t size)
{
    for (const auto& [at, length] : block.free)
        if (length >= size)
            return at;
    return block.size;
}

Block* block_of(JitMemory& m, const char* executable)
{
    for (Block* block : m.blocks)
        if (block->rx <= executable && executable < block->rx + block->size)
            return block;
    return nullptr;
}

}  // namespace

bool drux_jit_memory_usable(void)
{
    void *rx, *rw;
    if (drux_jit_alloc(1, &rx, &rw) != asmjit::kErrorOk)
        return false;
    drux_jit_release(rx);
    return rx != rw;
}

Error drux_jit_alloc(size_t size, void** executable, void** writable)
{
    JitMemory& m = jit_memory();
    size = round_up(size ? size : 1, GRANULE);
    qthr_mutex_lock(&m.lock);
    Block* block = nullptr;
    size_t at = 0;
    for (Block* b : m.blocks) {
        at = first_fit(*b, size);
        if (at < b->size) {
            block = b;
            break;
        }
    }
    Error err = asmjit::kErrorOk;
    if (!block) {
        err = new_block(m, size > DRUX_JIT_BLOCK_SIZE ? round_up(size, page_size()) : DRUX_JIT_BLOCK_SIZE, &block);
        at = 0;
    }
    if (err == asmjit::kErrorOk) {
        auto range = block->free.find(at);
        const size_t rest = range->second - size;
        block->free.erase(range);
        if (rest)
            block->free.emplace(at + size, rest);
        m.used.emplace(block->rx + at, std::make_pair(block, size));
        *executable = block->rx + at;
        *writable = block->rw + at;
    }
    qthr_mutex_unlock(&m.lock);
    return err;
}

void drux_jit_release(const void* executable)
{
    JitMemory& m = jit_memory();
    qthr_mutex_lock(&m.lock);
    auto it = m.used.find((const char*)executable);
    QRTS_ASSERT_ALWAYS(it != m.used.end() && "release of JIT memory that is not allocated");
    auto [block, size] = it->second;
    m.used.erase(it);
    size_t at = (size_t)((const char*)executable - block->rx);
    // Joined with the free ranges on either side.
    auto next = block->free.lower_bound(at);
    if (next != block->free.end() && next->first == at + size) {
        size += next->second;
        next = block->free.erase(next);
    }
    if (next != block->free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == at) {
            prev->second += size;
            qthr_mutex_unlock(&m.lock);
            return;
        }
    }
    block->free.emplace(at, size);
    qthr_mutex_unlock(&m.lock);
}

void drux_jit_write_access(bool writable)
{
    asmjit::VirtMem::protectJitMemory(writable ? asmjit::VirtMem::ProtectJitAccess::kReadWrite
                                               : asmjit::VirtMem::ProtectJitAccess::kReadExecute);
}

void drux_jit_flush_icache(const void* start, size_t size)
{
    char* p = (char*)start;
    __builtin___clear_cache(p, p + size);

    // A processor needs no more. A translating emulator (qemu-aarch64, on
    // which this build runs) keeps translations of the executable view and
    // never sees writes through the other view; it drops them when that view
    // is mapped anew. The pages are mapped again in place from the same
    // object, so their bytes and protection stay what they were and other
    // threads running code there see no gap.
    JitMemory& m = jit_memory();
    qthr_mutex_lock(&m.lock);
    Block* block = block_of(m, p);
    if (block) {
        const size_t page = page_size();
        const size_t first = (size_t)(p - block->rx) / page * page;
        const size_t end = std::min(round_up((size_t)(p - block->rx) + size, page), block->size);
        void* again = mmap(block->rx + first, end - first, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED,
                           block->fd, (off_t)first);
        QRTS_ASSERT_ALWAYS(again == block->rx + first && "Could not map generated code again");
    }
    qthr_mutex_unlock(&m.lock);
}
