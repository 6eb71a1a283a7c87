// Monitors and links: creation, destruction, trees, lists and containers.
#include "drux/sig/qrts_monitor_link.h"

#include <climits>
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_rbtree.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_offheap.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Pair layouts

// types 0 and 1 without a name, type 2 (memory type monitor, fixed size)
struct MonitorPlain {
    // The pair comes first here and in the next two layouts, so a QrtsMonitorData pointer can be
    // cast to the layout that the type and flags of its origin half tell.
    QrtsMonitorData md;
    Term heap[PID_REF_THING_SIZE];  // the reference copy
};
static_assert(sizeof(MonitorPlain) == 144, "the fixed-size allocator's monitor blocks");

// a plain monitor with a user tag (memory type monitor_tag)
struct MonitorTagged {
    QrtsMonitorData md;
    Term tag;  // an immediate, or the HeapFragment whose last word holds the copy
    Term heap[PID_REF_THING_SIZE];
};

// types 3-7, and 0 and 1 by name (memory type monitor_extended, sized by
// the copies)
struct MonitorExtended {
    QrtsMonitorData md;
    Term name;  // NIL for none; a spawn-pending monitor's boxed name: its HeapFragment
    // Node and nodes monitors copy nothing (their parties and keys are
    // immediates), so the words of the copies' off-heap list hold their
    // count and, for node monitors, the list of earlier monitors.
    union {
        OffHeap off_heap;  // of the copies
        struct {
            Sint count;
            QrtsMonitor* earlier;
        } node;
    };
    // The pair owns one count of a container stored here and drops it when it is destroyed.
    QrtsMonLinkDist* dist;
    Term tag;  // 0 for none; as in MonitorTagged
    // Words in heap, including the reserve of a spawn-pending monitor, which
    // qrts_monitor_spawn_done finds by counting back from this end.
    Uint heap_words;
    Term heap[];
};

// an alias: the origin half, then the reference copy in the place of the
// target half (memory type alias)
struct MonitorAlias {
    QrtsMonitor origin;
    // Sized like the half it replaces, so that ref and refc sit where a pair has them. Code that
    // needs the origin half, ref and refc can then treat an alias as a pair, but an alias has no
    // target half to touch.
    Term heap[sizeof(QrtsMonitor) / sizeof(Term)];
    Term ref;
    qthr_atomic32 refc;
};
static_assert(offsetof(MonitorAlias, ref) == offsetof(QrtsMonitorData, ref) &&
              offsetof(MonitorAlias, refc) == offsetof(QrtsMonitorData, refc));
static_assert(sizeof(QrtsMonitor) / sizeof(Term) >= PID_REF_THING_SIZE);

// Words reserved for the remote pid of a spawn-pending monitor.
#define SPAWN_PENDING_RESERVE 4

// Indexed by type number, so the entries of the list must stand in the order of those numbers.
static const char* const type_names[QRTS_MON_LINK_TYPES] = {
#define QRTS_MON_LINK_TYPE_X(kind, name, text) #text,
    QRTS_MON_LINK_TYPE_LIST(QRTS_MON_LINK_TYPE_X)
#undef QRTS_MON_LINK_TYPE_X
};

const char* qrts_mon_link_type_name(Uint type) { return type < QRTS_MON_LINK_TYPES ? type_names[type] : "unknown"; }

void qrts_monitor_link_init(void) {}

// The counts of a new pair, external pair or container are set without
// barriers: nothing else sees it until its creator publishes it (in a tree
// under the owner's lock, in a queued signal, or in a container under its
// mutex), which orders these stores before any other thread's reads.

// A term the pair copies: boxed and list terms (a resource pointer, which
// carries no tag, is stored as it is).
static bool is_copied(Term t) { return is_boxed(t) || is_list(t); }

// Terms that are not copied count 0 words, so the sizes of all parts can simply be added up.
static Uint copy_size(Term t) { return is_copied(t) ? size_object(t) : 0; }

// The copy moves *hpp on, so successive calls with one cursor lay their terms out one after the
// other.
static Term copy_in(Term t, Term** hpp, OffHeap* oh) { return is_copied(t) ? copy_struct(t, size_object(t), hpp, oh) : t; }

// A boxed tag goes into a fragment of its size plus one word, the term in
// the last word; an immediate is stored as it is.
static Term make_tag(Term tag)
{
    if (is_immed(tag))
        return tag;
    Uint sz = size_object(tag);
    HeapFragment* hf = new_message_buffer(sz + 1);
    Term* hp = hf->mem;
    // For a tag of 3 words the fragment has 4: the copy fills mem[0] to mem[2] and the term
    // pointing to it goes into mem[3]. The cursor is a separate variable because the copy advances
    // it.
    hf->mem[sz] = copy_struct(tag, sz, &hp, &hf->off_heap);
    return (Term)(UWord)hf;
}

static Term tag_term(Term slot)
{
    // The slot holds 0, an immediate or a fragment pointer, and is_immed tells the last two apart.
    if (slot == 0 || is_immed(slot))
        return slot;
    HeapFragment* hf = (HeapFragment*)(UWord)slot;
    // Relies on alloc_size being exactly the tag's size plus one, as make_tag sets it.
    return hf->mem[hf->alloc_size - 1];
}

static void free_tag(Term slot)
{
    if (slot != 0 && !is_immed(slot))
        free_message_buffer((HeapFragment*)(UWord)slot);
}

// Node and nodes monitors count their owner's requests.
static bool is_counted(Uint type) { return type == QRTS_MON_TYPE_NODE || type == QRTS_MON_TYPE_NODES; }

// Sets up a half that is in no tree or list yet. The offset is what leads from a half back to its
// pair, so it must be the half's true distance from the start of the block.
static void init_half(QrtsMonLnNode* n, Uint16 offset, Uint32 flags, Term other, Uint16 key_offset)
{
    n->parent = 0;
    n->right = n->left = nullptr;
    n->signal_prev_msgs = 0;
    n->other = other;
    n->offset = offset;
    n->key_offset = key_offset;
    n->flags = flags;
}

static Uint16 key_off(const void* half, const void* key_word)
{
    // The key is found by distance from the half, so one word shared by both halves gets two
    // offsets. With halves of 48 bytes, the pair's ref is 96 from the origin half but 48 from the
    // target half.
    return (Uint16)((const char*)key_word - (const char*)half);
}

// Fills the pair's halves; the key is the reference, or the other party for
// node, nodes and suspend monitors.
static void init_pair(QrtsMonitorData* md, Uint type, Term ref, Term origin, Term target, Uint32 flags)
{
    md->ref = ref;
    bool keyed_by_other = type == QRTS_MON_TYPE_NODE || type == QRTS_MON_TYPE_NODES || type == QRTS_MON_TYPE_SUSPEND;
    Uint32 f = (Uint32)type | flags;
    // Each half names the opposite party: the origin half holds the target and the target half
    // holds the origin.
    init_half(&md->origin.node, 0, f, target,
              keyed_by_other ? key_off(&md->origin, &md->origin.node.other) : key_off(&md->origin, &md->ref));
    init_half(&md->target.node, (Uint16)offsetof(QrtsMonitorData, target), f | QRTS_MLF_TARGET, origin,
              keyed_by_other ? key_off(&md->target, &md->target.node.other) : key_off(&md->target, &md->ref));
    // One count for each half; a half's holder gives its count up through qrts_monitor_release.
    qthr_atomic32_init(&md->refc, 2);
}

// Picks the smallest layout that holds the monitor. Suspend and alias monitors and unnamed local
// ones are finished inside the switch; the types that break out of it share the extended layout
// below. The choice made here must agree with qrts_monitor_destroy__, which derives the memory
// type from type and flags again.
QrtsMonitorData* qrts_monitor_create(Uint type, Term ref, Term origin, Term target, Term name, Term tag)
{
    switch (type) {
    case QRTS_MON_TYPE_PROCESS:
    case QRTS_MON_TYPE_PORT:
        // The plain and tagged layouts have no room for a name, so a named monitor takes the
        // extended one.
        if (name != NIL)
            break;
        [[fallthrough]];
    case QRTS_MON_TYPE_TIME_OFFSET: {
        Term* hp;
        QrtsMonitorData* md;
        // No tag is written as 0, not NIL, so NIL itself can serve as a tag.
        if (tag == 0) {
            MonitorPlain* mp = (MonitorPlain*)qrts_alloc(QRTS_ALC_T_MONITOR, sizeof(MonitorPlain));
            md = &mp->md;
            hp = mp->heap;
        } else {
            MonitorTagged* mt = (MonitorTagged*)qrts_alloc(QRTS_ALC_T_MONITOR_TAG, sizeof(MonitorTagged));
            mt->tag = make_tag(tag);
            md = &mt->md;
            hp = mt->heap;
        }
        // These layouts have room for the reference alone and keep no off-heap list, so both
        // parties must be terms that are stored as they are.
        QRTS_ASSERT(copy_size(ref) <= PID_REF_THING_SIZE && !is_copied(origin) && !is_copied(target));
        Term r = copy_in(ref, &hp, nullptr);
        init_pair(md, type, r, origin, target, tag ? QRTS_MLF_TAG : 0);
        return md;
    }
    case QRTS_MON_TYPE_DIST_PROCESS:
    case QRTS_MON_TYPE_DIST_PORT:
    case QRTS_MON_TYPE_RESOURCE:
    case QRTS_MON_TYPE_NODE:
    case QRTS_MON_TYPE_NODES:
        break;
    case QRTS_MON_TYPE_SUSPEND: {
        QrtsMonitorSuspend* ms =
            (QrtsMonitorSuspend*)qrts_alloc(QRTS_ALC_T_MONITOR_SUSPEND, sizeof(QrtsMonitorSuspend));
        // There is no reference: each half is keyed by the other party.
        init_pair(&ms->md, type, NIL, origin, target, 0);
        ms->next = nullptr;
        qthr_atomic_init(&ms->suspend_count, 0);
        return &ms->md;
    }
    case QRTS_MON_TYPE_ALIAS: {
        MonitorAlias* ma = (MonitorAlias*)qrts_alloc(QRTS_ALC_T_ALIAS, sizeof(MonitorAlias));
        Term* hp = ma->heap;
        QRTS_ASSERT(copy_size(ref) <= PID_REF_THING_SIZE);
        // The reference is copied into the block before the half is set up, and the half's key
        // offset leads to this word.
        ma->ref = copy_in(ref, &hp, nullptr);
        init_half(&ma->origin.node, 0, (Uint32)type, target, key_off(&ma->origin, &ma->ref));
        // An alias has a single half, hence one count instead of two.
        qthr_atomic32_init(&ma->refc, 1);
        return (QrtsMonitorData*)ma;
    }
    default:
        QRTS_INTERNAL_ERROR("Invalid monitor type");
    }

    // Extended.
    bool pending = target == am_pending;
    // For an 8-word case take a reference of 4 words, an immediate origin and a pending target: 4
    // + 0 + 0 + 4. The reference fills heap[0] to heap[3], and heap[4] to heap[7] wait for the
    // pid. The sum must cover each copy made below, because the block cannot grow later.
    Uint words = copy_size(ref) + copy_size(origin) + copy_size(target) + (pending ? SPAWN_PENDING_RESERVE : 0);
    // A pending monitor's name is left out, as a boxed one gets its own fragment below and an
    // immediate takes no words.
    if (!pending)
        words += copy_size(name);
    MonitorExtended* me =
        (MonitorExtended*)qrts_alloc(QRTS_ALC_T_MONITOR_EXTENDED, sizeof(MonitorExtended) + words * sizeof(Term));
    if (is_counted(type)) {
        // The count shares its words with the off-heap list, so a counted monitor must have
        // nothing that is copied.
        QRTS_ASSERT(words == 0 && name == NIL && tag == 0);
        me->node.count = 0;
        me->node.earlier = nullptr;
    } else {
        // The list must be empty before the first copy, since the copies below are given it to
        // record their off-heap parts.
        me->off_heap.first = nullptr;
        me->off_heap.overhead = 0;
    }
    me->dist = nullptr;
    me->heap_words = words;
    me->tag = tag == 0 ? 0 : make_tag(tag);
    // One cursor runs through reference, origin, target and name. The reserve is not touched, so
    // it ends up as the last words of the heap.
    Term* hp = me->heap;
    Term r = copy_in(ref, &hp, &me->off_heap);
    Term o = copy_in(origin, &hp, &me->off_heap);
    Term t = copy_in(target, &hp, &me->off_heap);
    // init_pair puts these flags on both halves, so either half can answer for the pair's layout,
    // tag and name.
    Uint32 flags = QRTS_MLF_EXTENDED | (tag ? QRTS_MLF_TAG : 0) | (name != NIL ? QRTS_MLF_BY_NAME : 0) |
                   (pending ? QRTS_MLF_SPAWN_PENDING : 0);
    if (pending && is_copied(name))
        me->name = make_tag(name);  // kept in a fragment of its own until the pid is known
    else
        me->name = copy_in(name, &hp, &me->off_heap);
    init_pair(&me->md, type, r, o, t, flags);
    return &me->md;
}

// Looks at the origin half, which is at the start of every layout, aliases included.
static bool is_extended(const QrtsMonitorData* md) { return md->origin.node.flags & QRTS_MLF_EXTENDED; }

OffHeap* qrts_monitor_off_heap(QrtsMonitor* mon)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    Uint type = qrts_ml_type(&mon->node);
    // Node monitors keep a count in the words of the list.
    if (!is_extended(md) || type == QRTS_MON_TYPE_NODE || type == QRTS_MON_TYPE_NODES)
        return nullptr;
    // The caller gets the pair's own list, not a copy, so it lasts no longer than the pair.
    return &((MonitorExtended*)md)->off_heap;
}

Sint* qrts_monitor_count_slot(QrtsMonitor* mon)
{
    QRTS_ASSERT(is_counted(qrts_ml_type(&mon->node)));
    return &((MonitorExtended*)qrts_monitor_to_data(mon))->node.count;
}

QrtsMonitor** qrts_monitor_earlier_slot(QrtsMonitor* mon)
{
    QRTS_ASSERT(qrts_ml_type(&mon->node) == QRTS_MON_TYPE_NODE);
    return &((MonitorExtended*)qrts_monitor_to_data(mon))->node.earlier;
}

Term qrts_monitor_tag(QrtsMonitor* mon)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    // The flag must be tested first, because a plain monitor has no tag word to read.
    if (!(mon->node.flags & QRTS_MLF_TAG))
        return 0;
    return tag_term(is_extended(md) ? ((MonitorExtended*)md)->tag : ((MonitorTagged*)md)->tag);
}

Term qrts_monitor_name(QrtsMonitor* mon)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    if (!is_extended(md))
        return NIL;
    MonitorExtended* me = (MonitorExtended*)md;
    // Only a boxed name of a pending monitor sits in a fragment; in other cases the name word is
    // the term itself, or NIL for none.
    if ((mon->node.flags & QRTS_MLF_SPAWN_PENDING) && me->name != NIL && !is_immed(me->name))
        return tag_term(me->name);
    return me->name;
}

// Turns a spawn-pending monitor into an ordinary one once the pid is known. It works once per
// monitor, because it uses up the reserve and clears the flag it asserts.
void qrts_monitor_spawn_done(QrtsMonitor* omon, Term pid)
{
    MonitorExtended* me = (MonitorExtended*)qrts_monitor_to_data(omon);
    QRTS_ASSERT((omon->node.flags & QRTS_MLF_SPAWN_PENDING) && size_object(pid) <= SPAWN_PENDING_RESERVE);
    // With 8 heap words and a reserve of 4 the pid goes to heap[4], behind the reference copied at
    // creation.
    Term* hp = me->heap + me->heap_words - SPAWN_PENDING_RESERVE;
    const Term copy = copy_struct(pid, size_object(pid), &hp, &me->off_heap);
    if (me->name != NIL && !is_immed(me->name))
        free_tag(me->name);
    // With the name reset and the pending flag cleared below, destruction does not free the
    // fragment a second time.
    me->name = NIL;
    const Uint32 spawn_flags = QRTS_MLF_SPAWN_PENDING | QRTS_MLF_SPAWN_MONITOR | QRTS_MLF_SPAWN_LINK |
                               QRTS_MLF_SPAWN_ABANDONED | QRTS_MLF_SPAWN_NO_SMSG | QRTS_MLF_SPAWN_NO_EMSG |
                               QRTS_MLF_SPAWN_LINK_PRIORITY | QRTS_MLF_BY_NAME;  // the name held the reply tag
    omon->node.flags &= ~spawn_flags;
    me->md.target.node.flags &= ~spawn_flags;
    // A pending monitor is keyed by its reference, so changing the other party does not upset its
    // place in a tree.
    omon->node.other = copy;
}

QrtsMonLinkDist** qrts_monitor_dist_slot(QrtsMonitor* mon)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    // Null tells the caller that this layout has no place for a container.
    return is_extended(md) ? &((MonitorExtended*)md)->dist : nullptr;
}

// Finds the layout as qrts_monitor_create chose it: alias and suspend by type, the rest by flags.
// Each block must go back under the memory type it was allocated with, and what it refers to is
// let go before the block is freed.
void qrts_monitor_destroy__(QrtsMonitorData* mdp)
{
    Uint type = qrts_ml_type(&mdp->origin.node);
    if (type == QRTS_MON_TYPE_ALIAS) {
        qrts_free(QRTS_ALC_T_ALIAS, mdp);
    } else if (type == QRTS_MON_TYPE_SUSPEND) {
        qrts_free(QRTS_ALC_T_MONITOR_SUSPEND, mdp);
    } else if (is_extended(mdp)) {
        MonitorExtended* me = (MonitorExtended*)mdp;
        // A counted monitor holds its count in these words, which must not be read as a list.
        if (!is_counted(type))
            qrts_cleanup_offheap(&me->off_heap);
        if (me->dist)
            qrts_mon_link_dist_dec_refc(me->dist);
        // The flag is still set when the monitor goes before its spawn was completed; the name
        // then still owns its fragment.
        if ((mdp->origin.node.flags & QRTS_MLF_SPAWN_PENDING) && me->name != NIL && !is_immed(me->name))
            free_tag(me->name);
        free_tag(me->tag);
        qrts_free(QRTS_ALC_T_MONITOR_EXTENDED, me);
    } else if (mdp->origin.node.flags & QRTS_MLF_TAG) {
        MonitorTagged* mt = (MonitorTagged*)mdp;
        free_tag(mt->tag);
        qrts_free(QRTS_ALC_T_MONITOR_TAG, mt);
    } else {
        qrts_free(QRTS_ALC_T_MONITOR, mdp);
    }
}

// Gives up one half's count; the caller must not use the half afterwards. For a pair the count
// goes from 2 to 1 with the first release and to 0 with the second, and whichever half comes last
// frees the block with both halves in it.
void qrts_monitor_release(QrtsMonitor* mon)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    // Release: this holder is done with the pair; the last one frees it.
    if (qthr_atomic32_dec_read_relb(&md->refc) == 0) {
        // Acquire: every other holder's use ended before the pair goes.
        (void)qthr_atomic32_read_acqb(&md->refc);
        qrts_monitor_destroy__(md);
    }
}

// A local link is one block with one half and no count, so releasing it frees it at once. Its key
// is the other party.
QrtsLink* qrts_link_internal_create(Uint type, Term other)
{
    QrtsLink* lnk = (QrtsLink*)qrts_alloc(QRTS_ALC_T_LINK, sizeof(QrtsLink));
    init_half(&lnk->node, 0, (Uint32)type, other, key_off(lnk, &lnk->node.other));
    lnk->unlinking = 0;
    return lnk;
}

// Creates both halves in one block: proc, keyed by the remote pid, and dist, keyed by the local
// pid. Each carries one of the two counts, so they can leave their trees at different times.
QrtsELink* qrts_link_external_create(Uint type, Term local_pid, Term remote_pid)
{
    QrtsELink* el = (QrtsELink*)qrts_alloc(QRTS_ALC_T_LINK_EXTENDED, sizeof(QrtsELink));
    el->off_heap.first = nullptr;
    el->off_heap.overhead = 0;
    // The heap has a fixed size, so a larger remote pid would be written past the end of the
    // block.
    QRTS_ASSERT(copy_size(remote_pid) <= EXTERNAL_PID_SIZE);
    Term* hp = el->heap;
    // The half's key is this copy, so it does not depend on the caller's term staying alive.
    Term remote = copy_in(remote_pid, &hp, &el->off_heap);
    Uint32 flags = (Uint32)type | QRTS_MLF_EXTENDED;
    init_half(&el->proc.node, 0, flags, remote, key_off(&el->proc, &el->proc.node.other));
    init_half(&el->dist.node, (Uint16)offsetof(QrtsELink, dist), flags, local_pid,
              key_off(&el->dist, &el->dist.node.other));
    el->proc.unlinking = el->dist.unlinking = 0;
    qthr_atomic32_init(&el->refc, 2);
    el->dist_container = nullptr;
    el->unlinking = 0;
    return el;
}

void qrts_link_destroy_elink__(QrtsELink* el)
{
    // The off-heap list belongs to the pid copy inside the block, so it must be cleaned up before
    // the block is freed.
    qrts_cleanup_offheap(&el->off_heap);
    if (el->dist_container)
        qrts_mon_link_dist_dec_refc(el->dist_container);
    qrts_free(QRTS_ALC_T_LINK_EXTENDED, el);
}

void qrts_link_release(QrtsLink* lnk)
{
    // The flag tells a single local half, which has no count, from half of an external pair.
    if (!(lnk->node.flags & QRTS_MLF_EXTENDED)) {
        qrts_free(QRTS_ALC_T_LINK, lnk);
        return;
    }
    QrtsELink* el = qrts_link_to_elink(lnk);
    // Release and acquire: as for monitor pairs.
    if (qthr_atomic32_dec_read_relb(&el->refc) == 0) {
        (void)qthr_atomic32_read_acqb(&el->refc);
        qrts_link_destroy_elink__(el);
    }
}

// A container for node whose connection is already gone.
static QrtsMonLinkDist* dead_dist(Term node)
{
    QrtsMonLinkDist* dist = qrts_mon_link_dist_create(node);
    // No barrier: not shared yet.
    qthr_atomic32_set(&dist->alive, 0);
    // The count the container was created with passes to the pair that stores it, which drops it
    // on destruction.
    return dist;
}

void qrts_monitor_set_dead_dist(QrtsMonitor* mon, Term node)
{
    QrtsMonLinkDist** slot = qrts_monitor_dist_slot(mon);
    // The monitor must have the extended layout and an empty slot; overwriting a container would
    // lose its count.
    QRTS_ASSERT(slot && !*slot);
    *slot = dead_dist(node);
}

void qrts_link_set_dead_dist(QrtsLink* lnk, Term node)
{
    QrtsELink* el = qrts_link_to_elink(lnk);
    QRTS_ASSERT(!el->dist_container);
    el->dist_container = dead_dist(node);
}

// Gives this half's share of the block. A plain monitor of 144 bytes counts 72 for each half while
// both are held, and the full 144 for the one left after the other is released.
Uint qrts_monitor_size(QrtsMonitor* mon)
{
    QrtsMonitorData* md = qrts_monitor_to_data(mon);
    Uint type = qrts_ml_type(&mon->node);
    Uint bytes;
    if (type == QRTS_MON_TYPE_ALIAS)
        bytes = sizeof(MonitorAlias);
    else if (type == QRTS_MON_TYPE_SUSPEND)
        bytes = sizeof(QrtsMonitorSuspend);
    else if (is_extended(md)) {
        Uint words = copy_size(md->ref);
        if (type == QRTS_MON_TYPE_DIST_PROCESS || type == QRTS_MON_TYPE_DIST_PORT)
            words += copy_size(md->origin.node.other) + copy_size(md->target.node.other);
        bytes = sizeof(MonitorExtended) + words * sizeof(Term);
    } else
        bytes = sizeof(MonitorPlain);
    // No barrier: a size for information.
    Uint32 refc = (Uint32)qthr_atomic32_read(&md->refc);
    // A count of 0 is taken as 1, which keeps the division valid.
    return bytes / (refc ? refc : 1);
}

Uint qrts_link_size(QrtsLink* lnk)
{
    if (!(lnk->node.flags & QRTS_MLF_EXTENDED))
        return sizeof(QrtsLink);
    QrtsELink* el = qrts_link_to_elink(lnk);
    // No barrier: as above.
    Uint32 refc = (Uint32)qthr_atomic32_read(&el->refc);
    // Counts the words the remote pid really uses, not the whole fixed heap of the block.
    Uint bytes = offsetof(QrtsELink, heap) + copy_size(el->proc.node.other) * sizeof(Term);
    return bytes / (refc ? refc : 1);
}

QrtsNifMonitorHooks qrts_nif_monitor_hooks QRTS_LOW_WRITE;

// Returns a container that is alive, with empty lists and one count, which belongs to the caller.
// Failing to set up the mutex is fatal, so there is no null result to handle on that account.
QrtsMonLinkDist* qrts_mon_link_dist_create(Term node)
{
    QrtsMonLinkDist* dist = (QrtsMonLinkDist*)qrts_alloc(QRTS_ALC_T_MONITOR_LINK_DIST, sizeof(QrtsMonLinkDist));
    dist->nodename = node;
    dist->connection_id = ~(Uint32)0;
    qthr_atomic_init(&dist->refc, 1);
    int res = qthr_mutex_init(&dist->mtx);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    qthr_atomic32_init(&dist->alive, 1);
    dist->links = dist->monitors = dist->orig_name_monitors = dist->dist_pend_spawn_exit = nullptr;
    return dist;
}

static void mon_link_dist_destroy(void* arg)
{
    QrtsMonLinkDist* dist = (QrtsMonLinkDist*)arg;
    int res = qthr_mutex_destroy(&dist->mtx);
    if (res != 0)
        qrts_thr_fatal_error(res, "destroy mutex");
    qrts_free(QRTS_ALC_T_MONITOR_LINK_DIST, dist);
}

void qrts_schedule_mon_link_dist_destruction__(QrtsMonLinkDist* dist)
{
    // The container is not freed here but by a later cleanup operation. The operation's record is
    // part of the container itself, so the container must be left alone until it has run.
    qrts_schedule_thr_prgr_later_cleanup_op(mon_link_dist_destroy, dist, &dist->cleanup_lop, sizeof(*dist));
}

// ---------------------------------------------------------------------------
// Key order

static Sint cmp_bytes(const void* a, const void* b, Uint n)
{
    int c = memcmp(a, b, n);
    // Reduces the result to -1, 0 or 1, as memcmp promises just its sign.
    return c < 0 ? -1 : c > 0;
}

// Gives the order the trees are kept in: immediates first, then internal references, then external
// terms. It need not match the order of terms elsewhere, but it must stay the same while a tree
// exists, or lookups would take the wrong branch. Callers may rely on the sign of the result
// alone.
Sint qrts_ml_compare_keys(Term a, Term b)
{
    if (is_immed(a) && is_immed(b)) {
        if (a == b)
            return 0;
        // The low four bits decide before the whole word does: 0x1b sorts after 0x23, because 0xb
        // is greater than 0x3, while 0x13 sorts before 0x23.
        Sint ta = (Sint)(a & 0xf), tb = (Sint)(b & 0xf);
        if (ta != tb)
            return ta - tb;
        return a < b ? -1 : 1;
    }
    if (is_immed(a))
        return -1;
    if (is_immed(b))
        return 1;
    bool ra = is_internal_ref(a), rb = is_internal_ref(b);
    // Comparing bytes need not follow the numeric order of the numbers, but it is consistent,
    // which is all a tree needs.
    if (ra && rb)
        return cmp_bytes(internal_ref_numbers(a).num, internal_ref_numbers(b).num, QRTS_REF_NUMBERS * sizeof(Uint32));
    if (ra)
        return -1;
    if (rb)
        return 1;

    // From here on both terms are treated as external, so a key of another boxed kind must not get
    // this far.
    Term ha = boxed_header(a), hb = boxed_header(b);
    Sint sa = (Sint)header_kind(ha), sb = (Sint)header_kind(hb);
    if (sa != sb)
        return sa - sb;
    NodeEntry* na = external_node(a);
    NodeEntry* nb = external_node(b);
    if (na == nb) {
        // Compares the data words both terms have; if these agree, the shorter one comes first.
        // Arities 3 and 5 compare 1 word and then give 3 - 5 = -2.
        Uint words = header_arity(ha) - 2;
        if (header_arity(hb) - 2 < words)
            words = header_arity(hb) - 2;
        Sint c = cmp_bytes(external_thing_ptr(a)->data, external_thing_ptr(b)->data, words * sizeof(Uint));
        return c ? c : (Sint)header_arity(ha) - (Sint)header_arity(hb);
    }
    Sint c = qrts_cmp_atoms(na->sysname, nb->sysname);
    if (c)
        return c;
    // Reached when the node names are equal, so entries of one name are ordered by creation.
    return na->creation < nb->creation ? -1 : na->creation > nb->creation;
}

// ---------------------------------------------------------------------------
// Red-black trees whose nodes are the halves: the shared intrusive tree
// keeps them balanced; the halves' first three words are its links.

static_assert(offsetof(QrtsMonLnNode, parent) == offsetof(QrtsRbLinks, parent) &&
                  offsetof(QrtsMonLnNode, right) == offsetof(QrtsRbLinks, right) &&
                  offsetof(QrtsMonLnNode, left) == offsetof(QrtsRbLinks, left),
              "a half's tree words are the links of the red-black tree");

// These casts hold because the links are the first words of a half, at the offsets asserted above.
static QrtsRbLinks* rb_links(QrtsMonLnNode* n) { return (QrtsRbLinks*)n; }
static QrtsRbLinks** rb_root(QrtsMonLnNode** root) { return (QrtsRbLinks**)root; }
static QrtsMonLnNode* ml_node(QrtsRbLinks* l) { return (QrtsMonLnNode*)l; }

// Inserts n; with allow_dup false returns the entry with n's key if there
// is one (n not inserted), else null.
static QrtsMonLnNode* rb_insert(QrtsMonLnNode** root, QrtsMonLnNode* n, bool allow_dup)
{
    Term key = qrts_ml_key(n);
    // After the descent p is the parent for the new node and right_side its side; in an empty tree
    // p stays null.
    QrtsMonLnNode* p = nullptr;
    bool right_side = false;
    for (QrtsMonLnNode* at = *root; at; at = right_side ? at->right : at->left) {
        p = at;
        Sint c = qrts_ml_compare_keys(key, qrts_ml_key(at));
        if (c == 0 && !allow_dup)
            return at;
        right_side = c >= 0;  // equal keys go to the greater side
    }
    qrts_rb_insert(rb_root(root), rb_links(p), right_side, rb_links(n));
    n->flags |= QRTS_MLF_IN_TREE;
    return nullptr;
}

static void rb_delete(QrtsMonLnNode** root, QrtsMonLnNode* n)
{
    qrts_rb_delete(rb_root(root), rb_links(n));
    // Only the tree lets go of the half; its count in the pair is unchanged, and releasing it is
    // up to the caller.
    n->flags &= ~QRTS_MLF_IN_TREE;
}

// Puts new_n in the place of old_n without comparing keys, so its key must fit that place, as an
// equal key does.
static void rb_replace(QrtsMonLnNode** root, QrtsMonLnNode* old_n, QrtsMonLnNode* new_n)
{
    qrts_rb_replace(rb_root(root), rb_links(old_n), rb_links(new_n));
    new_n->flags |= QRTS_MLF_IN_TREE;
    old_n->flags &= ~QRTS_MLF_IN_TREE;
}

// If several entries share the key, this returns the one met first on the way down, which need not
// be the one inserted first.
static QrtsMonLnNode* rb_lookup(QrtsMonLnNode* n, Term key)
{
    while (n) {
        Sint c = qrts_ml_compare_keys(key, qrts_ml_key(n));
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Walks. Trees are visited in post-order (children first), so a callback
// may free the half it gets; the next node is found before the call.

// A walk's callback: the monitor or the link form, and its argument.
struct NodeFunc {
    // Exactly one of mon and lnk is set; call takes the link form when mon is null.
    QrtsMonitorFunc mon;
    QrtsLinkFunc lnk;
    void* arg;
};

static int call(const NodeFunc& fn, QrtsMonLnNode* n, Sint reds)
{
    // The callback returns what its work cost, which walk takes off the budget.
    return fn.mon ? fn.mon((QrtsMonitor*)n, fn.arg, reds) : fn.lnk((QrtsLink*)n, fn.arg, reds);
}

struct QrtsMonLnYieldState {
    // For a deleting walk this state is the sole way to the remaining entries, as the owner's root
    // is already cleared.
    QrtsMonLnNode* root;  // the tree (or list head) being walked
    QrtsMonLnNode* next;  // the next entry to visit
    int started;
};

// The budget of a walk that never yields.
#define REDS_UNLIMITED ((Sint)(~(Uint)0 >> 1))

static QrtsMonLnNode* postorder_first(QrtsMonLnNode* n) { return ml_node(qrts_rb_postorder_first(rb_links(n))); }

static QrtsMonLnNode* postorder_next(QrtsMonLnNode* n) { return ml_node(qrts_rb_postorder_next(rb_links(n))); }

// The list is circular, so coming back to the head means the end. The head is compared by address
// and not read, so it may have been freed by then.
static QrtsMonLnNode* list_next(QrtsMonLnNode* head, QrtsMonLnNode* n) { return n->next == head ? nullptr : n->next; }

// Visits from n on: the tree form or the list form, deleting (clearing
// QRTS_MLF_IN_TREE first) or not, at most until reds is spent. Returns the
// entry to continue with (null when done) and updates *reds.
static QrtsMonLnNode* walk(QrtsMonLnNode* head, QrtsMonLnNode* n, bool list, bool deleting, const NodeFunc& fn,
                           Sint* reds)
{
    while (n) {
        // Found before the callback runs, because afterwards n may no longer exist.
        QrtsMonLnNode* next = list ? list_next(head, n) : postorder_next(n);
        if (deleting)
            n->flags &= ~QRTS_MLF_IN_TREE;
        *reds -= call(fn, n, *reds);
        n = next;
        // The budget is tested after an entry, so each call makes progress even with a budget of
        // 0. With 5 to spend and entries costing 2, it falls to 3, 1 and -1, and the walk stops
        // after the third entry.
        if (*reds <= 0)
            break;
    }
    return n;
}

static void tree_foreach(QrtsMonLnNode* root, const NodeFunc& fn)
{
    Sint reds = REDS_UNLIMITED;
    // If callbacks use up even this budget, walk returns early and the loop goes on with a fresh
    // one.
    for (QrtsMonLnNode* n = postorder_first(root); n; reds = REDS_UNLIMITED)
        n = walk(root, n, false, false, fn, &reds);
}

static void tree_foreach_delete(QrtsMonLnNode** root, const NodeFunc& fn)
{
    // The owner's root is cleared before the first callback, so callbacks find an empty tree and
    // not one that is being taken apart.
    QrtsMonLnNode* r = *root;
    *root = nullptr;
    Sint reds = REDS_UNLIMITED;
    for (QrtsMonLnNode* n = postorder_first(r); n; reds = REDS_UNLIMITED)
        n = walk(r, n, false, true, fn, &reds);
}

static void list_foreach(QrtsMonLnNode* head, bool deleting, const NodeFunc& fn)
{
    Sint reds = REDS_UNLIMITED;
    // An empty list has a null head, and the loop does not run.
    for (QrtsMonLnNode* n = head; n; reds = REDS_UNLIMITED)
        n = walk(head, n, true, deleting, fn, &reds);
}

// The yielding walks: continue from *vyspp (or start at the root or head),
// stop when the budget is spent with entries left (0), else free the state
// and return what remains of the budget (at least 1).
static int walk_yielding(QrtsMonLnNode** rootp, bool list, bool deleting, const NodeFunc& fn, void** vyspp,
                         Sint reds)
{
    QrtsMonLnYieldState* ys = (QrtsMonLnYieldState*)*vyspp;
    QrtsMonLnNode* root;
    QrtsMonLnNode* n;
    // The saved position is an entry's address. In a walk that does not delete, that entry must
    // still be in place at the next call.
    if (ys && ys->started) {
        root = ys->root;
        n = ys->next;
    } else {
        root = *rootp;
        // Entries added between calls go into a new tree or list and are not visited by this walk.
        if (deleting)
            *rootp = nullptr;  // detached while the walk lasts
        n = list ? root : postorder_first(root);
    }
    n = walk(root, n, list, deleting, fn, &reds);
    if (n) {
        // The state is allocated at the first stop and used again at later ones, so a walk that
        // ends within its budget allocates nothing.
        if (!ys)
            ys = (QrtsMonLnYieldState*)qrts_alloc(QRTS_ALC_T_MONITOR_LINK_YIELD_STATE, sizeof(QrtsMonLnYieldState));
        ys->root = root;
        ys->next = n;
        ys->started = 1;
        *vyspp = ys;
        // 0 means call again with the same *vyspp; a deleting walk that is not continued would
        // lose its remaining entries.
        return 0;
    }
    if (ys)
        qrts_free(QRTS_ALC_T_MONITOR_LINK_YIELD_STATE, ys);
    *vyspp = nullptr;
    // A walk that finishes with a budget of -3 returns 1, as 0 would read as not finished. Large
    // budgets are cut to INT_MAX to fit the result.
    return reds > 0 ? (int)(reds < INT_MAX ? reds : INT_MAX) : 1;
}

// Runs a yielding walk to its end from a copy of the given state.
static void destroying_foreach(QrtsMonLnNode* root, bool list, const NodeFunc& fn, void* vysp)
{
    void* ys = nullptr;
    if (vysp) {
        // walk_yielding changes and finally frees its state, so it gets a copy and the interrupted
        // walk can still go on from the original.
        ys = qrts_alloc(QRTS_ALC_T_MONITOR_LINK_YIELD_STATE, sizeof(QrtsMonLnYieldState));
        memcpy(ys, vysp, sizeof(QrtsMonLnYieldState));
    }
    QrtsMonLnNode* r = root;
    do {
        // Not deleting, so the entries stay linked. Starting from a saved state, this visits just
        // those the interrupted walk has not reached.
        walk_yielding(&r, list, false, fn, &ys, INT_MAX);
    } while (ys);
}

// ---------------------------------------------------------------------------
// The monitor and link forms

#define ML_NODE(x) ((QrtsMonLnNode*)(x))
#define ML_NODEP(x) ((QrtsMonLnNode**)(x))
// Both macros pick up a variable named arg where they are used, so the functions below must keep
// that parameter name.
#define ML_MFN(f) (NodeFunc{f, nullptr, arg})
#define ML_LFN(f) (NodeFunc{nullptr, f, arg})

QrtsMonitor* qrts_monitor_tree_lookup(QrtsMonitor* root, Term key) { return (QrtsMonitor*)rb_lookup(ML_NODE(root), key); }

QrtsMonitor* qrts_monitor_tree_lookup_create(QrtsMonitor** root, int* created, Uint type, Term origin, Term target)
{
    // Looks up by the target, which works for types keyed by the other party; a monitor keyed by
    // its reference would get the key NIL here and not be found by target.
    QrtsMonitor* mon = qrts_monitor_tree_lookup(*root, target);
    *created = 0;
    if (mon)
        return mon;
    QrtsMonitorData* md = qrts_monitor_create(type, NIL, origin, target, NIL, 0);
    // The origin half goes into the tree. The target half and its count are left for the caller,
    // who reaches it through the pair.
    mon = &md->origin;
    qrts_monitor_tree_insert(root, mon);
    *created = 1;
    return mon;
}

QrtsMonitor* qrts_monotor_tree_lookup_insert(QrtsMonitor** root, QrtsMonitor* mon)
{
    // Null means mon is now in the tree; otherwise the result is the entry already there, and mon
    // still belongs to the caller.
    return (QrtsMonitor*)rb_insert(ML_NODEP(root), ML_NODE(mon), false);
}

// Accepts equal keys, so a caller that needs unique ones must look up first or use the inserting
// lookup above.
void qrts_monitor_tree_insert(QrtsMonitor** root, QrtsMonitor* mon) { rb_insert(ML_NODEP(root), ML_NODE(mon), true); }

void qrts_monitor_tree_replace(QrtsMonitor** root, QrtsMonitor* old_mon, QrtsMonitor* new_mon)
{
    rb_replace(ML_NODEP(root), ML_NODE(old_mon), ML_NODE(new_mon));
}

void qrts_monitor_tree_delete(QrtsMonitor** root, QrtsMonitor* mon) { rb_delete(ML_NODEP(root), ML_NODE(mon)); }

void qrts_monitor_tree_foreach(QrtsMonitor* root, QrtsMonitorFunc fn, void* arg)
{
    tree_foreach(ML_NODE(root), ML_MFN(fn));
}

int qrts_monitor_tree_foreach_yielding(QrtsMonitor* root, QrtsMonitorFunc fn, void* arg, void** vyspp, Sint reds)
{
    // walk_yielding wants the address of a root; a local copy will do, as a walk that does not
    // delete leaves it unchanged.
    QrtsMonLnNode* r = ML_NODE(root);
    return walk_yielding(&r, false, false, ML_MFN(fn), vyspp, reds);
}

void qrts_monitor_tree_foreach_delete(QrtsMonitor** root, QrtsMonitorFunc fn, void* arg)
{
    tree_foreach_delete(ML_NODEP(root), ML_MFN(fn));
}

int qrts_monitor_tree_foreach_delete_yielding(QrtsMonitor** root, QrtsMonitorFunc fn, void* arg, void** vyspp,
                                              Sint reds)
{
    return walk_yielding(ML_NODEP(root), false, true, ML_MFN(fn), vyspp, reds);
}

void qrts_debug_monitor_tree_destroying_foreach(QrtsMonitor* root, QrtsMonitorFunc fn, void* arg, void* vysp)
{
    destroying_foreach(ML_NODE(root), false, ML_MFN(fn), vysp);
}

void qrts_monitor_list_insert(QrtsMonitor** list, QrtsMonitor* mon)
{
    QrtsMonLnNode* n = ML_NODE(mon);
    QrtsMonLnNode* head = ML_NODE(*list);
    if (!head) {
        // A single entry is its own neighbour in both directions, which is what the deletion below
        // tests for.
        n->next = n->prev = n;
        *list = mon;
    } else {
        // At the end: just before the head.
        n->next = head;
        // Adding C to the list A, B gives C the neighbours A and B, then B's next and A's prev
        // become C. The head's prev must be read here, before it is overwritten.
        n->prev = head->prev;
        head->prev->next = n;
        head->prev = n;
    }
    n->flags |= QRTS_MLF_IN_TREE;
}

void qrts_monitor_list_delete(QrtsMonitor** list, QrtsMonitor* mon)
{
    QrtsMonLnNode* n = ML_NODE(mon);
    // The last entry leaves an empty list, which is a null head.
    if (n->next == n) {
        *list = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        // When the head leaves, the next entry takes over, so the order of the others is kept.
        if (ML_NODE(*list) == n)
            *list = (QrtsMonitor*)n->next;
    }
    n->next = n->prev = nullptr;
    n->flags &= ~QRTS_MLF_IN_TREE;
}

void qrts_monitor_list_foreach(QrtsMonitor* list, QrtsMonitorFunc fn, void* arg)
{
    list_foreach(ML_NODE(list), false, ML_MFN(fn));
}

int qrts_monitor_list_foreach_yielding(QrtsMonitor* list, QrtsMonitorFunc fn, void* arg, void** vyspp, Sint reds)
{
    QrtsMonLnNode* l = ML_NODE(list);
    return walk_yielding(&l, true, false, ML_MFN(fn), vyspp, reds);
}

void qrts_monitor_list_foreach_delete(QrtsMonitor** list, QrtsMonitorFunc fn, void* arg)
{
    // The list is detached first, so a callback that adds a monitor to it starts a new list and
    // does not extend this walk.
    QrtsMonLnNode* l = ML_NODE(*list);
    *list = nullptr;
    list_foreach(l, true, ML_MFN(fn));
}

int qrts_monitor_list_foreach_delete_yielding(QrtsMonitor** list, QrtsMonitorFunc fn, void* arg, void** vyspp,
                                              Sint reds)
{
    return walk_yielding(ML_NODEP(list), true, true, ML_MFN(fn), vyspp, reds);
}

void qrts_debug_monitor_list_destroying_foreach(QrtsMonitor* list, QrtsMonitorFunc fn, void* arg, void* vysp)
{
    destroying_foreach(ML_NODE(list), true, ML_MFN(fn), vysp);
}

QrtsLink* qrts_link_tree_lookup(QrtsLink* root, Term key) { return (QrtsLink*)rb_lookup(ML_NODE(root), key); }

QrtsLink* qrts_link_internal_tree_lookup_create(QrtsLink** root, int* created, Uint type, Term other)
{
    QrtsLink* lnk = qrts_link_tree_lookup(*root, other);
    *created = 0;
    if (lnk)
        return lnk;
    // A link's key is the other party, so the new link is found under the same term the lookup
    // used.
    lnk = qrts_link_internal_create(type, other);
    qrts_link_tree_insert(root, lnk);
    *created = 1;
    return lnk;
}

QrtsLink* qrts_link_external_tree_lookup_create(QrtsLink** root, int* created, Uint type, Term local_pid,
                                                Term remote_pid)
{
    // Proc halves are keyed by the remote pid, so root must be a tree of such halves; dist halves
    // are keyed by the local pid.
    QrtsLink* lnk = qrts_link_tree_lookup(*root, remote_pid);
    *created = 0;
    if (lnk)
        return lnk;
    QrtsELink* el = qrts_link_external_create(type, local_pid, remote_pid);
    // Just the proc half is inserted. When *created is 1, the caller still has to place or release
    // the dist half, which holds its own count.
    qrts_link_tree_insert(root, &el->proc);
    *created = 1;
    return &el->proc;
}

QrtsLink* qrts_link_tree_lookup_insert(QrtsLink** root, QrtsLink* lnk)
{
    // Null means lnk was inserted; an entry returned instead leaves lnk with the caller.
    return (QrtsLink*)rb_insert(ML_NODEP(root), ML_NODE(lnk), false);
}

void qrts_link_tree_insert(QrtsLink** root, QrtsLink* lnk) { rb_insert(ML_NODEP(root), ML_NODE(lnk), true); }

void qrts_link_tree_replace(QrtsLink** root, QrtsLink* old_lnk, QrtsLink* new_lnk)
{
    rb_replace(ML_NODEP(root), ML_NODE(old_lnk), ML_NODE(new_lnk));
}

// lnk must be in this tree; it is unlinked but not released.
void qrts_link_tree_delete(QrtsLink** root, QrtsLink* lnk) { rb_delete(ML_NODEP(root), ML_NODE(lnk)); }

void qrts_link_tree_foreach(QrtsLink* root, QrtsLinkFunc fn, void* arg) { tree_foreach(ML_NODE(root), ML_LFN(fn)); }

int qrts_link_tree_foreach_yielding(QrtsLink* root, QrtsLinkFunc fn, void* arg, void** vyspp, Sint reds)
{
    QrtsMonLnNode* r = ML_NODE(root);
    return walk_yielding(&r, false, false, ML_LFN(fn), vyspp, reds);
}

void qrts_link_tree_foreach_delete(QrtsLink** root, QrtsLinkFunc fn, void* arg)
{
    tree_foreach_delete(ML_NODEP(root), ML_LFN(fn));
}

int qrts_link_tree_foreach_delete_yielding(QrtsLink** root, QrtsLinkFunc fn, void* arg, void** vyspp, Sint reds)
{
    // The first call clears *root, and later calls continue from *vyspp whatever *root holds by
    // then.
    return walk_yielding(ML_NODEP(root), false, true, ML_LFN(fn), vyspp, reds);
}

void qrts_debug_link_tree_destroying_foreach(QrtsLink* root, QrtsLinkFunc fn, void* arg, void* vysp)
{
    destroying_foreach(ML_NODE(root), false, ML_LFN(fn), vysp);
}

void qrts_link_list_foreach(QrtsLink* list, QrtsLinkFunc fn, void* arg)
{
    list_foreach(ML_NODE(list), false, ML_LFN(fn));
}

int qrts_link_list_foreach_yielding(QrtsLink* list, QrtsLinkFunc fn, void* arg, void** vyspp, Sint reds)
{
    QrtsMonLnNode* l = ML_NODE(list);
    return walk_yielding(&l, true, false, ML_LFN(fn), vyspp, reds);
}

void qrts_link_list_foreach_delete(QrtsLink** list, QrtsLinkFunc fn, void* arg)
{
    // As with monitors, the list is emptied before the callbacks run, so each may free the link it
    // is given.
    QrtsMonLnNode* l = ML_NODE(*list);
    *list = nullptr;
    list_foreach(l, true, ML_LFN(fn));
}

int qrts_link_list_foreach_delete_yielding(QrtsLink** list, QrtsLinkFunc fn, void* arg, void** vyspp, Sint reds)
{
    return walk_yielding(ML_NODEP(list), true, true, ML_LFN(fn), vyspp, reds);
}
