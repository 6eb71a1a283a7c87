// The binary search engine: pattern compilation, the four step functions
// and the resumable driver.
#include "drux/bif/qrts_bin_search.h"

#include <cstring>

#include "drux/bits/qrts_bin_bytes.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_atom_list.h"

// ---------------------------------------------------------------------------
// Compiled patterns

// Both let the block be freed; they tell the two kinds apart.
static int bm_pattern_destructor(Binary* bin) { return 1; }
static int ac_pattern_destructor(Binary* bin) { return 1; }

static BmCompiled* bm_compiled(MagicBinary* mb) { return (BmCompiled*)qrts_magic_bin_data(mb); }
static AcAutomaton* ac_compiled(MagicBinary* mb) { return (AcAutomaton*)qrts_magic_bin_data(mb); }

static Uint pad8(Uint n) { return (n + 7) & ~(Uint)7; }

// The Boyer-Moore pattern of one string of m bytes.
static MagicBinary* compile_bm(const byte* x, Sint m)
{
    const Uint tables = m >= 2 ? (Uint)(m + 256) * sizeof(Sint) : 0;
    MagicBinary* mb = qrts_create_magic_binary(sizeof(BmCompiled) + pad8((Uint)m) + tables, bm_pattern_destructor);
    BmCompiled* bm = bm_compiled(mb);
    memcpy(bm->storage, x, (size_t)m);
    bm->pattern = bm->storage;
    bm->length = m;
    bm->bad_shift = bm->good_shift = nullptr;
    if (m < 2)
        return mb;
    Sint* good = (Sint*)(bm->storage + pad8((Uint)m));
    Sint* bad = good + m;
    bm->good_shift = good;
    bm->bad_shift = bad;

    // The bad-character shift: the distance from a byte's last position
    // before the end to the end.
    for (int c = 0; c < 256; c++)
        bad[c] = m;
    for (Sint i = 0; i < m - 1; i++)
        bad[x[i]] = m - 1 - i;

    // suff[i]: the length of the longest common suffix of x[0..i] and x.
    Sint* suff = (Sint*)qrts_alloc(QRTS_ALC_T_TMP, (Uint)m * sizeof(Sint));
    suff[m - 1] = m;
    Sint g = m - 1, f = 0;
    for (Sint i = m - 2; i >= 0; i--) {
        if (i > g && suff[i + m - 1 - f] < i - g) {
            suff[i] = suff[i + m - 1 - f];
        } else {
            if (i < g)
                g = i;
            f = i;
            while (g >= 0 && x[g] == x[g + m - 1 - f])
                g--;
            suff[i] = f - g;
        }
    }
    // The good-suffix shift.
    for (Sint j = 0; j < m; j++)
        good[j] = m;
    Sint k = 0;
    for (Sint i = m - 1; i >= -1; i--) {
        if (i == -1 || suff[i] == i + 1) {
            for (; k < m - 1 - i; k++)
                if (good[k] == m)
                    good[k] = m - 1 - i;
        }
    }
    for (Sint i = 0; i <= m - 2; i++)
        good[m - 1 - suff[i]] = m - 1 - i;
    qrts_free(QRTS_ALC_T_TMP, suff);
    return mb;
}

static AcStateNode* ac_clear(AcStateNode* node, Uint32 depth, AcStateNode* fail)
{
    node->depth = depth;
    node->final = 0;
    node->fail = fail;
    memset(node->next, 0, sizeof(node->next));
    return node;
}

// The automaton of the count strings of a proper list of binaries holding
// total bytes.
static MagicBinary* compile_ac(Term list, Uint count, Uint total)
{
    MagicBinary* mb =
        qrts_create_magic_binary(sizeof(AcAutomaton) + total * sizeof(AcStateNode), ac_pattern_destructor);
    AcAutomaton* ac = ac_compiled(mb);
    AcStateNode* root = ac_clear(&ac->root_node, 0, nullptr);
    ac->root = root;
    ac->pattern_count = (Uint32)count;
    Uint taken = 0;
    Sint32 n = 0;
    for (Term t = list; is_list(t); t = CDR(list_val(t))) {
        Uint size;
        byte* tmp;
        const byte* x = qrts_get_aligned_binary_bytes(CAR(list_val(t)), &size, &tmp);
        AcStateNode* node = root;
        for (Uint i = 0; i < size; i++) {
            if (!node->next[x[i]])
                node->next[x[i]] = ac_clear(&ac->nodes[taken++], (Uint32)i + 1, root);
            node = node->next[x[i]];
        }
        n++;
        if (node->final == 0)
            node->final = n;
        qrts_free_aligned_binary_bytes(tmp);
    }

    // Failure links, breadth first so that every link goes to a node done
    // before; a node without a string of its own that ends one through its
    // link is marked -1.
    AcStateNode** queue = (AcStateNode**)qrts_alloc(QRTS_ALC_T_TMP, (taken ? taken : 1) * sizeof(AcStateNode*));
    Uint head = 0, tail = 0;
    for (int c = 0; c < 256; c++)
        if (root->next[c])
            queue[tail++] = root->next[c];
    while (head < tail) {
        AcStateNode* parent = queue[head++];
        for (int c = 0; c < 256; c++) {
            AcStateNode* q = parent->next[c];
            if (!q)
                continue;
            queue[tail++] = q;
            AcStateNode* r = parent->fail;
            while (r != root && !r->next[c])
                r = r->fail;
            q->fail = r->next[c] ? r->next[c] : root;
            if (q->final == 0 && q->fail->final != 0)
                q->final = -1;
        }
    }
    qrts_free(QRTS_ALC_T_TMP, queue);
    root->fail = root;
    return mb;
}

// A non-empty binary's size, else 0.
static Uint search_string_size(Term t) { return qrts_is_binary(t) ? qrts_bitstring_size(t) / 8 : 0; }

int compile_search_pattern(Term pattern, Term* kind, MagicBinary** compiled)
{
    Term single = THE_NON_VALUE;
    Uint count = 0, total = 0;
    if (is_list(pattern)) {
        Term t = pattern;
        for (; is_list(t); t = CDR(list_val(t))) {
            Uint size = search_string_size(CAR(list_val(t)));
            if (!size)
                return -1;
            total += size;
            count++;
        }
        if (!is_nil(t))
            return -1;
        if (count == 1)
            single = CAR(list_val(pattern));
    } else if (search_string_size(pattern)) {
        single = pattern;
    } else {
        return -1;
    }
    if (single != THE_NON_VALUE) {
        Uint size;
        byte* tmp;
        const byte* x = qrts_get_aligned_binary_bytes(single, &size, &tmp);
        *compiled = compile_bm(x, (Sint)size);
        qrts_free_aligned_binary_bytes(tmp);
        *kind = am_bm;
    } else {
        *compiled = compile_ac(pattern, count, total);
        *kind = am_ac;
    }
    return 0;
}

MagicBinary* search_pattern_of(Term pattern_term, Term kind)
{
    QrtsMagicBinDestructor d = kind == am_bm ? bm_pattern_destructor : ac_pattern_destructor;
    return qrts_magic_ref_data_of(pattern_term, d) ? qrts_magic_ref_binary(pattern_term) : nullptr;
}

int get_search_pattern(Term pattern, Term* kind, Term* pattern_term, MagicBinary** compiled)
{
    if (is_tuple_arity(pattern, 2)) {
        Term* tp = tuple_val(pattern);
        if (tp[1] != am_bm && tp[1] != am_ac)
            return -1;
        MagicBinary* mb = search_pattern_of(tp[2], tp[1]);
        if (!mb)
            return -1;
        *kind = tp[1];
        *pattern_term = tp[2];
        *compiled = mb;
        return 0;
    }
    *pattern_term = THE_NON_VALUE;
    return compile_search_pattern(pattern, kind, compiled);
}

void free_unreferenced_pattern(MagicBinary* compiled) { qrts_ref_bin_free(qrts_magic_binary_as_binary(compiled)); }

// ---------------------------------------------------------------------------
// Loop budgets

Uint binary_loop_limit QRTS_LOW_WRITE = 0;

Uint qrts_binary_set_loop_limit(Sint limit)
{
    Uint old = binary_loop_limit;
    binary_loop_limit = limit < 0 ? 0 : (Uint)limit;
    return old;
}

Sint binary_loop_budget(process* p, Uint factor)
{
    Uint budget = factor * (Uint)(p->reds_left > 0 ? p->reds_left : 0);
    if (binary_loop_limit && binary_loop_limit < budget)
        budget = binary_loop_limit;
    return budget ? (Sint)budget : 1;
}

// ---------------------------------------------------------------------------
// Boyer-Moore steps

// Looks for the next occurrence of the pattern starting in [*pos, end - m].
// 0 with *pos at it; -2 when there is none; -3 when the loops ran out (*pos
// is where to go on). The pattern's last byte is looked for with a byte
// scan, at one loop per 8 bytes (or part); each place found costs a loop for the
// comparison, and a mismatch moves on by the Boyer-Moore shift before the
// scan goes on. Every call makes progress before it gives up.
static int bm_find(const BmCompiled* bm, const byte* s, Uint* posp, Uint end, Sint* loopsp)
{
    const Sint m = bm->length;
    const byte* x = bm->pattern;
    Sint pos = (Sint)*posp;
    Sint loops = *loopsp;
    bool progressed = false;
    int result;
    for (;;) {
        const Sint room = (Sint)end - m - pos + 1;
        if (room <= 0) {
            result = -2;
            break;
        }
        if (loops <= 0 && progressed) {
            result = -3;
            break;
        }
        progressed = true;
        Sint len = 8 * loops - 7;
        if (len > room || len < 1)
            len = len < 1 ? 1 : room;
        const byte* hit = (const byte*)memchr(s + pos + m - 1, x[m - 1], (size_t)len);
        if (!hit) {
            loops -= (len + 7) / 8;
            pos += len;
            continue;
        }
        const Sint h = (Sint)(hit - s) - m + 1;
        loops -= (h - pos) / 8 + 1;
        Sint j = m - 2;
        while (j >= 0 && x[j] == s[h + j])
            j--;
        if (j < 0) {
            pos = h;
            result = 0;
            break;
        }
        // m >= 2 here: a one-byte pattern matches wherever the scan stops.
        const Sint by_bad = bm->bad_shift[s[h + j]] - (m - 1 - j);
        pos = h + (bm->good_shift[j] > by_bad ? bm->good_shift[j] : by_bad);
    }
    *posp = (Uint)pos;
    *loopsp = loops;
    return result;
}

static const BmCompiled* state_bm(SearchState* st) { return bm_compiled(st->compiled); }

static void bm_single_init(SearchState* st)
{
    st->u.bm.position = st->scope_start;
    st->u.bm.end = st->scope_end;
}

static int bm_single_step(SearchState* st, const byte* s)
{
    const BmCompiled* bm = state_bm(st);
    int r = bm_find(bm, s, &st->u.bm.position, st->u.bm.end, &st->loops_left);
    if (r == 0) {
        st->result_pos = st->u.bm.position;
        st->result_len = (Uint)bm->length;
    }
    return r;
}

static void global_init(SearchState* st)
{
    st->u.global.position = st->scope_start;
    st->u.global.end = st->scope_end;
    st->u.global.count = st->u.global.capacity = 0;
    st->u.global.matches = nullptr;
}

static void global_cleanup(SearchState* st)
{
    if (st->u.global.matches)
        qrts_free(QRTS_ALC_T_BINARY_FIND, st->u.global.matches);
    st->u.global.matches = nullptr;
}

// Room for one more match at index count.
static FoundMatch* global_slot(SearchState* st, Uint index)
{
    if (index == st->u.global.capacity) {
        Uint capacity = index ? 2 * index : 10;
        st->u.global.matches = (FoundMatch*)qrts_realloc(QRTS_ALC_T_BINARY_FIND, st->u.global.matches,
                                                         capacity * sizeof(FoundMatch));
        st->u.global.capacity = capacity;
    }
    return &st->u.global.matches[index];
}

static int bm_global_step(SearchState* st, const byte* s)
{
    const BmCompiled* bm = state_bm(st);
    for (;;) {
        int r = bm_find(bm, s, &st->u.global.position, st->u.global.end, &st->loops_left);
        if (r == -3)
            return -3;
        if (r == -2)
            return st->u.global.count ? 0 : -2;
        FoundMatch* fm = global_slot(st, st->u.global.count++);
        fm->pos = st->u.global.position;
        fm->len = (Uint)bm->length;
        st->u.global.position += (Uint)bm->length;
        if (st->loops_left <= 0 && st->u.global.position + (Uint)bm->length <= st->u.global.end)
            return -3;
    }
}

// ---------------------------------------------------------------------------
// Aho-Corasick steps

static AcAutomaton* state_ac(SearchState* st) { return ac_compiled(st->compiled); }

static AcStateNode* ac_next(const AcStateNode* root, AcStateNode* node, byte c)
{
    while (!node->next[c] && node != root)
        node = node->fail;
    return node->next[c] ? node->next[c] : (AcStateNode*)root;
}

// The node of the longest string that ends at node (node itself, or the
// first node with a string of its own on its failure chain).
static AcStateNode* ac_output(AcStateNode* node)
{
    while (node->final < 0)
        node = node->fail;
    return node;
}

static void ac_single_init(SearchState* st)
{
    st->u.ac.node = state_ac(st)->root;
    st->u.ac.position = st->scope_start;
    st->u.ac.end = st->scope_end;
    st->u.ac.best = nullptr;
    st->u.ac.best_start = 0;
}

// The leftmost match, the longest of those that start there.
static int ac_single_step(SearchState* st, const byte* s)
{
    const AcStateNode* root = state_ac(st)->root;
    AcStateNode* node = st->u.ac.node;
    AcStateNode* best = st->u.ac.best;
    Uint best_start = st->u.ac.best_start;
    Uint pos = st->u.ac.position;
    const Uint end = st->u.ac.end;
    Sint loops = st->loops_left;
    int result = 0;
    while (pos < end) {
        if (loops <= 0) {
            result = -3;
            break;
        }
        node = ac_next(root, node, s[pos]);
        loops--;
        pos++;
        // No match still to come can start at or before the best one.
        if (best && best_start < pos - node->depth)
            break;
        if (node->final) {
            AcStateNode* r = ac_output(node);
            Uint start = pos - r->depth;
            if (!best || start < best_start || (start == best_start && r->depth > best->depth)) {
                best = r;
                best_start = start;
            }
        }
    }
    st->u.ac.node = node;
    st->u.ac.best = best;
    st->u.ac.best_start = best_start;
    st->u.ac.position = pos;
    st->loops_left = loops;
    if (result == -3)
        return -3;
    if (!best)
        return -2;
    st->result_pos = best_start;
    st->result_len = best->depth;
    return 0;
}

static void ac_global_init(SearchState* st)
{
    global_init(st);
    st->u.global.node = state_ac(st)->root;
}

// A match of len bytes at l, found when its last byte is read: it replaces
// the recorded matches that start after it or at it and are shorter, unless
// one that starts at it is as long or the one before it overlaps it.
static void ac_record(SearchState* st, Uint l, Uint len)
{
    Uint i = st->u.global.count;
    FoundMatch* m = st->u.global.matches;
    while (i > 0 && (m[i - 1].pos > l || (m[i - 1].pos == l && m[i - 1].len < len)))
        i--;
    if (i > 0 && (m[i - 1].pos == l || m[i - 1].pos + m[i - 1].len > l))
        return;
    FoundMatch* fm = global_slot(st, i);
    fm->pos = l;
    fm->len = len;
    st->u.global.count = i + 1;
}

// The leftmost-longest matches that do not overlap.
static int ac_global_step(SearchState* st, const byte* s)
{
    const AcStateNode* root = state_ac(st)->root;
    AcStateNode* node = st->u.global.node;
    Uint pos = st->u.global.position;
    const Uint end = st->u.global.end;
    int result = 0;
    while (pos < end) {
        if (st->loops_left <= 0) {
            result = -3;
            break;
        }
        node = ac_next(root, node, s[pos]);
        for (AcStateNode* r = node; r->final != 0; r = r->fail)
            if (r->final > 0)
                ac_record(st, pos + 1 - r->depth, r->depth);
        st->loops_left--;
        pos++;
    }
    st->u.global.node = node;
    st->u.global.position = pos;
    if (result == -3)
        return -3;
    return st->u.global.count ? 0 : -2;
}

// ---------------------------------------------------------------------------
// The driver

struct SearchOps {
    void (*init)(SearchState* st);
    int (*step)(SearchState* st, const byte* subject);
    void (*cleanup)(SearchState* st);
};

static const SearchOps bm_single_ops = {bm_single_init, bm_single_step, nullptr};
static const SearchOps bm_global_ops = {global_init, bm_global_step, global_cleanup};
static const SearchOps ac_single_ops = {ac_single_init, ac_single_step, nullptr};
static const SearchOps ac_global_ops = {ac_global_init, ac_global_step, global_cleanup};

// Loops per reduction.
#define SEARCH_LOOP_FACTOR 10

void search_state_init(SearchState* st, Term kind, MagicBinary* compiled, Term pattern_term, Uint flags,
                       Uint scope_start, Uint scope_end, SearchResultFn not_found, SearchResultFn found_single,
                       SearchResultFn found_global)
{
    const bool global = flags & SEARCH_GLOBAL;
    st->kind = kind;
    st->pattern_term = pattern_term;
    st->compiled = compiled;
    st->flags = flags;
    st->scope_start = scope_start;
    st->scope_end = scope_end;
    st->loop_factor = SEARCH_LOOP_FACTOR;
    st->in_magic = 0;
    st->loops_left = 0;
    st->phase = 0;
    st->own_term = THE_NON_VALUE;
    st->ops = kind == am_bm ? (global ? &bm_global_ops : &bm_single_ops) : (global ? &ac_global_ops : &ac_single_ops);
    st->not_found = not_found;
    st->found = global ? found_global : found_single;
    st->result_pos = st->result_len = 0;
    st->ops->init(st);
}

// Runs when the last reference to a saved state goes: a search abandoned
// before it finished frees its matches.
static int search_state_destructor(Binary* bin)
{
    SearchState* st = (SearchState*)qrts_magic_bin_data(qrts_binary_as_magic(bin));
    if (st->phase != 2 && st->ops->cleanup)
        st->ops->cleanup(st);
    st->phase = 2;
    return 1;
}

SearchState* search_state_of(Term saved) { return (SearchState*)qrts_magic_ref_data_of(saved, search_state_destructor); }

SearchState* search_state_to_magic(process* p, SearchState* st)
{
    if (st->pattern_term == THE_NON_VALUE)
        st->pattern_term = qrts_proc_magic_ref(p, st->compiled);
    MagicBinary* mb = qrts_create_magic_binary(sizeof(SearchState), search_state_destructor);
    SearchState* saved = (SearchState*)qrts_magic_bin_data(mb);
    *saved = *st;
    saved->in_magic = 1;
    saved->own_term = qrts_proc_magic_ref(p, mb);
    return saved;
}

int run_search(process* p, Term subject, SearchState** stp, MagicBinary* compiled, Term saved, Term* result)
{
    const bool resumed = saved != THE_NON_VALUE;
    if (resumed) {
        SearchState* st = search_state_of(saved);
        if (!st)
            return -1;
        st->compiled = compiled;
        *stp = st;
    }
    SearchState* st = *stp;
    const Sint budget = binary_loop_budget(p, st->loop_factor);
    st->loops_left = budget;

    Term r;
    if (st->phase == 1) {
        r = st->found(p, stp, subject);
        if (r == THE_NON_VALUE)
            return -3;
    } else if (st->phase == 0) {
        if (!qrts_is_binary(subject))
            return -1;
        Uint size;
        byte* tmp;
        const byte* bytes = qrts_get_aligned_binary_bytes(subject, &size, &tmp);
        int step = st->ops->step(st, bytes);
        qrts_free_aligned_binary_bytes(tmp);
        if (step == -3) {
            if (!st->in_magic) {
                *stp = search_state_to_magic(p, st);
                qrts_set_gc_state(p, 0);
            }
            return -3;
        }
        r = (step == 0 ? st->found : st->not_found)(p, stp, subject);
        if (r == THE_NON_VALUE) {
            if (!resumed)
                qrts_set_gc_state(p, 0);
            return -3;
        }
    } else {
        return -1;
    }
    st = *stp;
    if (st->ops->cleanup)
        st->ops->cleanup(st);
    st->phase = 2;
    if (resumed)
        qrts_set_gc_state(p, 1);
    if (budget > st->loops_left)
        qrts_charge_reds(p, (Uint)(budget - st->loops_left) / st->loop_factor);
    *result = r;
    return 0;
}
