// Distribution capability words and control-message vocabulary.
#include "drux/term/qrts_dist_flags.h"

#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

// Turns the flag and code lists of the header into run-time answers. The record of five capability
// words is served from a literal built at start-up, or built afresh on the caller's heap while the
// removal word is non-zero, so qrts_init_dflags_record has to run before the first ordinary
// get_dflags call. Incoming control tuples are checked against a compile-time table of shapes
// indexed by code. The choose functions depend only on their arguments, chiefly the peer's
// capability word, and answer with a code, flags and token use.
Uint64 qrts_dflags_test_remove = 0;

bool qrts_dflags_set_test_remove(Uint64 remove)
{
    // Tested before the store, so a refused word leaves the old setting in force. An accepted word
    // replaces that setting and is not merged with it.
    if (remove & QRTS_DFLAGS_MANDATORY)
        return false;
    qrts_dflags_test_remove = remove;
    return true;
}

Term qrts_bld_dflags_record(Term** hpp, Uint* szp, Uint64 remove)
{
    const Uint64 words[5] = {QRTS_DFLAGS_DEFAULT, QRTS_DFLAGS_MANDATORY, QRTS_DFLAGS_ADDABLE, QRTS_DFLAGS_REJECTABLE,
                             QRTS_DFLAGS_STRICT_ORDER};
    Term elements[6];
    elements[0] = am_qrts_dflags;
    // With remove 0x2000, the default word 0x2d07df7fbc becomes 0x2d07df5fbc and the strict-order
    // word becomes 0.
    for (int i = 0; i < 5; i++)
        elements[i + 1] = qrts_bld_uint64(hpp, szp, words[i] & ~remove);
    return qrts_bld_tuplev(hpp, szp, 6, elements);
}

void qrts_init_dflags_record(void)
{
    Uint sz = 0;
    qrts_bld_dflags_record(nullptr, &sz, 0);
    QrtsOffHeapHeader** ohp;
    Term* hp = qrts_global_literal_allocate(sz, &ohp);
    QRTS_GLOBAL_LIT_DFLAGS_RECORD = qrts_bld_dflags_record(&hp, nullptr, 0);
    qrts_global_literal_register(&QRTS_GLOBAL_LIT_DFLAGS_RECORD);
}

Term qrts_internal_get_dflags_0(process* p, Term* args, QrtsCodePtr I)
{
    // Read once, so that the sizing and the building pass below work from the same word; a
    // different one could need another amount of heap than was allocated.
    const Uint64 remove = qrts_dflags_test_remove;
    // The literal was built with nothing removed, so it answers only this case.
    if (!remove) {
        QRTS_ASSERT(is_value(QRTS_GLOBAL_LIT_DFLAGS_RECORD));
        return QRTS_GLOBAL_LIT_DFLAGS_RECORD;
    }
    Uint sz = 0;
    qrts_bld_dflags_record(nullptr, &sz, remove);
    Term* hp = qrts_halloc(p, sz, 0);
    return qrts_bld_dflags_record(&hp, nullptr, remove);
}

// ---------------------------------------------------------------------------
// Control messages

struct DistCtrlTable {
    QrtsDistCtrlInfo by_code[QRTS_DIST_CTRL_MAX + 1];
};

// Indexed by code; the invalid codes have no name.
static constexpr DistCtrlTable make_dist_ctrl_table()
{
    // Zeroed first: codes absent from the list, such as 0, 4 and 5, keep a null name, which is how
    // qrts_dist_ctrl_info knows them.
    DistCtrlTable t{};
#define QRTS_DIST_CTRL_X(name, code, elements, payload) t.by_code[code] = QrtsDistCtrlInfo{#name, elements, payload};
    QRTS_DIST_CTRL_LIST(QRTS_DIST_CTRL_X)
#undef QRTS_DIST_CTRL_X
    return t;
}

// Evaluated at compile time, so a listed code above QRTS_DIST_CTRL_MAX breaks the build instead of
// writing past the array.
static constexpr DistCtrlTable dist_ctrl_table = make_dist_ctrl_table();

const QrtsDistCtrlInfo* qrts_dist_ctrl_info(Sint code)
{
    // The range is tested before the table is indexed, since the code may come straight from a
    // received tuple.
    if (code < 1 || code > QRTS_DIST_CTRL_MAX || !dist_ctrl_table.by_code[code].name)
        return nullptr;
    return &dist_ctrl_table.by_code[code];
}

int qrts_dist_ctrl_code(Term ctrl)
{
    if (!is_tuple(ctrl))
        return 0;
    const Term* tp = tuple_val(ctrl);
    const Uint arity = arityval(tp[0]);
    // An empty tuple has no tp[1], so the arity is tested first. For example, a three-element
    // tuple led by 2 yields CTRL_SEND, but one of two elements yields 0.
    if (arity < 1 || !is_small(tp[1]))
        return 0;
    const Sint code = signed_val(tp[1]);
    const QrtsDistCtrlInfo* info = qrts_dist_ctrl_info(code);
    if (!info)
        return 0;
    // CTRL_ALTACT_SIG_SEND comes with or without its token.
    if (arity != (Uint)info->elements && !(code == CTRL_ALTACT_SIG_SEND && arity == (Uint)info->elements + 1))
        return 0;
    return (int)code;
}

// ---------------------------------------------------------------------------
// Choice of control message

#define QRTS_DIST_SMALL_LABEL_MIN (-134217728)
#define QRTS_DIST_SMALL_LABEL_MAX 134217727

bool qrts_dist_token_travels(Uint64 dflags, Term label)
{
    if (dflags & QRTS_DFLAG_BIG_TRACE_LABELS)
        return true;
    // is_small guards signed_val, which is meaningful only for a small integer.
    return is_small(label) && signed_val(label) >= QRTS_DIST_SMALL_LABEL_MIN &&
           signed_val(label) <= QRTS_DIST_SMALL_LABEL_MAX;
}

static QrtsDistCtrlChoice choice(int code, int flags, bool token) { return QrtsDistCtrlChoice{code, flags, token}; }

QrtsDistCtrlChoice qrts_dist_choose_send(Uint64 dflags, QrtsDistTarget to, bool prio, bool has_token)
{
    // Without QRTS_DFLAG_ALTACT the priority is dropped and the message takes the ordinary code
    // for its target.
    if ((prio || to == QRTS_DIST_TO_ALIAS) && (dflags & QRTS_DFLAG_ALTACT)) {
        int flags = prio ? QRTS_ALTACT_PRIO : 0;
        if (to == QRTS_DIST_TO_ALIAS)
            flags |= QRTS_ALTACT_TO_ALIAS;
        else if (to == QRTS_DIST_TO_NAME)
            flags |= QRTS_ALTACT_TO_NAME;
        // The flag and the token field are set together. A priority send to a name with a token
        // gives 0x1 | 0x8 | 0x2 = 0xb.
        if (has_token)
            flags |= QRTS_ALTACT_TOKEN;
        return choice(CTRL_ALTACT_SIG_SEND, flags, has_token);
    }
    switch (to) {
    case QRTS_DIST_TO_NAME:
        return choice(has_token ? CTRL_REG_SEND_TT : CTRL_REG_SEND, 0, has_token);
    case QRTS_DIST_TO_ALIAS:
        return choice(has_token ? CTRL_ALIAS_SEND_TT : CTRL_ALIAS_SEND, 0, has_token);
    case QRTS_DIST_TO_PID:
        break;
    }
    // Only pid targets get here; names and aliases have returned above.
    if (dflags & QRTS_DFLAG_SEND_SENDER)
        return choice(has_token ? CTRL_SEND_SENDER_TT : CTRL_SEND_SENDER, 0, has_token);
    return choice(has_token ? CTRL_SEND_TT : CTRL_SEND, 0, has_token);
}

QrtsDistCtrlChoice qrts_dist_choose_link_exit(Uint64 dflags, bool has_token)
{
    // The payload forms carry the reason after the tuple, which is one element shorter: 3 instead
    // of 4, or 4 instead of 5 with a token.
    if (dflags & QRTS_DFLAG_EXIT_PAYLOAD)
        return choice(has_token ? CTRL_PAYLOAD_EXIT_TT : CTRL_PAYLOAD_EXIT, 0, has_token);
    return choice(has_token ? CTRL_EXIT_TT : CTRL_EXIT, 0, has_token);
}

QrtsDistCtrlChoice qrts_dist_choose_exit2(Uint64 dflags, QrtsDistTarget to, bool prio)
{
    QRTS_ASSERT(to != QRTS_DIST_TO_NAME);
    // An ordinary exit to a pid skips this block even when the peer has QRTS_DFLAG_ALTACT.
    if (prio || to == QRTS_DIST_TO_ALIAS) {
        if (dflags & QRTS_DFLAG_ALTACT) {
            // Starts from the exit bit, which tells the receiver that the payload is a reason. A
            // priority exit to an alias ends as 0x10 | 0x4 | 0x1 = 0x15.
            int flags = QRTS_ALTACT_EXIT;
            if (to == QRTS_DIST_TO_ALIAS)
                flags |= QRTS_ALTACT_TO_ALIAS;
            if (prio)
                flags |= QRTS_ALTACT_PRIO;
            return choice(CTRL_ALTACT_SIG_SEND, flags, false);
        }
        // An older peer cannot take an exit to an alias; a priority exit to
        // a pid goes as an ordinary one.
        if (to == QRTS_DIST_TO_ALIAS)
            return choice(0, 0, false);
    }
    return choice((dflags & QRTS_DFLAG_EXIT_PAYLOAD) ? CTRL_PAYLOAD_EXIT2 : CTRL_EXIT2, 0, false);
}

QrtsDistCtrlChoice qrts_dist_choose_monitor(Uint64 dflags, bool demonitor)
{
    // One monitor bit alone is not enough; code 0 then tells the caller to send nothing.
    if (!qrts_dflags_monitors(dflags))
        return choice(0, 0, false);
    return choice(demonitor ? CTRL_DEMONITOR : CTRL_MONITOR, 0, false);
}

QrtsDistCtrlChoice qrts_dist_choose_monitor_exit(Uint64 dflags)
{
    if (!qrts_dflags_monitors(dflags))
        return choice(0, 0, false);
    return choice((dflags & QRTS_DFLAG_EXIT_PAYLOAD) ? CTRL_PAYLOAD_MONITOR_EXIT : CTRL_MONITOR_EXIT, 0, false);
}

QrtsDistCtrlChoice qrts_dist_choose_spawn_request(Uint64 dflags, bool has_token)
{
    // Tested before the token is considered, so the result for such a peer has token false even
    // when has_token is true.
    if (!(dflags & QRTS_DFLAG_SPAWN))
        return choice(0, 0, false);
    return choice(has_token ? CTRL_SPAWN_REQUEST_TT : CTRL_SPAWN_REQUEST, 0, has_token);
}
