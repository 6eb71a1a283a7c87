// Subtract (--/2, quimbo:subtract/2): A with, for each element of B, its
// first remaining occurrence removed. Up to 16 elements on either side the
// other side is checked against an array; beyond that B becomes a multiset
// in a red-black tree ordered by the exact term order, so the cost is
// O((|A| + |B|) log |B|). The work runs in stages, each bounded by the
// reductions left; a stage that runs out parks the state and the call
// continues later.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_list_state.h"
#include "drux/bif/qrts_bif_lists.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_rbtree.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

#define SUBTRACT_SMALL 16

// A distinct element of B and how many of it are still to remove.
struct SubtractNode {
    QrtsRbLinks links;
    Term key;
    Uint count;
};

// ORDER MATTERS: the stages run in this order (2 and 4, 5 and 6 are
// alternatives).
enum SubtractStage {
    STAGE_START,
    STAGE_COUNT_LHS,
    STAGE_SMALL_LHS,  // A has at most 16 elements: B's walk removes from them
    STAGE_COUNT_RHS,
    STAGE_SMALL_RHS,  // B has at most 16 elements: A's walk looks them up
    STAGE_BUILD_TREE,
    STAGE_TREE_WALK,
};

struct SubtractState {
    QrtsListStateHead head;
    SubtractStage stage;
    Uint lhs_count;  // A's length, then its elements not yet walked
    Uint rhs_count;  // B's length, then its elements still to remove
    Term iterator;
    Uint used;  // elements in the array (stages 2, 4), nodes taken (5)
    Term array[SUBTRACT_SMALL];
    QrtsRbLinks* root;
    SubtractNode* nodes;  // rhs_count of them (stages 5, 6), memory type list_bif_trap_state
};

enum Step { STEP_DONE, STEP_MORE, STEP_FAIL };

static void free_nodes(SubtractState* s)
{
    if (s->nodes)
        qrts_free(QRTS_ALC_T_LIST_BIF_TRAP_STATE, s->nodes);
    s->nodes = nullptr;
}

static int subtract_dtor(Binary* bin)
{
    free_nodes((SubtractState*)qrts_magic_bin_data(qrts_binary_as_magic(bin)));
    return 1;
}

static SubtractNode* node_of(QrtsRbLinks* l) { return (SubtractNode*)l; }

// The node of key, or null; *parent and *right tell where it would go.
static SubtractNode* tree_lookup(SubtractState* s, Term key, QrtsRbLinks** parent, bool* right)
{
    QrtsRbLinks* at = s->root;
    *parent = nullptr;
    while (at) {
        Sint c = qrts_cmp_term_exact(key, node_of(at)->key);
        if (c == 0)
            return node_of(at);
        *parent = at;
        *right = c > 0;
        at = c > 0 ? at->right : at->left;
    }
    return nullptr;
}

// Counts cells from the iterator into *count, 32 per reduction; false for
// an improper list. *done: the end was reached.
static bool count_cells(process* p, SubtractState* s, Uint* count, bool* done)
{
    *count += qrts_list_walk(p, &s->iterator, 32);
    *done = !is_list(s->iterator);
    return is_list(s->iterator) || is_nil(s->iterator);
}

// Copies up to SUBTRACT_SMALL elements of a counted list into the array.
static void fill_array(SubtractState* s, Term list, Uint n)
{
    for (Uint i = 0; i < n; i++, list = CDR(list_val(list)))
        s->array[i] = CAR(list_val(list));
    s->used = n;
}

// Links a copy of el through the tail slot: on the heap when it has room,
// else in a heap fragment with room for every element of A left.
static void keep(process* p, SubtractState* s, Term el)
{
    Term* hp = qrts_halloc(p, 2, 2 * s->lhs_count);
    hp[0] = el;
    *s->head.tail_slot = make_list(hp);
    s->head.tail_slot = hp + 1;
}

// Stages 4 and 6: walks A, dropping the elements find finds and keeping the
// others, until budget units of work are done (per_red units a reduction;
// an element is one unit, or with by_rhs the elements of B left to compare
// it with); once B is used up, the rest of A is the result's tail.
template <typename Find>
static Step walk_lhs(process* p, SubtractState* s, Uint budget, Uint per_red, bool by_rhs, Find find)
{
    Uint work = 0;
    Term it = s->iterator;
    while (is_list(it) && work < budget) {
        Term el = CAR(list_val(it));
        it = CDR(list_val(it));
        s->lhs_count--;
        if (find(el)) {
            if (--s->rhs_count == 0) {
                *s->head.tail_slot = it;
                s->iterator = NIL;
                qrts_charge_reds(p, work / per_red);
                return STEP_DONE;
            }
        } else {
            keep(p, s, el);
        }
        work += by_rhs ? s->rhs_count : 1;
    }
    qrts_charge_reds(p, work / per_red);
    s->iterator = it;
    *s->head.tail_slot = NIL;
    return is_list(it) ? STEP_MORE : STEP_DONE;
}

static Step subtract_continue(process* p, SubtractState* s)
{
    for (;;) {
        const Uint reds = (Uint)p->reds_left;
        bool done;
        switch (s->stage) {
        case STAGE_START:
            s->iterator = s->head.lhs;
            s->lhs_count = 0;
            s->stage = STAGE_COUNT_LHS;
            break;

        case STAGE_COUNT_LHS:
            if (!count_cells(p, s, &s->lhs_count, &done))
                return STEP_FAIL;
            if (!done)
                return STEP_MORE;
            if (s->lhs_count >= 1 && s->lhs_count <= SUBTRACT_SMALL && is_list(s->head.rhs)) {
                fill_array(s, s->head.lhs, s->lhs_count);
                s->iterator = s->head.rhs;
                s->stage = STAGE_SMALL_LHS;
            } else {
                s->rhs_count = 0;
                s->iterator = s->head.rhs;
                s->stage = STAGE_COUNT_RHS;
            }
            break;

        case STAGE_SMALL_LHS: {
            Uint work = 0;
            Term it = s->iterator;
            for (; is_list(it) && work < 16 * reds; it = CDR(list_val(it))) {
                Term el = CAR(list_val(it));
                for (Uint i = 0; i < s->used; i++) {
                    if (qrts_eq(s->array[i], el)) {
                        memmove(&s->array[i], &s->array[i + 1], (s->used - i - 1) * sizeof(Term));
                        s->used--;
                        break;
                    }
                }
                work += s->used ? s->used : 1;
            }
            qrts_charge_reds(p, work / 16 < reds ? work / 16 : reds);
            s->iterator = it;
            if (is_list(it))
                return STEP_MORE;
            if (!is_nil(it))
                return STEP_FAIL;
            Term* hp = qrts_halloc(p, 2 * s->used, 0);
            s->head.result = qrts_bld_list(&hp, nullptr, (Sint)s->used, s->array);
            return STEP_DONE;
        }

        case STAGE_COUNT_RHS:
            if (!count_cells(p, s, &s->rhs_count, &done))
                return STEP_FAIL;
            if (!done)
                return STEP_MORE;
            if (s->lhs_count == 0 || s->rhs_count == 0) {
                s->head.result = s->lhs_count == 0 ? NIL : s->head.lhs;
                return STEP_DONE;
            }
            s->head.result = NIL;
            s->head.tail_slot = &s->head.result;
            if (s->rhs_count > SUBTRACT_SMALL) {
                s->nodes = (SubtractNode*)qrts_alloc(QRTS_ALC_T_LIST_BIF_TRAP_STATE,
                                                     s->rhs_count * sizeof(SubtractNode));
                s->root = nullptr;
                s->used = 0;
                s->iterator = s->head.rhs;
                s->stage = STAGE_BUILD_TREE;
            } else {
                fill_array(s, s->head.rhs, s->rhs_count);
                s->iterator = s->head.lhs;
                s->stage = STAGE_SMALL_RHS;
            }
            break;

        case STAGE_SMALL_RHS:
            // The array from its end; the last element fills a found one's place.
            return walk_lhs(p, s, 16 * reds, 16, true, [s](Term el) {
                for (Uint i = s->used; i-- > 0;) {
                    if (qrts_eq(s->array[i], el)) {
                        s->array[i] = s->array[--s->used];
                        return true;
                    }
                }
                return false;
            });

        case STAGE_BUILD_TREE: {
            Uint n = 0;
            Term it = s->iterator;
            for (; is_list(it) && n < 16 * reds; it = CDR(list_val(it)), n++) {
                Term key = CAR(list_val(it));
                QrtsRbLinks* parent;
                bool right = false;
                if (SubtractNode* found = tree_lookup(s, key, &parent, &right)) {
                    found->count++;
                    continue;
                }
                SubtractNode* node = &s->nodes[s->used++];
                node->key = key;
                node->count = 1;
                qrts_rb_insert(&s->root, parent, right, &node->links);
            }
            qrts_charge_reds(p, n / 16);
            s->iterator = it;
            if (is_list(it))
                return STEP_MORE;
            s->iterator = s->head.lhs;
            s->stage = STAGE_TREE_WALK;
            break;
        }

        case STAGE_TREE_WALK:
            return walk_lhs(p, s, 8 * reds, 8, false, [s](Term el) {
                QrtsRbLinks* parent;
                bool right;
                SubtractNode* node = tree_lookup(s, el, &parent, &right);
                if (!node)
                    return false;
                if (--node->count == 0)
                    qrts_rb_delete(&s->root, &node->links);
                return true;
            });

        default:
            QRTS_INTERNAL_ERROR("unreachable");
        }
    }
}

static Term subtract(process* p, Term* args, QrtsBifIndex row)
{
    SubtractState first;
    SubtractState* s = (SubtractState*)qrts_list_state_of(p, args[0], subtract_dtor);
    const bool parked = s != nullptr;
    if (!s) {
        if ((!is_list(args[0]) && !is_nil(args[0])) || (!is_list(args[1]) && !is_nil(args[1])))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        first.head = QrtsListStateHead{args[0], args[1], NIL, NIL, &first.head.result};
        first.stage = STAGE_START;
        first.nodes = nullptr;
        first.root = nullptr;
        s = &first;
    }

    Step step = subtract_continue(p, s);
    if (step != STEP_MORE) {
        free_nodes(s);
        return qrts_list_state_end(p, args, &s->head, parked, step == STEP_DONE ? s->head.result : THE_NON_VALUE);
    }

    return qrts_list_state_yield(p, args, &s->head, parked, sizeof first, subtract_dtor, row);
}

Term minus_minus_2(process* p, Term* args, QrtsCodePtr I) { return subtract(p, args, BIF_quimbo_minus_minus_2); }
Term subtract_2(process* p, Term* args, QrtsCodePtr I) { return subtract(p, args, BIF_quimbo_subtract_2); }
