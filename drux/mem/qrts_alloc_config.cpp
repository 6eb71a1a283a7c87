// Allocator configuration: defaults, -M flags, adjustments and start.
#include "drux/mem/qrts_alloc_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#include "base/qrts_printf.h"
#include "drux/mem/qrts_alloc_strategies.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "drux/mem/qrts_alloc_util.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/mem/qrts_sys_malloc.h"
#include "drux/thr/qrts_sched_counts.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_opt.h"

// Turns the built-in allocator defaults and the -M flags into one settings record, then brings the
// allocators up from it. qrts_alloc_init runs the stages in order: thread and malloc layer set-up,
// qrts_alloc_configure, qrts_alloc_start. Configuring writes defaults first, lets the option
// tables and their callbacks edit them, and last settles strategies, instance counts and carrier
// sizes that depend on the flags and the scheduler counts. Starting fills the global dispatch
// tables for each kind, checks them, and then starts the instances of the enabled kinds. The
// tables and callbacks share a record pointer, which is the whole settings record or one kind's
// part of it.
QRTS_LOW_WRITE int qrts_no_dirty_alloc_instances;

// Stays in place after start: qrts_alloc_init_settings hands out a pointer to it. The kinds start
// from copies of their init part.
static QRTS_LOW_WRITE QrtsAllocInit qrts_alloc_settings;
// Null until the last step of qrts_alloc_start creates it.
QRTS_LOW_WRITE QrtsSspa* qrts_alloc_info_sspa;

// Sizes of fix_alloc's fixed-size types, by type number less the first one's;
// the timer records' headers check theirs (drux/proc/qrts_timer_service.h).
static QRTS_LOW_WRITE Uint qrts_fix_type_sizes[15] = {
    752,   // proc
    520,   // receive_marker_block
    40,    // msg_ref
    72,    // ll_ptimer
    64,    // hl_ptimer
    152,   // bif_timer
    32,    // nsched_magic_ref_entry
    32,    // nsched_pid_ref_entry
    64,    // magic_indirection
    8272,  // process_signal_queue_buffers
    16,    // sl_thr_q_element
    144,   // monitor
    56,    // link
    48,    // driver_select_data_state
    48,    // qnif_select_data_state
};
// Rows must follow the order of the type numbers, since the index is the number less
// QRTS_ALC_N_PROC. The check compares only the count of numbers with 15, so a new type needs its
// row put in the matching place by hand.
static_assert(QRTS_ALC_N_QNIF_SELECT_DATA_STATE - QRTS_ALC_N_PROC + 1 == 15, "fixed-size types stand without a gap");

// ---------------------------------------------------------------------------
// Defaults.

static const QrtsAllctrKindInit qrts_kind_template = {
    .enable = 0,
    .t = 0,
    .may_disable = 1,
    .may_thread = 1,
    .may_migrate = 1,
    .as = QRTS_ALC_STRAT_GF,
    .init =
        {
            .name_prefix = nullptr,
            .alloc_no = 0,
            .alloc_strat = 0,
            .force = 0,
            .ix = 0,
            .ts = 1,
            .tspec = 0,
            .tpref = 0,
            .ramv = 0,
            .atags = 0,
            .cp = -1,
            .main_carrier = 1,
            .sbct = 524288,
            .asbcst = 4145152,
            .rsbcst = 20,
            .rsbcmt = 80,
            .rmbcmt = 50,
            .mmbcs = 1048576,
            .mmsbc = 256,
            .mmmbc = QRTS_ALC_SIZE_UNLIMITED,
            .lmbcs = 10485760,
            .smbcs = 1048576,
            .mbcgs = 10,
            .acul = 0,
            .acful = 0,
            .acnl = 1000,
            .acfml = 0,
            .fix = nullptr,
            .fix_type_size = nullptr,
            .mseg_alloc = nullptr,
            .mseg_realloc = nullptr,
            .mseg_dealloc = nullptr,
            .mseg_mmapper = nullptr,
            .sys_alloc = nullptr,
            .sys_realloc = nullptr,
            .sys_dealloc = nullptr,
        },
    .mbsd = 3,
    .ao = 0,
    .blk_order = 0,
    .crr_order = 0,
    .default_mmbcs = 1,
    .default_lmbcs = 1,
    .default_smbcs = 1,
    .default_mmmbc = 1,
};

// The name prefix of each kind: its allocator name less "alloc".
static const char* const qrts_kind_prefix[QRTS_ALC_A_COUNT] = {
    nullptr, nullptr, "temp_", "sl_", "std_", "ll_", "qheap_", "qts_", "fix_", "literal_", "binary_", "driver_", "test_",
};

// Overwrites the whole record from the template before applying the kind's own values, so nothing
// set earlier survives. preset relies on this to undo flags already read.
static void set_kind_defaults(QrtsAllctrKindInit* k, int a)
{
    *k = qrts_kind_template;
    // The table is indexed by allocator number, and its first two entries are null. Messages
    // append "alloc", so "temp_" is shown as temp_alloc.
    k->init.name_prefix = qrts_kind_prefix[a];
    k->init.alloc_no = a;
    QrtsAllctrInit* in = &k->init;
    // These two replace the template's zeros; the cases below take them back where needed. The
    // sign of t matters to install_kind: positive is thread-specific, negative thread-preferred,
    // and 0 one instance shared by all threads.
    k->enable = 1;
    k->t = 1;
    switch (a) {
    case QRTS_ALC_A_SL_ALLOC:
        in->mmbcs = 131072;
        in->rsbcst = 80;
        // The strategy stays at the template's GF, but a nonzero acul makes qrts_alloc_configure
        // change it to address-order first fit. GF is thus what remains when acul is turned off by
        // a flag.
        in->acul = 60;
        in->cp = QRTS_ALC_A_SL_ALLOC;
        break;
    case QRTS_ALC_A_STD_ALLOC:
        k->as = QRTS_ALC_STRAT_BF;
        in->mmbcs = 131072;
        in->acul = 60;
        in->cp = QRTS_ALC_A_STD_ALLOC;
        break;
    case QRTS_ALC_A_LL_ALLOC:
        // This 0 does not last by default: the nonzero acul below makes qrts_alloc_configure set t
        // to -1 and then to the instance count. ll_alloc stays a single instance only if acul ends
        // up 0, as after "-MLt false".
        k->t = 0;
        k->as = QRTS_ALC_STRAT_BF;
        k->ao = 1;
        in->sbct = QRTS_ALC_SIZE_UNLIMITED;
        in->mmbcs = 2097152;
        in->mmsbc = 0;
        in->asbcst = in->rsbcst = in->rsbcmt = in->rmbcmt = 0;
        in->acul = 85;
        in->cp = QRTS_ALC_A_LL_ALLOC;
        break;
    case QRTS_ALC_A_TEMP_ALLOC:
        k->as = QRTS_ALC_STRAT_AF;
        // With this 0 kind_enable refuses to switch temp_alloc off, and with may_migrate 0 the
        // carrier migration sub-options are unknown to it.
        k->may_disable = 0;
        k->may_migrate = 0;
        in->mmbcs = 131072;
        in->rsbcst = 90;
        in->rmbcmt = 100;
        break;
    case QRTS_ALC_A_QHEAP_ALLOC:
        in->mmbcs = 524288;
        in->rsbcst = 50;
        in->acul = 45;
        in->cp = QRTS_ALC_A_QHEAP_ALLOC;
        break;
    case QRTS_ALC_A_BINARY_ALLOC:
    case QRTS_ALC_A_DRIVER_ALLOC:
        k->as = QRTS_ALC_STRAT_BF;
        in->mmbcs = 131072;
        in->acul = 60;
        in->atags = 1;
        // Two kinds share this case, so the number comes from the argument and each keeps a pool
        // of its own.
        in->cp = a;
        break;
    case QRTS_ALC_A_QTS_ALLOC:
        k->as = QRTS_ALC_STRAT_BF;
        in->mmbcs = 131072;
        in->acul = 60;
        in->cp = QRTS_ALC_A_QTS_ALLOC;
        in->main_carrier = 0;
        break;
    case QRTS_ALC_A_FIX_ALLOC:
        k->as = QRTS_ALC_STRAT_BF;
        k->ao = 1;
        in->mmbcs = 131072;
        in->acul = 60;
        in->cp = QRTS_ALC_A_FIX_ALLOC;
        // A non-null table is what marks a kind as holding fixed-size types: install_kind then
        // refuses reallocation and start_kind allocates the fixed-size lists.
        in->fix_type_size = qrts_fix_type_sizes;
        break;
    case QRTS_ALC_A_LITERAL_ALLOC:
        // Here the 0 does last: acul keeps the template's 0, may_migrate 0 makes its flag unknown,
        // and may_thread 0 refuses "-MIt true". literal_alloc therefore runs as one shared
        // instance.
        k->t = 0;
        k->as = QRTS_ALC_STRAT_BF;
        k->ao = 1;
        k->may_disable = 0;
        k->may_thread = 0;
        k->may_migrate = 0;
        in->sbct = QRTS_ALC_SIZE_UNLIMITED;
        in->mmsbc = 0;
        in->mmbcs = 1048576;
        in->asbcst = in->rsbcst = in->rsbcmt = in->rmbcmt = 0;
        // The segment calls go through the literal mapper, which is set up from lit_mmap and not
        // from the mapper settings of the other kinds.
        in->mseg_alloc = qrts_alcu_mmapper_mseg_alloc;
        in->mseg_realloc = qrts_alcu_mmapper_mseg_realloc;
        in->mseg_dealloc = qrts_alcu_mmapper_mseg_dealloc;
        in->mseg_mmapper = &qrts_literal_mmapper;
        break;
    case QRTS_ALC_A_TEST_ALLOC:
        // Unless "-MZe true" is given, install_kind points test_alloc at the malloc layer and no
        // instance is started.
        k->enable = 0;
        k->t = -1;
        k->as = QRTS_ALC_STRAT_AOFF;
        k->blk_order = QRTS_ALC_ORDER_BF;
        k->crr_order = QRTS_ALC_ORDER_ADDRESS;
        in->mmbcs = 0;
        // The last two are still scaled by qrts_alloc_configure: with 8 schedulers lmbcs becomes
        // 8192 and smbcs 4096, while sbct stays 16384.
        in->sbct = in->lmbcs = in->smbcs = 16384;
        in->acul = 60;
        in->atags = 1;
        in->cp = QRTS_ALC_A_TEST_ALLOC;
        break;
    }
}

// The kinds that -Mu and -Mea set at once.
static const int qrts_u_kinds[] = {
    QRTS_ALC_A_BINARY_ALLOC, QRTS_ALC_A_STD_ALLOC,    QRTS_ALC_A_QTS_ALLOC, QRTS_ALC_A_QHEAP_ALLOC,
    QRTS_ALC_A_LL_ALLOC,     QRTS_ALC_A_DRIVER_ALLOC, QRTS_ALC_A_FIX_ALLOC, QRTS_ALC_A_SL_ALLOC,
};

// Holds the same kinds as qrts_start_order, and a new kind belongs in both. Missing here, its
// settings stay zeroed; missing there, it gets no functions and install_and_start ends the
// runtime.
static const int qrts_framework_kinds[] = {
    QRTS_ALC_A_TEMP_ALLOC,   QRTS_ALC_A_SL_ALLOC,     QRTS_ALC_A_STD_ALLOC,    QRTS_ALC_A_LL_ALLOC,
    QRTS_ALC_A_QHEAP_ALLOC,  QRTS_ALC_A_BINARY_ALLOC, QRTS_ALC_A_QTS_ALLOC,    QRTS_ALC_A_DRIVER_ALLOC,
    QRTS_ALC_A_FIX_ALLOC,    QRTS_ALC_A_LITERAL_ALLOC, QRTS_ALC_A_TEST_ALLOC,
};

// Must run before the flags are read, because the option callbacks change single fields and leave
// the rest as found here.
static void set_defaults(QrtsAllocInit* init)
{
    // Clears what is not set below, such as lock_physical_memory and atags_code, which are
    // therefore off unless a flag turns them on.
    memset(init, 0, sizeof(*init));
    init->mseg.amcbf = 4194304;
    init->mseg.rmcbf = 20;
    init->mseg.mcs = 10;
    init->mmap = QrtsMmapInit QRTS_MMAP_INIT_DEFAULT_INITER;
    init->lit_mmap = QrtsMmapInit QRTS_MMAP_INIT_LITERAL_INITER;
    init->trim_threshold = 131072;
    init->top_pad = 0;
    // Without -Mdai there are no dirty allocator instances, however many dirty schedulers run.
    init->dirty_alloc_insts = 0;
    init->alloc_util.ycs = 1048576;
    init->alloc_util.mmc = QRTS_ALC_SIZE_UNLIMITED;
    init->alloc_util.sac = 1;
    init->alloc_util.madtn = 0;
    for (int a : qrts_framework_kinds)
        set_kind_defaults(&init->kind[a], a);
}

// ---------------------------------------------------------------------------
// The -M flags, as tables of the option reader (sys/posix/qrts_opt.h).
//
// Values: kilobytes (0 to 2^54; 2^54 itself means unlimited), megabytes (0 to
// 2^44, likewise), amounts (no sign, 64 bits), percents (amounts; above 100
// stored as 100), bools. A refused value prints "bad \"<option>\" value:
// <value>" (the option up to where its value starts), an unknown option
// "bad \"<option>\" parameter" (up to where the unknown part starts); then
// the usage text ends the runtime. Consumed words are squeezed out of the
// command line.

#define QRTS_ALC_PARAM_MAX 99

// Row marks: a sub-option of carrier migration, unknown to a kind that does
// not migrate carriers; a sub-option that names only itself when its value
// is refused.
#define QRTS_ALC_OPT_MIGRATION QRTS_OPT_MARK1
#define QRTS_ALC_OPT_NAME_ONLY QRTS_OPT_MARK2

// The whole record being filled, and the number of dirty CPU schedulers
// (-Mdai max).
struct QrtsAlcOptData {
    // Needed beside the reader's record pointer, which in a kind's table points at that kind
    // alone: kind_atags also sets a field that belongs to no kind.
    QrtsAllocInit* init;
    int dirty_cpu_schedulers;
};

// A null value means that the name itself is unknown and selects the "parameter" message.
// Otherwise the value is shown as given.
QRTS_NORETURN static void refuse_alloc_option(const QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    // The one added to word skips the leading '-', so a refused strategy for sl_alloc is shown as
    // "MSas". A row marked name-only starts at the sub-option instead and shows just "atags".
    const char* from = value && row && (row->flags & QRTS_ALC_OPT_NAME_ONLY) ? r->name_start : r->word + 1;
    const char* to = value ? r->rest : r->name_start;
    char shown[QRTS_ALC_PARAM_MAX + 1];
    // The precision limits the copy to the span between the two pointers, which has no terminator
    // of its own. Longer text is cut to 99 characters.
    snprintf(shown, sizeof(shown), "%.*s", (int)(to - from), from);
    if (value)
        qrts_fprintf(stderr, "bad \"%s\" value: %s\n", shown, value);
    else
        qrts_fprintf(stderr, "bad \"%s\" parameter\n", shown);
    // This call must not return, since the function is declared not to and its callers go on as if
    // the option were good.
    qrts_opt_usage();
}

// Hook of the option reader, also called by u_kinds_option, telling whether the row exists for the
// current record.
static bool kind_admits(const QrtsOptRead* r, const QrtsOpt* row)
{
    // The order of the test matters: the record is read as a kind only when the row has the
    // migration mark, which occurs only in qrts_kind_opts. For rows of other tables the record may
    // be the whole settings record.
    return !(row->flags & QRTS_ALC_OPT_MIGRATION) || ((const QrtsAllctrKindInit*)r->record)->may_migrate;
}

// The result says whether the word was readable, and the flag behind the pointer which of the two
// it was. Matching is exact, so "True" or "1" is refused.
static bool is_bool(const char* value, bool* on)
{
    *on = strcmp(value, "true") == 0;
    // The flag has been written even when this returns false, so callers test the result first.
    return *on || strcmp(value, "false") == 0;
}

struct QrtsStrategyName {
    const char* name;
    int as;
    int ao;  // best fit
    int blk_order;
    int crr_order;
    // Set for the strategies that are not address-order first fit, which carrier migration cannot
    // use.
    int clears_acul;
    // Such a name is refused for every kind but test_alloc.
    int test_only;
};

// Names are compared whole, so unlike in the option tables a name that begins another one, such as
// "aoff" and "aoffcbf", may stand anywhere.
static const QrtsStrategyName qrts_strategy_names[] = {
    {"bf", QRTS_ALC_STRAT_BF, 0, 0, 0, 1, 0},
    {"aobf", QRTS_ALC_STRAT_BF, 1, 0, 0, 1, 0},
    {"gf", QRTS_ALC_STRAT_GF, 0, 0, 0, 1, 0},
    {"af", QRTS_ALC_STRAT_AF, 0, 0, 0, 1, 0},
    {"aoff", QRTS_ALC_STRAT_AOFF, 0, QRTS_ALC_ORDER_ADDRESS, QRTS_ALC_ORDER_ADDRESS, 0, 0},
    {"aoffcbf", QRTS_ALC_STRAT_AOFF, 0, QRTS_ALC_ORDER_BF, QRTS_ALC_ORDER_ADDRESS, 0, 0},
    {"aoffcaobf", QRTS_ALC_STRAT_AOFF, 0, QRTS_ALC_ORDER_ADDRESS_BF, QRTS_ALC_ORDER_ADDRESS, 0, 0},
    {"ageffcaoff", QRTS_ALC_STRAT_AOFF, 0, QRTS_ALC_ORDER_ADDRESS, QRTS_ALC_ORDER_AGE, 0, 0},
    {"ageffcbf", QRTS_ALC_STRAT_AOFF, 0, QRTS_ALC_ORDER_BF, QRTS_ALC_ORDER_AGE, 0, 0},
    {"ageffcaobf", QRTS_ALC_STRAT_AOFF, 0, QRTS_ALC_ORDER_ADDRESS_BF, QRTS_ALC_ORDER_AGE, 0, 0},
    {"chaosff", QRTS_ALC_STRAT_AOFF, 0, QRTS_ALC_ORDER_CHAOS, QRTS_ALC_ORDER_CHAOS, 0, 1},
};

// The carrier-pool letters of cp and the allocator numbers they name.
static const struct {
    // Apart from '@', these are the letters that select the same kinds after -M. test_alloc has no
    // letter here but can still name its own pool with ':'.
    char letter;
    int alloc_no;
} qrts_cp_letters[] = {
    {'@', QRTS_ALC_A_SYS_ALLOC}, {'B', QRTS_ALC_A_BINARY_ALLOC}, {'D', QRTS_ALC_A_STD_ALLOC},
    {'E', QRTS_ALC_A_QTS_ALLOC}, {'F', QRTS_ALC_A_FIX_ALLOC},    {'H', QRTS_ALC_A_QHEAP_ALLOC},
    {'L', QRTS_ALC_A_LL_ALLOC},  {'R', QRTS_ALC_A_DRIVER_ALLOC}, {'S', QRTS_ALC_A_SL_ALLOC},
};

// acul (row value 0) and acful (1): "de" gives the kind's default, else a
// percent of at most 100.
static bool kind_acul(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    // Holds for the callbacks of qrts_kind_opts in general: their tables are opened through
    // QRTS_ALC_KIND_TABLE, which makes one kind the record.
    QrtsAllctrKindInit* k = (QrtsAllctrKindInit*)r->record;
    const int a = k->init.alloc_no;
    const bool acul = row->value == 0;
    Uint64 v;
    // The default depends on the kind, so "-Muacul de" gives ll_alloc 85, qheap_alloc 45 and the
    // other six 60. For acful the figures are 65, 25 and 40.
    if (strcmp(value, "de") == 0)
        v = a == QRTS_ALC_A_LL_ALLOC      ? (acul ? 85 : 65)
            : a == QRTS_ALC_A_QHEAP_ALLOC ? (acul ? 45 : 25)
                                          : (acul ? 60 : 40);
    else if (!qrts_opt_number(value, 0, 100, &v))
        return false;
    *(acul ? &k->init.acul : &k->init.acful) = v;
    return true;
}

static bool kind_strategy(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    QrtsAllctrKindInit* k = (QrtsAllctrKindInit*)r->record;
    const QrtsStrategyName* s = nullptr;
    for (const QrtsStrategyName& cand : qrts_strategy_names)
        if (strcmp(value, cand.name) == 0)
            s = &cand;
    // The test-only check also means that "-Muas chaosff" is refused, as test_alloc is not among
    // the eight kinds.
    if (!s || (s->test_only && k->init.alloc_no != QRTS_ALC_A_TEST_ALLOC))
        return false;
    k->as = s->as;
    // ao and the two orders are each written only for the strategy that start_instance passes them
    // to, so the unused ones keep their earlier values.
    if (s->as == QRTS_ALC_STRAT_BF)
        k->ao = s->ao;
    if (s->as == QRTS_ALC_STRAT_AOFF) {
        k->blk_order = s->blk_order;
        k->crr_order = s->crr_order;
    }
    // With a nonzero acul left standing, qrts_alloc_configure would replace the strategy just
    // chosen by address-order first fit. Flags apply in turn, so an acul given after "as bf"
    // brings migration and that replacement back.
    if (s->clears_acul)
        k->init.acul = k->init.acful = 0;
    return true;
}

// atags: true, false, or code (tags then hold code addresses, for every kind).
static bool kind_atags(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    QrtsAllctrKindInit* k = (QrtsAllctrKindInit*)r->record;
    bool on;
    // Code tagging is stored twice: as 2 in this kind and as a flag in the shared framework
    // settings.
    if (strcmp(value, "code") == 0) {
        k->init.atags = 2;
        ((QrtsAlcOptData*)r->data)->init->alloc_util.atags_code = 1;
    } else if (is_bool(value, &on)) {
        k->init.atags = on;
    } else {
        return false;
    }
    return true;
}

// cp: one letter naming the carrier pool, ':' the kind's own.
static bool kind_carrier_pool(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    QrtsAllctrKindInit* k = (QrtsAllctrKindInit*)r->record;
    // Accepts exactly one character. The empty value is caught by the first test, before the
    // second character would be read past the end.
    if (!value[0] || value[1])
        return false;
    // The -1 stands for "not found" and is replaced by the loop when the letter is listed. Since
    // ':' is not in the list, the kind's own number survives the loop.
    int pool = value[0] == ':' ? k->init.alloc_no : -1;
    for (const auto& cp : qrts_cp_letters)
        if (cp.letter == value[0])
            pool = cp.alloc_no;
    if (pool < 0)
        return false;
    k->init.cp = pool;
    return true;
}

// e: a kind that may not be disabled refuses false.
static bool kind_enable(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    QrtsAllctrKindInit* k = (QrtsAllctrKindInit*)r->record;
    bool on;
    // Refuses false for temp_alloc and literal_alloc, whose may_disable is 0. True is accepted for
    // any kind.
    if (!is_bool(value, &on) || (!on && !k->may_disable))
        return false;
    k->enable = on;
    return true;
}

// mbsd: at least 1.
static bool kind_mbsd(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    Uint64 v;
    // The 0 is read as valid and then raised to 1, so it is not reported as a bad value.
    if (!qrts_opt_number(value, 0, UINT64_MAX, &v))
        return false;
    ((QrtsAllctrKindInit*)r->record)->mbsd = v < 1 ? 1 : v;
    return true;
}

// t: a kind without thread-specific instances refuses true; false also ends
// carrier migration.
static bool kind_threads(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    QrtsAllctrKindInit* k = (QrtsAllctrKindInit*)r->record;
    bool on;
    // Only literal_alloc has may_thread 0. Giving it false is accepted and changes nothing there.
    if (!is_bool(value, &on) || (on && !k->may_thread))
        return false;
    k->t = on;
    // Clearing both limits is what keeps t at 0: qrts_alloc_configure makes any kind but
    // temp_alloc with a nonzero acul thread-preferred again.
    if (!on)
        k->init.acul = k->init.acful = 0;
    return true;
}

// This form addresses the whole settings record, the next one a field of a kind's init part. A row
// must use the form that fits the record its table is read with.
#define QRTS_ALC_INIT(f) QRTS_OPT_FIELD(QrtsAllocInit, f)
#define QRTS_ALC_KIND(f) QRTS_OPT_FIELD(QrtsAllctrKindInit, init.f)
// A kind's size that, once given, is not scaled to the scheduler count.
#define QRTS_ALC_GIVEN(mark) QRTS_OPT_FIELD(QrtsAllctrKindInit, mark)
// The shift turns kilobytes into bytes, so "mmbcs 128" stores 131072. The maximum 2^54 would shift
// to 2^64, one more than 64 bits hold, which is why it can stand for unlimited.
#define QRTS_ALC_KB(n, t, given)                                                                               \
    QrtsOpt{.name = n, .kind = QRTS_OPT_NUMBER, .flags = QRTS_OPT_UNLIMITED, .shift = 10, .target = t, .min = 0, \
            .max = (Uint64)1 << 54, .clear = given}
// The same with megabytes: 2^44 shifted by 20 is again 2^64. These rows have no field to clear, as
// no size given in megabytes is scaled later.
#define QRTS_ALC_MB(n, t)                                                                                      \
    QrtsOpt{.name = n, .kind = QRTS_OPT_NUMBER, .flags = QRTS_OPT_UNLIMITED, .shift = 20, .target = t, .min = 0, \
            .max = (Uint64)1 << 44}
// The marks let a row be tied to carrier migration, and given names the field cleared when the
// flag is used.
#define QRTS_ALC_AMOUNT(n, t, marks, given) \
    QrtsOpt{.name = n, .kind = QRTS_OPT_NUMBER, .flags = marks, .target = t, .min = 0, .max = UINT64_MAX, .clear = given}
#define QRTS_ALC_PERCENT(n, t) \
    QrtsOpt{.name = n, .kind = QRTS_OPT_NUMBER, .flags = QRTS_OPT_CLAMP, .target = t, .min = 0, .max = 100}
#define QRTS_ALC_CALL(n, fn, v, marks) QrtsOpt{.name = n, .kind = QRTS_OPT_CALL, .flags = marks, .value = v, .call = fn}
// Catch-all that u_kinds_option recognizes by its refuse kind. It must follow the named rows, or
// they would not be reached.
#define QRTS_ALC_UNKNOWN QRTS_OPT_ROW_REFUSE("", nullptr, QRTS_OPT_SHOW_NOTHING)

// The sub-options of a kind. ORDER MATTERS: asbcst before as.
static const QrtsOpt qrts_kind_opts[] = {
    QRTS_ALC_CALL("acul", kind_acul, 0, QRTS_ALC_OPT_MIGRATION),
    QRTS_ALC_AMOUNT("acnl", QRTS_ALC_KIND(acnl), QRTS_ALC_OPT_MIGRATION, QRTS_OPT_NOWHERE),
    QRTS_ALC_AMOUNT("acfml", QRTS_ALC_KIND(acfml), QRTS_ALC_OPT_MIGRATION, QRTS_OPT_NOWHERE),
    QRTS_ALC_CALL("acful", kind_acul, 1, QRTS_ALC_OPT_MIGRATION),
    QRTS_ALC_KB("asbcst", QRTS_ALC_KIND(asbcst), QRTS_OPT_NOWHERE),
    QRTS_ALC_CALL("as", kind_strategy, 0, 0),
    QRTS_ALC_CALL("atags", kind_atags, 0, QRTS_ALC_OPT_NAME_ONLY),
    QRTS_ALC_CALL("cp", kind_carrier_pool, 0, QRTS_ALC_OPT_MIGRATION),
    QRTS_ALC_CALL("e", kind_enable, 0, 0),
    QRTS_ALC_KB("lmbcs", QRTS_ALC_KIND(lmbcs), QRTS_ALC_GIVEN(default_lmbcs)),
    QRTS_ALC_AMOUNT("mbcgs", QRTS_ALC_KIND(mbcgs), 0, QRTS_OPT_NOWHERE),
    QRTS_ALC_CALL("mbsd", kind_mbsd, 0, 0),
    QRTS_ALC_KB("mmbcs", QRTS_ALC_KIND(mmbcs), QRTS_ALC_GIVEN(default_mmbcs)),
    QRTS_ALC_AMOUNT("mmmbc", QRTS_ALC_KIND(mmmbc), 0, QRTS_ALC_GIVEN(default_mmmbc)),
    QRTS_ALC_AMOUNT("mmsbc", QRTS_ALC_KIND(mmsbc), 0, QRTS_OPT_NOWHERE),
    QRTS_ALC_PERCENT("rsbcmt", QRTS_ALC_KIND(rsbcmt)),
    QRTS_ALC_PERCENT("rsbcst", QRTS_ALC_KIND(rsbcst)),
    QRTS_ALC_PERCENT("rmbcmt", QRTS_ALC_KIND(rmbcmt)),
    QRTS_OPT_ROW_BOOL("ramv", QRTS_ALC_KIND(ramv), nullptr),
    QRTS_ALC_KB("sbct", QRTS_ALC_KIND(sbct), QRTS_OPT_NOWHERE),
    QRTS_ALC_KB("smbcs", QRTS_ALC_KIND(smbcs), QRTS_ALC_GIVEN(default_smbcs)),
    QRTS_ALC_CALL("t", kind_threads, 0, 0),
    QRTS_ALC_UNKNOWN,
    QRTS_OPT_ROW_END,
};

// -MMlp: large pages for both mappers.
static bool mmap_large_pages(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    QrtsAllocInit* init = (QrtsAllocInit*)r->record;
    // Takes "on" and "off" and not the true and false of the other switches, hence no is_bool
    // here.
    bool on = strcmp(value, "on") == 0;
    if (!on && strcmp(value, "off") != 0)
        return false;
    // The two mappers have separate settings, so both are written to keep them alike.
    init->mmap.lp = init->lit_mmap.lp = on;
    return true;
}

// -MM: the segment allocator and the default mapper.
static const QrtsOpt qrts_mseg_opts[] = {
    QRTS_ALC_KB("amcbf", QRTS_ALC_INIT(mseg.amcbf), QRTS_OPT_NOWHERE),
    QRTS_ALC_AMOUNT("rmcbf", QRTS_ALC_INIT(mseg.rmcbf), 0, QRTS_OPT_NOWHERE),
    QRTS_ALC_AMOUNT("mcs", QRTS_ALC_INIT(mseg.mcs), 0, QRTS_OPT_NOWHERE),
    QRTS_ALC_MB("scs", QRTS_ALC_INIT(mmap.scs)),
    QRTS_OPT_ROW_BOOL("sco", QRTS_ALC_INIT(mmap.sco), nullptr),
    QRTS_OPT_ROW_BOOL("scrpm", QRTS_ALC_INIT(mmap.scrpm), nullptr),
    QRTS_ALC_AMOUNT("scrfsd", QRTS_ALC_INIT(mmap.scrfsd), 0, QRTS_OPT_NOWHERE),
    QRTS_ALC_CALL("lp", mmap_large_pages, 0, 0),
    QRTS_ALC_UNKNOWN,
    QRTS_OPT_ROW_END,
};

// -MY: the malloc layer, which cannot be disabled; its implementation is
// always the C library's (the name given is read and ignored).
static const QrtsOptChoice qrts_only_true[] = {{"true", 1}, {nullptr, 0}};

// The bound of tt and tp is the largest kilobyte count whose bytes fit a signed 32-bit integer:
// 2097151 times 1024 is 2147482624, and one more would give 2^31.
static const QrtsOpt qrts_malloc_opts[] = {
    QRTS_OPT_ROW_CHOICE("e", QRTS_OPT_NOWHERE, qrts_only_true, nullptr),
    QRTS_OPT_ROW_SKIP("m"),
    QrtsOpt{.name = "tt", .kind = QRTS_OPT_NUMBER, .shift = 10, .target = QRTS_ALC_INIT(trim_threshold), .min = 0,
            .max = 2097151},
    QrtsOpt{.name = "tp", .kind = QRTS_OPT_NUMBER, .shift = 10, .target = QRTS_ALC_INIT(top_pad), .min = 0,
            .max = 2097151},
    QRTS_ALC_UNKNOWN,
    QRTS_OPT_ROW_END,
};

// -Mu followed by a name that is not the framework's: the kind sub-option,
// with one value, for each of the eight kinds.
static bool u_kinds_option(QrtsOptRead* r, const QrtsOpt* row, const char* unused)
{
    // The record is fetched through data because the loop below moves the reader's own record
    // pointer from kind to kind.
    QrtsAllocInit* init = ((QrtsAlcOptData*)r->data)->init;
    // Looks the same word up again, this time among the sub-options of a kind, and moves rest to
    // where the value starts.
    const QrtsOpt* opt = qrts_opt_match(qrts_kind_opts, r->name_start, &r->rest);
    if (opt->kind == QRTS_OPT_REFUSE)
        qrts_opt_refuse(r, opt, nullptr);
    // All eight kinds must know the option before its value is fetched, so an unknown one is
    // reported as a parameter and not as a bad value.
    for (int a : qrts_u_kinds) {
        r->record = &init->kind[a];
        if (!kind_admits(r, opt))
            qrts_opt_refuse(r, opt, nullptr);
    }
    // Fetched once and shared by the eight kinds, since one flag carries one value. Each kind
    // still judges it for itself below, and one refusal ends the runtime.
    const char* value = qrts_opt_value(r, opt);
    for (int a : qrts_u_kinds)
        if (!qrts_opt_apply(r, opt, value, &init->kind[a]))
            qrts_opt_refuse(r, opt, value);
    return true;
}

// -Mu: the framework's parameters, else a sub-option of the eight kinds.
static const QrtsOpt qrts_framework_opts[] = {
    QRTS_ALC_KB("ycs", QRTS_ALC_INIT(alloc_util.ycs), QRTS_OPT_NOWHERE),
    QRTS_ALC_AMOUNT("mmc", QRTS_ALC_INIT(alloc_util.mmc), 0, QRTS_OPT_NOWHERE),
    QRTS_OPT_ROW_BOOL("sac", QRTS_ALC_INIT(alloc_util.sac), nullptr),
    QRTS_OPT_ROW_BOOL("madtn", QRTS_ALC_INIT(alloc_util.madtn), nullptr),
    QRTS_ALC_CALL("", u_kinds_option, 0, QRTS_OPT_NO_VALUE),
    QRTS_OPT_ROW_END,
};

// -Mea: presets; an unknown preset is an unknown parameter.
static bool preset(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    QrtsAllocInit* init = (QrtsAllocInit*)r->record;
    if (strcmp(value, "min") == 0 || strcmp(value, "max") == 0) {
        // The second letter tells the two apart: 'a' in "max" enables, 'i' in "min" disables. The
        // other settings of the kinds are kept, and temp_alloc, literal_alloc and test_alloc are
        // not touched.
        for (int a : qrts_u_kinds)
            init->kind[a].enable = value[1] == 'a';
        return true;
    }
    bool r9c = strcmp(value, "r9c") == 0;
    // Passing no value makes the refusal print the "parameter" message.
    if (!r9c && strcmp(value, "r10b") != 0 && strcmp(value, "r11b") != 0)
        qrts_opt_refuse(r, row, nullptr);
    static const int restored[] = {
        QRTS_ALC_A_SL_ALLOC,     QRTS_ALC_A_STD_ALLOC,    QRTS_ALC_A_LL_ALLOC,
        QRTS_ALC_A_TEMP_ALLOC,   QRTS_ALC_A_QHEAP_ALLOC,  QRTS_ALC_A_BINARY_ALLOC,
        QRTS_ALC_A_QTS_ALLOC,    QRTS_ALC_A_DRIVER_ALLOC, QRTS_ALC_A_FIX_ALLOC,
    };
    // Flags given for these nine kinds before the preset are lost, while later ones apply on top
    // of it. literal_alloc and test_alloc keep what they have.
    for (int a : restored)
        set_kind_defaults(&init->kind[a], a);
    // Off in all three presets that get this far; "r9c" switches off four more, leaving ll_alloc,
    // qheap_alloc, fix_alloc and temp_alloc enabled.
    init->kind[QRTS_ALC_A_DRIVER_ALLOC].enable = 0;
    if (r9c) {
        for (int a : {QRTS_ALC_A_SL_ALLOC, QRTS_ALC_A_STD_ALLOC, QRTS_ALC_A_BINARY_ALLOC, QRTS_ALC_A_QTS_ALLOC})
            init->kind[a].enable = 0;
    }
    for (int a : qrts_u_kinds) {
        QrtsAllctrKindInit* k = &init->kind[a];
        // Together with the cleared acul below this holds through qrts_alloc_configure: each of
        // the eight kinds stays one shared instance, keeps the strategy from set_kind_defaults,
        // and has its sizes left unscaled.
        k->t = 0;
        k->init.ramv = 0;
        k->init.acul = k->init.acful = 0;
        k->init.lmbcs = 5242880;
    }
    return true;
}

static const QrtsOpt qrts_preset_opts[] = {
    QRTS_ALC_CALL("a", preset, 0, 0),
    QRTS_ALC_UNKNOWN,
    QRTS_OPT_ROW_END,
};

// -Mdai: dirty allocator instances, "max" for one per dirty CPU scheduler.
static bool dirty_alloc_instances(QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    // Read in 64 bits and capped at INT32_MAX before narrowing, so that a count like 2^32 does not
    // turn into 0. qrts_alloc_configure lowers it further to the number of dirty CPU schedulers.
    Uint64 v;
    if (strcmp(value, "max") == 0)
        v = (Uint64)((QrtsAlcOptData*)r->data)->dirty_cpu_schedulers;
    else if (!qrts_opt_number(value, 0, UINT64_MAX, &v))
        return false;
    ((QrtsAllocInit*)r->record)->dirty_alloc_insts = v > (Uint64)INT32_MAX ? INT32_MAX : (int)v;
    return true;
}

static const QrtsOpt qrts_dirty_opts[] = {
    QRTS_ALC_CALL("ai", dirty_alloc_instances, 0, 0),
    QRTS_ALC_UNKNOWN,
    QRTS_OPT_ROW_END,
};

// The 1 makes qrts_alloc_start lock the memory of the process before it sets anything up.
static const QrtsOptChoice qrts_lock_memory[] = {{"all", 1}, {"no", 0}, {nullptr, 0}};

static const QrtsOpt qrts_lock_opts[] = {
    QRTS_OPT_ROW_CHOICE("pm", QRTS_ALC_INIT(lock_physical_memory), qrts_lock_memory, nullptr),
    QRTS_ALC_UNKNOWN,
    QRTS_OPT_ROW_END,
};

// Opens the sub-options with the record moved to kind[a], which is what lets one table and one set
// of callbacks serve all kinds.
#define QRTS_ALC_KIND_TABLE(letter, a) QRTS_OPT_ROW_TABLE(letter, QRTS_ALC_INIT(kind[a]), qrts_kind_opts)

// -MI: the literal mapper's super-carrier size, else literal_alloc's sub-options.
static const QrtsOpt qrts_literal_opts[] = {
    QRTS_ALC_MB("scs", QRTS_ALC_INIT(lit_mmap.scs)),
    QRTS_ALC_KIND_TABLE("", QRTS_ALC_A_LITERAL_ALLOC),
    QRTS_OPT_ROW_END,
};

// The letter after -M.
static const QrtsOpt qrts_alloc_letters[] = {
    QRTS_OPT_ROW_TABLE("M", QRTS_OPT_NOWHERE, qrts_mseg_opts),
    QRTS_OPT_ROW_TABLE("Y", QRTS_OPT_NOWHERE, qrts_malloc_opts),
    QRTS_OPT_ROW_TABLE("u", QRTS_OPT_NOWHERE, qrts_framework_opts),
    QRTS_OPT_ROW_TABLE("e", QRTS_OPT_NOWHERE, qrts_preset_opts),
    QRTS_OPT_ROW_TABLE("d", QRTS_OPT_NOWHERE, qrts_dirty_opts),
    QRTS_OPT_ROW_TABLE("l", QRTS_OPT_NOWHERE, qrts_lock_opts),
    QRTS_OPT_ROW_TABLE("I", QRTS_OPT_NOWHERE, qrts_literal_opts),
    QRTS_ALC_KIND_TABLE("B", QRTS_ALC_A_BINARY_ALLOC),
    QRTS_ALC_KIND_TABLE("D", QRTS_ALC_A_STD_ALLOC),
    QRTS_ALC_KIND_TABLE("E", QRTS_ALC_A_QTS_ALLOC),
    QRTS_ALC_KIND_TABLE("F", QRTS_ALC_A_FIX_ALLOC),
    QRTS_ALC_KIND_TABLE("H", QRTS_ALC_A_QHEAP_ALLOC),
    QRTS_ALC_KIND_TABLE("L", QRTS_ALC_A_LL_ALLOC),
    QRTS_ALC_KIND_TABLE("R", QRTS_ALC_A_DRIVER_ALLOC),
    QRTS_ALC_KIND_TABLE("S", QRTS_ALC_A_SL_ALLOC),
    QRTS_ALC_KIND_TABLE("T", QRTS_ALC_A_TEMP_ALLOC),
    QRTS_ALC_KIND_TABLE("Z", QRTS_ALC_A_TEST_ALLOC),
    QRTS_ALC_UNKNOWN,
    QRTS_OPT_ROW_END,
};

static const QrtsOpt qrts_alloc_opts[] = {
    QRTS_OPT_ROW_TABLE("M", QRTS_OPT_NOWHERE, qrts_alloc_letters),
    QRTS_OPT_ROW_END,
};

// Works in two passes: the first reads the flags and leaves null entries behind, the second closes
// the gaps. Flags take effect from left to right, so a later one overrides an earlier one.
static void read_options(QrtsAllocInit* init, int* argc, char** argv, int dirty_cpu)
{
    const QrtsOptFamily family = {qrts_alloc_opts, true, true, true, refuse_alloc_option, kind_admits};
    QrtsAlcOptData data = {init, dirty_cpu};
    for (int i = 1; i < *argc; i++) {
        char* arg = argv[i];
        // Null entries are passed over here and dropped by the second pass.
        if (!arg)
            continue;
        // Words after "--" are not read, even those starting with -M, and they stay on the command
        // line along with the "--" itself.
        if (strcmp(arg, "--") == 0)
            break;
        if (arg[0] == '-' && arg[1] == 'M') {
            // The reader gets the address of i and may move it on to a value in the next word, so
            // the flag's own place is kept in order to clear it.
            const int at = i;
            qrts_opt_read(&family, *argc, argv, &i, init, &data);
            argv[at] = nullptr;
        }
    }
    // Entry 0 is left alone. If entries 1 and 2 of four were consumed, entry 3 moves to 1, entries
    // 2 and 3 become null, and the count ends as 2.
    int j = 1;
    for (int i = 1; i < *argc; i++)
        if (argv[i])
            argv[j++] = argv[i];
    // For an empty command line j is still 1, and storing it would raise the count from 0.
    if (*argc > 0) {
        for (int i = j; i < *argc; i++)
            argv[i] = nullptr;
        *argc = j;
    }
}

// ---------------------------------------------------------------------------
// Configuration and start.

void qrts_alloc_configure(QrtsAllocInit* init, int* argc, char** argv, int schedulers, int dirty_cpu_schedulers)
{
    set_defaults(init);
    // Without a command line the defaults go straight to the adjustments below.
    if (argc && argv)
        read_options(init, argc, argv, dirty_cpu_schedulers);

    // The smaller of the two counts wins: "-Mdai 10" with 4 dirty CPU schedulers gives 4
    // instances.
    int dai = init->dirty_alloc_insts < dirty_cpu_schedulers ? init->dirty_alloc_insts : dirty_cpu_schedulers;
    init->dirty_alloc_insts = dai;

    // temp_alloc never migrates carriers; every other kind with a usage limit
    // for abandoning carriers becomes thread-preferred on address-order first
    // fit, which carrier migration needs.
    QrtsAllctrKindInit* temp = &init->kind[QRTS_ALC_A_TEMP_ALLOC];
    temp->init.acul = temp->init.acful = 0;
    for (int a : qrts_framework_kinds) {
        QrtsAllctrKindInit* k = &init->kind[a];
        if (a == QRTS_ALC_A_TEMP_ALLOC)
            continue;
        if (k->init.acul != 0) {
            // Overrides any "t" given earlier. Only the sign counts for now; the number is filled
            // in further down.
            k->t = -1;
            // An address-order strategy chosen by a flag keeps its own orders. std_alloc, by
            // default BF with acul 60, is changed here.
            if (k->as != QRTS_ALC_STRAT_AOFF) {
                k->as = QRTS_ALC_STRAT_AOFF;
                k->blk_order = QRTS_ALC_ORDER_BF;
                k->crr_order = QRTS_ALC_ORDER_ADDRESS;
            }
        }
        // Keeps acful from exceeding acul: 65 against an acul of 60 becomes 60, and an acul of 0
        // forces acful to 0 as well.
        if (k->init.acful > k->init.acul)
            k->init.acful = k->init.acul;
    }

    // One instance per scheduler and per dirty allocator instance, plus
    // instance 0 for every other thread: temp_alloc thread-specific, the
    // others thread-preferred, with carriers the smaller the more instances
    // share the memory.
    Uint s = (Uint)schedulers;
    // With 8 schedulers and 2 dirty instances t becomes 10. install_kind adds one for instance 0,
    // which makes 11.
    if (temp->t != 0)
        temp->t = schedulers + dai;
    for (int a : qrts_framework_kinds) {
        QrtsAllctrKindInit* k = &init->kind[a];
        if (a == QRTS_ALC_A_TEMP_ALLOC || k->t == 0)
            continue;
        // The count replaces whatever nonzero t was there, so even a kind set to 1 by "t true"
        // ends thread-preferred.
        k->t = -(schedulers + dai);
        // The marks are cleared when a size comes from a flag, which is then used as given. With 8
        // schedulers the default mmbcs of 131072 becomes 32768, lmbcs 10485760 becomes 5242880 and
        // smbcs 1048576 becomes 262144. The scheduler count is a divisor and must be at least 1.
        if (k->default_mmbcs)
            k->init.mmbcs /= s < 4 ? s : 4;
        if (k->default_lmbcs)
            k->init.lmbcs /= s < 2 ? s : 2;
        if (k->default_smbcs)
            k->init.smbcs /= s < 4 ? s : 4;
    }

    // A fit serves only the scheduler-bound instances of a thread-specific temp_alloc.
    for (int a : qrts_framework_kinds) {
        QrtsAllctrKindInit* k = &init->kind[a];
        // Has to come after t is settled. A kind other than temp_alloc that was given "as af"
        // therefore runs GF.
        if (k->as == QRTS_ALC_STRAT_AF && (a != QRTS_ALC_A_TEMP_ALLOC || k->t == 0))
            k->as = QRTS_ALC_STRAT_GF;
    }

    init->mseg.nos = s;
    init->mseg.ndai = (Uint)dai;
}

// ---------------------------------------------------------------------------
// Installing and starting the kinds.

// Instance 0 of every kind lives here; the other instances of a threaded
// kind in one block from the malloc layer.
alignas(QRTS_CACHE_LINE_SIZE) static byte qrts_kind_area[QRTS_ALC_A_COUNT][QRTS_ALLCTR_AREA_SIZE];

// The order in which the kinds are installed and started.
static const int qrts_start_order[] = {
    QRTS_ALC_A_TEMP_ALLOC,   QRTS_ALC_A_SL_ALLOC,     QRTS_ALC_A_STD_ALLOC,   QRTS_ALC_A_LL_ALLOC,
    QRTS_ALC_A_QHEAP_ALLOC,  QRTS_ALC_A_BINARY_ALLOC, QRTS_ALC_A_QTS_ALLOC,   QRTS_ALC_A_DRIVER_ALLOC,
    QRTS_ALC_A_FIX_ALLOC,    QRTS_ALC_A_LITERAL_ALLOC, QRTS_ALC_A_TEST_ALLOC,
};

// The entry points of one instance form: {alloc, realloc, realloc that always
// moves, free}.
struct QrtsAlcuEntries {
    // Initialized by position in the three tables below, so the field order must not change
    // without them.
    void* (*alloc)(QrtsAlcType, void*, Uint);
    void* (*realloc)(QrtsAlcType, void*, void*, Uint);
    // Chosen in place of the plain realloc when the kind's ramv is set.
    void* (*realloc_mv)(QrtsAlcType, void*, void*, Uint);
    void (*free)(QrtsAlcType, void*, void*);
};

static const QrtsAlcuEntries qrts_entries_ts = {qrts_alcu_alloc_ts, qrts_alcu_realloc_ts, qrts_alcu_realloc_mv_ts,
                                                qrts_alcu_free_ts};
static const QrtsAlcuEntries qrts_entries_thr_spec = {qrts_alcu_alloc_thr_spec, qrts_alcu_realloc_thr_spec,
                                                      qrts_alcu_realloc_mv_thr_spec, qrts_alcu_free_thr_spec};
static const QrtsAlcuEntries qrts_entries_thr_pref = {qrts_alcu_alloc_thr_pref, qrts_alcu_realloc_thr_pref,
                                                      qrts_alcu_realloc_mv_thr_pref, qrts_alcu_free_thr_pref};

// The realloc entry of fix_alloc: a fixed-size block never changes size.
static void* fix_realloc_refused(QrtsAlcType type, void*, void*, Uint)
{
    // No value is returned, so this relies on qrts_exit not coming back.
    qrts_exit(QRTS_EXIT_ABORT, "Attempt to reallocate a block of the fixed size type %s\n",
              qrts_alc_n2td[qrts_alc_type_number(type) & 255]);
}

// Fills the kind's entries in the three global tables and allocates nothing; start_kind later
// reads the instance count from there.
static void install_kind(int a, QrtsAllctrKindInit* k)
{
    // A forced kind is enabled no matter what the flags or a preset said.
    if (k->init.force)
        k->enable = 1;
    QrtsAllctrThrSpec* tspec = &qrts_allctr_thr_spec[a];
    *tspec = QrtsAllctrThrSpec{0, 0, a, 0, nullptr};
    QrtsAllctrInfo* info = &qrts_allctrs_info[a];
    info->thr_spec = 0;
    // A disabled kind is served by the malloc layer. Returning here leaves its enabled mark 0,
    // which keeps install_and_start from starting it, and leaves fix_alloc's realloc unrefused.
    if (!k->enable) {
        qrts_allctrs[a] = QrtsAllctrFunctions{qrts_sys_alloc, qrts_sys_realloc, qrts_sys_free, nullptr};
        *info = QrtsAllctrInfo{0, 0, 0, nullptr};
        return;
    }
    const QrtsAlcuEntries* e;
    if (k->t == 0) {
        // All threads share the one instance, so settings that say it is not thread safe end the
        // runtime.
        if (!k->init.ts)
            qrts_exit(QRTS_EXIT_ABORT, "%salloc is not thread safe\n", k->init.name_prefix);
        e = &qrts_entries_ts;
    } else {
        e = k->t > 0 ? &qrts_entries_thr_spec : &qrts_entries_thr_pref;
        tspec->enabled = 1;
        tspec->thr_pref = k->t < 0;
        // The magnitude of t plus instance 0, so -10 gives 11.
        tspec->size = (k->t < 0 ? -k->t : k->t) + 1;
        info->thr_spec = tspec->size;
    }
    qrts_allctrs[a] = QrtsAllctrFunctions{e->alloc, k->init.ramv ? e->realloc_mv : e->realloc, e->free, nullptr};
    // Comes after the choice by ramv, since it must replace either realloc form.
    if (k->init.fix_type_size)
        qrts_allctrs[a].realloc = fix_realloc_refused;
    info->alloc_util = 1;
    info->enabled = 1;
    info->extra = nullptr;
}

// Takes memory straight from the malloc layer, so it works before any kind has started. A failure
// ends the runtime, and callers need no null check.
static void* alloc_kind_memory(const char* what, const char* prefix, Uint size)
{
    void* p = qrts_sys_alloc(0, nullptr, size);
    if (!p)
        qrts_exit(QRTS_EXIT_ABORT, "Failed to allocate %s for %salloc\n", what, prefix);
    return p;
}

static byte* align_up(void* p)
{
    // Correct only for a line size that is a power of two. With 64, address 0x1004 becomes 0x1040
    // and an aligned address stays as it is.
    return (byte*)(((UWord)p + QRTS_CACHE_LINE_SIZE - 1) & ~(UWord)(QRTS_CACHE_LINE_SIZE - 1));
}

// Starts one instance of kind k in area; the strategy decides the type.
static QrtsAllctr* start_instance(QrtsAllctrKindInit* k, int as, void* area, const QrtsAllctrInit* in)
{
    // Goes by the strategy passed in and not by the one in the kind, because start_kind may change
    // it for single instances.
    switch (as) {
    case QRTS_ALC_STRAT_GF:
        return qrts_gfalc_start((QrtsGfAllctr*)area, k->mbsd, in);
    case QRTS_ALC_STRAT_BF:
        return qrts_bfalc_start((QrtsBfAllctr*)area, k->ao, in);
    case QRTS_ALC_STRAT_AF:
        return qrts_afalc_start((QrtsAfAllctr*)area, in);
    case QRTS_ALC_STRAT_AOFF: {
        int orders[2] = {k->blk_order, k->crr_order};
        return qrts_aoffalc_start((QrtsAoffAllctr*)area, orders, in);
    }
    default:
        // An unknown strategy comes back as null, which start_kind reports as a failed start.
        return nullptr;
    }
}

// Needs install_kind to have run for this kind, as enabled and size are read from the table it
// fills.
static void start_kind(int a, QrtsAllctrKindInit* k)
{
    QrtsAllctrThrSpec* tspec = &qrts_allctr_thr_spec[a];
    const char* prefix = k->init.name_prefix;
    const int threaded = tspec->enabled;
    const int n = threaded ? tspec->size : 1;

    if (threaded) {
        // The array of instance pointers, then the instance areas from the
        // first line boundary after it.
        Uint array_sz = (Uint)(n + 1) * sizeof(QrtsAllctr*);
        // The added line less one byte leaves room for align_up to move the start of the areas
        // forward without running past the block.
        byte* mem = (byte*)alloc_kind_memory("allocator states", prefix,
                                             (Uint)n * QRTS_ALLCTR_AREA_SIZE + array_sz + QRTS_CACHE_LINE_SIZE - 1);
        tspec->allctr = (QrtsAllctr**)mem;
        byte* areas = align_up(mem + array_sz);
        tspec->allctr[0] = (QrtsAllctr*)qrts_kind_area[a];
        // Instance i takes slot i - 1, because instance 0 sits in the static area.
        for (int i = 1; i < n; i++)
            tspec->allctr[i] = (QrtsAllctr*)(areas + (Uint)(i - 1) * QRTS_ALLCTR_AREA_SIZE);
    }

    // Each instance's fixed-size lists, one line per list.
    QrtsAlcFixList* fix_lists = nullptr;
    if (k->init.fix_type_size) {
        // With a list exactly one line long and the block aligned, no two lists share a cache
        // line.
        static_assert(sizeof(QrtsAlcFixList) == QRTS_CACHE_LINE_SIZE, "a fixed-size list is one line");
        fix_lists = (QrtsAlcFixList*)align_up(alloc_kind_memory(
            "fix lists", prefix, (Uint)n * QRTS_ALC_NO_FIXED_SIZES * sizeof(QrtsAlcFixList) + QRTS_CACHE_LINE_SIZE - 1));
    }

    for (int i = 0; i < n; i++) {
        // A fresh copy for each instance, so the changes below reach neither the next instance nor
        // the stored settings.
        QrtsAllctrInit in = k->init;
        int as = k->as;
        void* area = threaded ? (void*)tspec->allctr[i] : (void*)qrts_kind_area[a];
        if (!area)
            continue;
        if (threaded) {
            // Instances 1 to the number of schedulers each belong to one scheduler and run without
            // thread safety; instance 0 and the dirty ones need it. With 8 schedulers and 2 dirty
            // instances these are 0, 9 and 10.
            in.ts = i == 0 || i > qrts_no_schedulers;
            // Exactly one of tspec and tpref carries the instance count in a threaded kind. For a
            // single instance both keep the template's 0.
            if (tspec->thr_pref) {
                in.tspec = 0;
                in.tpref = tspec->size;
            } else {
                in.tspec = tspec->size;
                in.tpref = 0;
                // A fit is kept for the scheduler-bound instances only, so one temp_alloc can mix
                // both strategies.
                if (in.ts && as == QRTS_ALC_STRAT_AF)
                    as = QRTS_ALC_STRAT_GF;
            }
        }
        // The lists form one array, with each instance owning the next QRTS_ALC_NO_FIXED_SIZES
        // entries.
        if (fix_lists)
            in.fix = fix_lists + (Uint)i * QRTS_ALC_NO_FIXED_SIZES;
        // Taken from the local variable, so that the instance records the strategy it really
        // starts with.
        in.alloc_strat = as;
        in.ix = i;
        QrtsAllctr* started = start_instance(k, as, area, &in);
        if (!started)
            qrts_exit(QRTS_EXIT_ABORT, "Failed to start %salloc\n", prefix);
        qrts_allctrs[a].extra = started;
    }
    // Must follow the loop, which leaves the last instance in this field. A threaded kind needs
    // the table of all its instances here, a single one just its instance.
    if (threaded)
        qrts_allctrs[a].extra = tspec;
    qrts_allctrs_info[a].extra = qrts_allctrs[a].extra;
}

// The dispatch table from init: entry 1 the malloc layer, every other kind
// the framework when enabled, else the malloc layer too; then every kind's
// instances.
static void install_and_start(QrtsAllocInit* init)
{
    // Clearing first lets the check below notice a kind that was never installed.
    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
        qrts_allctrs[a] = QrtsAllctrFunctions{};
        qrts_allctrs_info[a] = QrtsAllctrInfo{};
    }
    qrts_allctrs[QRTS_ALC_A_SYS_ALLOC] = QrtsAllctrFunctions{qrts_sys_alloc, qrts_sys_realloc, qrts_sys_free, nullptr};
    qrts_allctrs_info[QRTS_ALC_A_SYS_ALLOC] = QrtsAllctrInfo{0, 1, 0, nullptr};
    for (int a : qrts_start_order)
        install_kind(a, &init->kind[a]);

    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
        // Runs before any instance starts, so an incomplete dispatch table ends the runtime with
        // the allocator's name and not with a call through a null pointer.
        const QrtsAllctrFunctions* f = &qrts_allctrs[a];
        if (!f->alloc)
            qrts_exit(QRTS_EXIT_ABORT, "Missing alloc function for %s\n", qrts_alc_a2ad[a]);
        if (!f->realloc)
            qrts_exit(QRTS_EXIT_ABORT, "Missing realloc function for %s\n", qrts_alc_a2ad[a]);
        if (!f->free)
            qrts_exit(QRTS_EXIT_ABORT, "Missing free function for %s\n", qrts_alc_a2ad[a]);
    }

    // A second pass, so the dispatch entries of all kinds are in place before the first instance
    // starts.
    for (int a : qrts_start_order)
        if (qrts_allctrs_info[a].enabled)
            start_kind(a, &init->kind[a]);
}

void qrts_alloc_start(QrtsAllocInit* init)
{
    // Done first because MCL_FUTURE covers later mappings, which then includes the memory the
    // allocators take below.
    if (init->lock_physical_memory && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        // Saved at once, since a later library call could change errno.
        int err = errno;
        qrts_exit(1, "Failed to lock physical memory: %s (%d)\n", err ? strerror(err) : "unknown", err);
    }
    qrts_no_dirty_alloc_instances = init->dirty_alloc_insts;
    // Filled by position, so the order of the values must follow the fields of QrtsMsegInit.
    QrtsMsegInit mseg = {init->mseg.amcbf, init->mseg.rmcbf, init->mseg.mcs, init->mseg.nos,
                         init->mseg.ndai,  init->mmap,       init->lit_mmap};
    qrts_mseg_init(&mseg);
    QrtsAlcuInit alcu = {init->alloc_util.ycs, init->alloc_util.mmc, init->alloc_util.sac, init->alloc_util.madtn};
    qrts_alcu_init(&alcu);
    install_and_start(init);
    // The malloc layer of this platform takes neither; they stay reported as not set.
    sys_alloc_opt(0, init->trim_threshold);
    sys_alloc_opt(1, init->top_pad);
    qrts_alloc_info_sspa = qrts_sspa_create(QRTS_ALLOC_INFO_REQUEST_SIZE, 5, qrts_no_schedulers, nullptr);
}

// The scheduler counts must be known before this is called, because they decide how many instances
// each kind gets.
void qrts_alloc_init(int* argc, char** argv)
{
    qrts_alloc_thr_init();
    // Comes before the kinds are started, as their states and lists are allocated from the malloc
    // layer.
    qrts_sys_alloc_init();
    qrts_alloc_configure(&qrts_alloc_settings, argc, argv, qrts_no_schedulers, qrts_no_dirty_cpu_schedulers);
    qrts_alloc_start(&qrts_alloc_settings);
}

// Does nothing; the allocators are fully started by qrts_alloc_init.
void qrts_alloc_late_init(void)
{
}

const QrtsAllocInit* qrts_alloc_init_settings(void)
{
    // The values are those after all adjustments: t holds a signed instance count and default
    // sizes are already scaled, so they may differ from the flags given.
    return &qrts_alloc_settings;
}
