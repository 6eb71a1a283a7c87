// Distribution capability flags and the vocabulary of control messages.
//
// Two runtimes connected by distribution agree during the handshake (run by
// the language's connection code) on a 64-bit capability word. The runtime
// supplies the five words that code negotiates with, checks the negotiated
// word, keeps it in the connection's DistEntry and obeys it on every send;
// the encoder of the external term format reads some of its bits, and a few
// bits that never appear on a connection select encoder variants for
// term_to_binary and term tables.
//
// Control messages are tuples led by a small-integer code. This module holds
// their shapes (element count, payload) and the rules by which a sender picks
// a code from the peer's capabilities; packets are framed, sent and received
// elsewhere.
#pragma once

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

// ---------------------------------------------------------------------------
// Capability bits
//
// X(NAME, bit, default, mandatory, rejectable, strict order, pending):
// QRTS_DFLAG_<NAME> is 1 << bit; the flags say which of the sets below hold
// the bit. The addable set is the default set. Bits not listed are never set
// or tested.

#define QRTS_DFLAG_LIST(X)                       \
    X(VISIBLE, 0, 0, 0, 0, 0, 0)                 \
    X(DETERMINISTIC, 1, 0, 0, 1, 0, 0)           \
    X(BIT2, 2, 1, 1, 0, 0, 1)                    \
    X(MONITOR_A, 3, 1, 0, 0, 0, 1)               \
    X(BIT4, 4, 1, 1, 0, 0, 1)                    \
    X(MONITOR_B, 5, 1, 0, 0, 0, 1)               \
    X(BIT6, 6, 0, 0, 1, 0, 0)                    \
    X(BIT7, 7, 1, 1, 0, 0, 1)                    \
    X(BIT8, 8, 1, 1, 0, 0, 1)                    \
    X(BIT9, 9, 1, 1, 0, 0, 1)                    \
    X(BIT10, 10, 1, 1, 0, 0, 1)                  \
    X(NEW_FLOATS, 11, 1, 1, 0, 0, 1)             \
    X(UNICODE_IO, 12, 1, 0, 0, 0, 0)             \
    X(ATOM_CACHE, 13, 1, 0, 1, 1, 0)             \
    X(SMALL_ATOMS, 14, 1, 0, 0, 0, 0)            \
    X(INTERNAL_TAGS, 15, 0, 0, 0, 0, 0)          \
    X(UTF8_ATOMS, 16, 1, 1, 0, 0, 1)             \
    X(BIT17, 17, 1, 1, 0, 0, 1)                  \
    X(BIT18, 18, 1, 1, 0, 0, 1)                  \
    X(SEND_SENDER, 19, 1, 0, 0, 0, 0)            \
    X(BIG_TRACE_LABELS, 20, 1, 0, 0, 0, 0)       \
    X(PENDING, 21, 0, 0, 0, 0, 1)                \
    X(EXIT_PAYLOAD, 22, 1, 0, 0, 0, 0)           \
    X(FRAGMENTS, 23, 1, 0, 1, 0, 0)              \
    X(BIT24, 24, 1, 1, 0, 0, 1)                  \
    X(BIT25, 25, 1, 1, 0, 0, 1)                  \
    X(BIT26, 26, 1, 0, 0, 0, 0)                  \
    X(SPAWN, 32, 1, 0, 0, 0, 1)                  \
    X(BIT34, 34, 1, 1, 0, 0, 1)                  \
    X(ALIAS, 35, 1, 0, 0, 0, 1)                  \
    X(LOCAL, 36, 0, 0, 0, 0, 0)                  \
    X(ALTACT, 37, 1, 0, 0, 0, 1)

#define QRTS_DFLAG_X(name, bit, d, m, r, s, p) constexpr Uint64 QRTS_DFLAG_##name = Uint64(1) << bit;
QRTS_DFLAG_LIST(QRTS_DFLAG_X)
#undef QRTS_DFLAG_X

// The sets, made from the columns of the list.
enum QrtsDflagsSet { QRTS_DFS_DEFAULT, QRTS_DFS_MANDATORY, QRTS_DFS_REJECTABLE, QRTS_DFS_STRICT, QRTS_DFS_PENDING };

constexpr Uint64 qrts_dflags_set(QrtsDflagsSet which)
{
    Uint64 set = 0;
#define QRTS_DFLAG_X(name, bit, d, m, r, s, p)                                         \
    if (which == QRTS_DFS_DEFAULT ? d                                                  \
                                  : which == QRTS_DFS_MANDATORY ? m                    \
                                  : which == QRTS_DFS_REJECTABLE ? r                   \
                                  : which == QRTS_DFS_STRICT ? s                       \
                                                             : p)                      \
        set |= Uint64(1) << bit;
    QRTS_DFLAG_LIST(QRTS_DFLAG_X)
#undef QRTS_DFLAG_X
    return set;
}

constexpr Uint64 QRTS_DFLAGS_DEFAULT = qrts_dflags_set(QRTS_DFS_DEFAULT);        // offered by this runtime
constexpr Uint64 QRTS_DFLAGS_MANDATORY = qrts_dflags_set(QRTS_DFS_MANDATORY);    // every peer must offer all
constexpr Uint64 QRTS_DFLAGS_ADDABLE = QRTS_DFLAGS_DEFAULT;                      // the handshake may add them
constexpr Uint64 QRTS_DFLAGS_REJECTABLE = qrts_dflags_set(QRTS_DFS_REJECTABLE);  // the handshake may refuse them
constexpr Uint64 QRTS_DFLAGS_STRICT_ORDER = qrts_dflags_set(QRTS_DFS_STRICT);    // need ordered delivery
constexpr Uint64 QRTS_DFLAGS_PENDING = qrts_dflags_set(QRTS_DFS_PENDING);        // the word of a pending entry

// The handshake code and the peers see these values.
static_assert(QRTS_DFLAGS_DEFAULT == 0x2d07df7fbc && QRTS_DFLAGS_MANDATORY == 0x403070f94 &&
                  QRTS_DFLAGS_REJECTABLE == 0x802042 && QRTS_DFLAGS_STRICT_ORDER == 0x2000 &&
                  QRTS_DFLAGS_PENDING == 0x2d03270fbc,
              "the capability sets are part of the distribution protocol");

// Words the encoder is called with outside distribution: term_to_binary's
// default (binary floats, UTF-8 atoms), its minor versions 1 and 0, and term
// tables (the internal variant).
constexpr Uint64 QRTS_DFLAGS_TTB = QRTS_DFLAG_NEW_FLOATS | QRTS_DFLAG_UTF8_ATOMS;
constexpr Uint64 QRTS_DFLAGS_TTB_MINOR_1 = QRTS_DFLAG_NEW_FLOATS;
constexpr Uint64 QRTS_DFLAGS_TTB_MINOR_0 = 0;
constexpr Uint64 QRTS_DFLAGS_INTERNAL = QRTS_DFLAGS_TTB | QRTS_DFLAG_INTERNAL_TAGS;
static_assert(QRTS_DFLAGS_TTB == 0x10800 && QRTS_DFLAGS_INTERNAL == 0x18800);

// Both monitor bits: the peer takes monitors, demonitors and monitor exits.
QRTS_FORCE_INLINE bool qrts_dflags_monitors(Uint64 dflags)
{
    return (dflags & (QRTS_DFLAG_MONITOR_A | QRTS_DFLAG_MONITOR_B)) == (QRTS_DFLAG_MONITOR_A | QRTS_DFLAG_MONITOR_B);
}

// A negotiated word is acceptable only with every mandatory bit.
QRTS_FORCE_INLINE bool qrts_dflags_has_mandatory(Uint64 dflags)
{
    return (dflags & QRTS_DFLAGS_MANDATORY) == QRTS_DFLAGS_MANDATORY;
}

// ---------------------------------------------------------------------------
// The five words as programs see them: get_dflags/0 of qrts_internal.

// Bits cleared from every word by the debug setting "remove_dflags" (set
// through the internal-state functions); 0 normally.
extern Uint64 qrts_dflags_test_remove;

// Sets the debug setting; refuses (returns false, nothing changed) a word
// that holds a mandatory bit.
bool qrts_dflags_set_test_remove(Uint64 remove);

// {qrts_dflags, Default, Mandatory, Addable, Rejectable, StrictOrder} with
// the bits of remove cleared from each word, built in two passes like the
// term builders (drux/term/qrts_term_build.h). Start-up builds it once as the
// global literal QRTS_GLOBAL_LIT_DFLAGS_RECORD.
Term qrts_bld_dflags_record(Term** hpp, Uint* szp, Uint64 remove);

// Builds QRTS_GLOBAL_LIT_DFLAGS_RECORD; once, at start-up (with the
// distribution's start), after the global literal area exists.
void qrts_init_dflags_record(void);

// The built-in function qrts_internal:get_dflags/0: the global literal, or,
// while "remove_dflags" is set, a copy on the caller's heap without those
// bits.
Term qrts_internal_get_dflags_0(process* p, Term* args, QrtsCodePtr I = nullptr);

// ---------------------------------------------------------------------------
// Control messages
//
// X(NAME, code, elements, payload): CTRL_<NAME>; elements counts the whole
// control tuple (the code included); payload is 1 when one more term follows
// the tuple in the packet (message, exit reason or spawn arguments). A code
// with two tuple forms (37: with and without the token) lists the shorter;
// codes not listed are invalid.

#define QRTS_DIST_CTRL_LIST(X)               \
    X(LINK, 1, 3, 0)                         \
    X(SEND, 2, 3, 1)                         \
    X(EXIT, 3, 4, 0)                         \
    X(REG_SEND, 6, 4, 1)                     \
    X(GROUP_LEADER, 7, 3, 0)                 \
    X(EXIT2, 8, 4, 0)                        \
    X(SEND_TT, 12, 4, 1)                     \
    X(EXIT_TT, 13, 5, 0)                     \
    X(REG_SEND_TT, 16, 5, 1)                 \
    X(EXIT2_TT, 18, 5, 0)                    \
    X(MONITOR, 19, 4, 0)                     \
    X(DEMONITOR, 20, 4, 0)                   \
    X(MONITOR_EXIT, 21, 5, 0)                \
    X(SEND_SENDER, 22, 3, 1)                 \
    X(SEND_SENDER_TT, 23, 4, 1)              \
    X(PAYLOAD_EXIT, 24, 3, 1)                \
    X(PAYLOAD_EXIT_TT, 25, 4, 1)             \
    X(PAYLOAD_EXIT2, 26, 3, 1)               \
    X(PAYLOAD_EXIT2_TT, 27, 4, 1)            \
    X(PAYLOAD_MONITOR_EXIT, 28, 4, 1)        \
    X(SPAWN_REQUEST, 29, 6, 1)               \
    X(SPAWN_REQUEST_TT, 30, 7, 1)            \
    X(SPAWN_REPLY, 31, 5, 0)                 \
    X(SPAWN_REPLY_TT, 32, 6, 0)              \
    X(ALIAS_SEND, 33, 3, 1)                  \
    X(ALIAS_SEND_TT, 34, 4, 1)               \
    X(UNLINK_ID, 35, 4, 0)                   \
    X(UNLINK_ID_ACK, 36, 4, 0)               \
    X(ALTACT_SIG_SEND, 37, 4, 1)

enum QrtsDistCtrl : int {
#define QRTS_DIST_CTRL_X(name, code, elements, payload) CTRL_##name = code,
    QRTS_DIST_CTRL_LIST(QRTS_DIST_CTRL_X)
#undef QRTS_DIST_CTRL_X
};

#define QRTS_DIST_CTRL_MAX 37

struct QrtsDistCtrlInfo {
    const char* name;  // "SEND", "EXIT2_TT", ...
    int elements;      // tuple size, code included (the token form of 37 has one more)
    int payload;       // 1 when a payload term follows the tuple
};

// The shape of a code, or null for an invalid one.
const QrtsDistCtrlInfo* qrts_dist_ctrl_info(Sint code);

// The code of a control tuple whose first element is a valid code and whose
// size fits it; 0 for anything else (not a tuple, no small first element,
// invalid code, wrong element count). The kinds of the other elements depend
// on the connection and are checked by the receiver.
int qrts_dist_ctrl_code(Term ctrl);

// Flags of CTRL_ALTACT_SIG_SEND (a receiver reads the low 8 bits).
#define QRTS_ALTACT_PRIO 0x1      // a priority signal
#define QRTS_ALTACT_TOKEN 0x2     // element 5 is a sequential-trace token
#define QRTS_ALTACT_TO_ALIAS 0x4  // To is an alias (a reference)
#define QRTS_ALTACT_TO_NAME 0x8   // To is a registered name; never with TO_ALIAS
#define QRTS_ALTACT_EXIT 0x10     // the payload is an exit reason, not a message

// Flags of CTRL_SPAWN_REPLY: a small integer in [0, 134217727].
#define QRTS_DIST_SPAWN_FLAG_LINK 0x1     // the new process is linked to the requester
#define QRTS_DIST_SPAWN_FLAG_MONITOR 0x2  // the requester monitors it

// ---------------------------------------------------------------------------
// Choice of control message by the senders

// The target of a message or an exit.
enum QrtsDistTarget {
    QRTS_DIST_TO_PID,
    QRTS_DIST_TO_NAME,   // a registered name
    QRTS_DIST_TO_ALIAS,  // an external reference
};

// A sender's choice: the code, the flags for CTRL_ALTACT_SIG_SEND (else 0),
// and whether the token goes with it.
struct QrtsDistCtrlChoice {
    int code;  // 0: nothing is sent (the send still reports success)
    int altact_flags;
    bool token;
};

// Whether a sequential-trace token with this label travels to the peer:
// always with QRTS_DFLAG_BIG_TRACE_LABELS, else only a small-integer label
// in [-134217728, 134217727].
bool qrts_dist_token_travels(Uint64 dflags, Term label);

// A message to a pid, registered name or alias; has_token says whether a
// token travels (after qrts_dist_token_travels).
QrtsDistCtrlChoice qrts_dist_choose_send(Uint64 dflags, QrtsDistTarget to, bool prio, bool has_token);
// An exit over a link (a linked process died, or the noproc answer to a link).
QrtsDistCtrlChoice qrts_dist_choose_link_exit(Uint64 dflags, bool has_token);
// exit/2 to a pid or an alias; never with a token.
QrtsDistCtrlChoice qrts_dist_choose_exit2(Uint64 dflags, QrtsDistTarget to, bool prio);
// Monitor, demonitor and monitor down; nothing without both monitor bits.
QrtsDistCtrlChoice qrts_dist_choose_monitor(Uint64 dflags, bool demonitor);
QrtsDistCtrlChoice qrts_dist_choose_monitor_exit(Uint64 dflags);
// A spawn request; nothing to a peer without QRTS_DFLAG_SPAWN (the requester
// is answered locally with notsup).
QrtsDistCtrlChoice qrts_dist_choose_spawn_request(Uint64 dflags, bool has_token);
