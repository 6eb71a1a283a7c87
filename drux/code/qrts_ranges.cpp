// The code ranges, and the lookup of a code address's function and line.
#include "drux/code/qrts_ranges.h"

#include <atomic>
#include <cstdlib>

#include "drux/code/qrts_code_ix.h"
#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"

// A module's code; empty (start == end) once removed. end is read and
// written through atomic views: removal empties a range that readers may be
// searching.
struct Range {
    const void* start;
    const void* end;
};

// One copy. Written only while its index is staging (the start and the
// commit of staging), except the in-place emptying of a range and the
// readers' stores of mid; read through the active index without a lock.
struct RangeTable {
    // The sorted array, published at the commit.
    std::atomic<Range*> modules;
    Sint n;          // ranges in the array
    Sint allocated;  // room in the array
    // The last hit, the first probe of the next search. Any element of the
    // current array is a correct value, whichever reader stored it last.
    std::atomic<Range*> mid;
};

static RangeTable range_tables[QRTS_NUM_CODE_IX];
// Range entries allocated in all copies; a statistic.
static std::atomic<Uint> total_allocated;
// The next free entry of the staging array.
static Range* write_ptr;

#define BOOT_RANGES 128

QrtsLiteralArea** qrts_dump_lit_areas;
Uint qrts_dump_num_lit_areas;

static std::atomic_ref<const void*> range_end(Range* r) { return std::atomic_ref<const void*>(r->end); }

void qrts_init_ranges(void)
{
    // Relaxed: start-up, before any other thread exists.
    total_allocated.store(0, std::memory_order_relaxed);
    for (RangeTable& t : range_tables) {
        t.modules.store(nullptr, std::memory_order_relaxed);
        t.n = 0;
        t.allocated = 0;
        t.mid.store(nullptr, std::memory_order_relaxed);
    }
    write_ptr = nullptr;
    qrts_dump_num_lit_areas = 8;
    qrts_dump_lit_areas =
        (QrtsLiteralArea**)qrts_alloc(QRTS_ALC_T_CRASH_DUMP, sizeof(QrtsLiteralArea*) * qrts_dump_num_lit_areas);
}

// Gives the staging copy a new, empty array of `size` entries.
static void new_staging_array(RangeTable* t, Sint size)
{
    Range* array = size ? (Range*)qrts_alloc(QRTS_ALC_T_MODULE_REFS, sizeof(Range) * (Uint)size) : nullptr;
    // Relaxed: the staging copy is not read; the commit publishes it.
    t->modules.store(array, std::memory_order_relaxed);
    t->n = 0;
    t->allocated = size;
    // Relaxed: a statistic.
    total_allocated.fetch_add((Uint)size, std::memory_order_relaxed);
    write_ptr = array;
}

void qrts_start_staging_ranges(int num_new)
{
    QRTS_ASSERT(qrts_staging_code_ix() != qrts_active_code_ix());
    RangeTable* staging = &range_tables[qrts_staging_code_ix()];
    const RangeTable* active = &range_tables[qrts_active_code_ix()];
    // Relaxed: the staging copy is written only by the holder of the code
    // permissions.
    if (Range* old = staging->modules.load(std::memory_order_relaxed)) {
        qrts_free(QRTS_ALC_T_MODULE_REFS, old);
        // Relaxed: a statistic.
        total_allocated.fetch_sub((Uint)staging->allocated, std::memory_order_relaxed);
    }
    new_staging_array(staging, active->n + num_new);
}

void qrts_update_ranges(const drux_code_header* header, Uint size)
{
    RangeTable* staging = &range_tables[qrts_staging_code_ix()];
    // Relaxed: as in qrts_start_staging_ranges.
    Range* array = staging->modules.load(std::memory_order_relaxed);
    if (qrts_staging_code_ix() == qrts_active_code_ix() && !array) {
        // Start-up: the boot modules are loaded without a staging start.
        new_staging_array(staging, BOOT_RANGES);
        array = write_ptr;
    }
    if (write_ptr == array + staging->allocated)
        QRTS_INTERNAL_ERROR("more code ranges added than staging made room for");
    write_ptr->start = header;
    write_ptr->end = (const char*)header + size;
    write_ptr++;
}

static int range_compare(const void* a, const void* b)
{
    const void* sa = ((const Range*)a)->start;
    const void* sb = ((const Range*)b)->start;
    return sa < sb ? -1 : sa > sb;
}

void qrts_end_staging_ranges(int commit)
{
    if (!commit)
        return;
    RangeTable* staging = &range_tables[qrts_staging_code_ix()];
    RangeTable* active = &range_tables[qrts_active_code_ix()];
    // Relaxed: both copies are read by their writer here (the staging
    // array) or were published before (the active one).
    Range* array = staging->modules.load(std::memory_order_relaxed);
    Range* old = active->modules.load(std::memory_order_relaxed);
    const Sint num_new = write_ptr - array;
    // During start-up the two copies are one; its published count is 0 then.
    for (Sint i = 0; i < active->n; i++) {
        // Relaxed: the code permissions keep removals out while staging.
        const void* end = range_end(&old[i]).load(std::memory_order_relaxed);
        if (old[i].start < end)
            *write_ptr++ = {old[i].start, end};
    }
    const Sint n = write_ptr - array;
    if (num_new > 1) {
        qsort(array, (size_t)n, sizeof(Range), range_compare);
    } else if (num_new == 1) {
        // The old ranges are sorted already: move the new one to its place.
        const Range added = array[0];
        Sint i = 1;
        for (; i < n && array[i].start < added.start; i++)
            array[i - 1] = array[i];
        array[i - 1] = added;
    }
    staging->n = n;
    // Release: the sorted array and its count are complete before a reader
    // can find the array (readers find it through the index the commit
    // publishes, which orders them anyway).
    staging->modules.store(array, std::memory_order_release);
    // Release: as for the array.
    staging->mid.store(array + n / 2, std::memory_order_release);

    if (qrts_dump_num_lit_areas < 2 * (Uint)staging->allocated) {
        qrts_free(QRTS_ALC_T_CRASH_DUMP, qrts_dump_lit_areas);
        qrts_dump_num_lit_areas = 2 * (Uint)staging->allocated;
        qrts_dump_lit_areas =
            (QrtsLiteralArea**)qrts_alloc(QRTS_ALC_T_CRASH_DUMP, sizeof(QrtsLiteralArea*) * qrts_dump_num_lit_areas);
    }
}

// The range of the active copy that contains pc, or null.
static Range* find_range(const void* pc)
{
    RangeTable* t = &range_tables[qrts_active_code_ix()];
    // Acquire: pairs with the commit's publication of the array.
    Range* low = t->modules.load(std::memory_order_acquire);
    Range* high = low + t->n;
    // Relaxed: the probe lies in the array read above.
    Range* mid = t->mid.load(std::memory_order_relaxed);
    while (low < high) {
        if (pc < mid->start) {
            high = mid;
        } else if (pc >= range_end(mid).load(std::memory_order_relaxed)) {
            // Relaxed: a removed range may be seen either way for as long
            // as the removal is new; its code is not freed before thread
            // progress has passed.
            low = mid + 1;
        } else {
            // Relaxed: a hint for the next search.
            t->mid.store(mid, std::memory_order_relaxed);
            return mid;
        }
        mid = low + (high - low) / 2;
    }
    return nullptr;
}

void qrts_remove_from_ranges(const void* code)
{
    Range* r = find_range(code);
    QRTS_ASSERT(r);
    // Relaxed: readers see the range either whole or empty, and both are
    // correct until the code is freed after thread progress.
    range_end(r).store(r->start, std::memory_order_relaxed);
}

// The location of pc in function f of a module with a line table: the
// record r with address(r) <= pc < address(r + 1) among f's records.
static void lookup_loc(FunctionInfo* fi, const void* pc, const drux_code_header* hdr, Uint f)
{
    const DruxLineTable* lt = hdr->line_table;
    fi->fname_ptr = lt->fname_ptr;
    const void** low = lt->func_tab[f];
    const void** high = lt->func_tab[f + 1];
    while (low < high) {
        const void** mid = low + (high - low) / 2;
        if (pc < mid[0]) {
            high = mid;
        } else if (pc < mid[1]) {
            const Uint r = (Uint)(mid - lt->func_tab[0]);
            const Uint32 loc = lt->loc_size == 2 ? lt->loc_tab.p2[r] : lt->loc_tab.p4[r];
            if (loc != QRTS_LOC_NONE) {
                fi->loc = loc;
                fi->needed += 10;
            }
            return;
        } else {
            low = mid + 1;
        }
    }
}

void qrts_lookup_function_info(FunctionInfo* fi, const void* pc, int want_loc)
{
    fi->mfa = nullptr;
    fi->needed = 5;
    fi->loc = QRTS_LOC_NONE;
    fi->fname_ptr = nullptr;
    const Range* r = find_range(pc);
    if (!r)
        return;
    // The range starts at the module's code header; its function table has
    // one more entry, the end of the code.
    const auto* hdr = (const drux_code_header*)r->start;
    const void* const* low = hdr->functions;
    const void* const* high = low + hdr->num_functions;
    while (low < high) {
        const void* const* mid = low + (high - low) / 2;
        if (pc < mid[0]) {
            high = mid;
        } else if (pc < mid[1]) {
            const Uint f = (Uint)(mid - hdr->functions);
            // The MFA of the function information block in front of the code.
            fi->mfa = (const QrtsCodeMFA_*)((const char*)mid[0] + offsetof(QrtsCodeInfo, mfa));
            if (want_loc && hdr->line_table)
                lookup_loc(fi, pc, hdr, f);
            return;
        } else {
            low = mid + 1;
        }
    }
}

void qrts_set_current_function(FunctionInfo* fi, const QrtsCodeMFA_* mfa)
{
    fi->mfa = mfa;
    fi->needed = 5;
    fi->loc = QRTS_LOC_NONE;
    fi->fname_ptr = nullptr;
}

const QrtsCodeMFA_* qrts_find_function_from_pc(const void* pc)
{
    FunctionInfo fi;
    qrts_lookup_function_info(&fi, pc, 0);
    return fi.mfa;
}

const void* qrts_find_next_code_for_line(const drux_code_header* header, unsigned line, unsigned* pos)
{
    const DruxLineTable* lt = header->line_table;
    if (lt) {
        const Uint records = (Uint)(lt->func_tab[header->num_functions] - lt->func_tab[0]);
        for (Uint i = *pos; i < records; i++) {
            const Uint32 loc = lt->loc_size == 2 ? lt->loc_tab.p2[i] : qrts_loc_line(lt->loc_tab.p4[i]);
            if (loc == line) {
                *pos = (unsigned)(i + 1);
                return lt->func_tab[0][i];
            }
        }
    }
    *pos = 0;
    return nullptr;
}

Uint qrts_ranges_sz(void)
{
    // Relaxed: a statistic.
    return total_allocated.load(std::memory_order_relaxed) * sizeof(Range);
}
