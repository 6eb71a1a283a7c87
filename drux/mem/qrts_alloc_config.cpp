// Allocator configuration: defaults, -M flags, adjustments and start.
#include "drux/mem/qrts_alloc_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#include "drux/mem/qrts_alloc_strategies.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "drux/mem/qrts_alloc_util.h"
#include "drux/mem/qrts_alloc_literal.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_sys_malloc.h"
#include "sys/common/qrts_usage.h"

QRTS_LOW_WRITE int qrts_no_dirty_alloc_instances;

static QRTS_LOW_WRITE QrtsAllocInit qrts_alloc_settings;

// Sizes of fix_alloc's fixed-size types, by type number less the first one's.
// The three timer sizes come from the timer service, which does not exist
// yet: they stay 0 until it does, and fix_alloc cannot start before then.
static const Uint qrts_fix_type_sizes[15] = {
    752,   // proc
    520,   // receive_marker_block
    40,    // msg_ref
    0,     // ll_ptimer
    0,     // hl_ptimer
    0,     // bif_timer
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
            .fix_type_size = nullptr,
            .mseg_mmapper = nullptr,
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

static void set_kind_defaults(QrtsAllctrKindInit* k, int a)
{
    *k = qrts_kind_template;
    k->init.name_prefix = qrts_kind_prefix[a];
    k->init.alloc_no = a;
    QrtsAllctrInit* in = &k->init;
    k->enable = 1;
    k->t = 1;
    switch (a) {
    case QRTS_ALC_A_SL_ALLOC:
        in->mmbcs = 131072;
        in->rsbcst = 80;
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
        in->fix_type_size = qrts_fix_type_sizes;
        break;
    case QRTS_ALC_A_LITERAL_ALLOC:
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
        in->mseg_alloc = qrts_alcu_mmapper_mseg_alloc;
        in->mseg_realloc = qrts_alcu_mmapper_mseg_realloc;
        in->mseg_dealloc = qrts_alcu_mmapper_mseg_dealloc;
        in->mseg_mmapper = &qrts_literal_mmapper;
        break;
    case QRTS_ALC_A_TEST_ALLOC:
        k->enable = 0;
        k->t = -1;
        k->as = QRTS_ALC_STRAT_AOFF;
        k->blk_order = QRTS_ALC_ORDER_BF;
        k->crr_order = QRTS_ALC_ORDER_ADDRESS;
        in->mmbcs = 0;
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

static const int qrts_framework_kinds[] = {
    QRTS_ALC_A_TEMP_ALLOC,   QRTS_ALC_A_SL_ALLOC,     QRTS_ALC_A_STD_ALLOC,    QRTS_ALC_A_LL_ALLOC,
    QRTS_ALC_A_QHEAP_ALLOC,  QRTS_ALC_A_BINARY_ALLOC, QRTS_ALC_A_QTS_ALLOC,    QRTS_ALC_A_DRIVER_ALLOC,
    QRTS_ALC_A_FIX_ALLOC,    QRTS_ALC_A_LITERAL_ALLOC, QRTS_ALC_A_TEST_ALLOC,
};

static void set_defaults(QrtsAllocInit* init)
{
    memset(init, 0, sizeof(*init));
    init->mseg.amcbf = 4194304;
    init->mseg.rmcbf = 20;
    init->mseg.mcs = 10;
    init->mmap = QrtsMmapInit QRTS_MMAP_INIT_DEFAULT_INITER;
    init->lit_mmap = QrtsMmapInit QRTS_MMAP_INIT_LITERAL_INITER;
    init->trim_threshold = 131072;
    init->top_pad = 0;
    init->dirty_alloc_insts = 0;
    init->alloc_util.ycs = 1048576;
    init->alloc_util.mmc = QRTS_ALC_SIZE_UNLIMITED;
    init->alloc_util.sac = 1;
    init->alloc_util.madtn = 0;
    for (int a : qrts_framework_kinds)
        set_kind_defaults(&init->kind[a], a);
}

// ---------------------------------------------------------------------------
// Reporting a bad flag: the text, then the usage text, which ends the runtime.

#define QRTS_ALC_PARAM_MAX 99

QRTS_NORETURN static void bad_value(const char* param, const char* param_end, const char* value)
{
    int len = (int)(param_end - param);
    fprintf(stderr, "bad \"%.*s\" value: %s\n", len < QRTS_ALC_PARAM_MAX ? len : QRTS_ALC_PARAM_MAX, param, value);
    qrts_usage();
}

QRTS_NORETURN static void bad_param(const char* param, const char* param_end)
{
    int len = (int)(param_end - param);
    fprintf(stderr, "bad \"%.*s\" parameter\n", len < QRTS_ALC_PARAM_MAX ? len : QRTS_ALC_PARAM_MAX, param);
    qrts_usage();
}

// ---------------------------------------------------------------------------
// Values.

// A decimal integer: digits only, at least one, and no overflow.
static bool parse_uint(const char* s, Uint* out)
{
    if (!*s)
        return false;
    Uint v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
        Uint digit = (Uint)(*s - '0');
        if (v > (~(Uint)0 - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// A size given in units of 2^shift bytes, at most 2^limit_bits units; exactly
// the limit means unlimited.
static bool parse_scaled(const char* s, int shift, int limit_bits, Uint* out)
{
    Uint v;
    if (!parse_uint(s, &v) || v > ((Uint)1 << limit_bits))
        return false;
    *out = v == ((Uint)1 << limit_bits) ? QRTS_ALC_SIZE_UNLIMITED : v << shift;
    return true;
}

static bool parse_kb(const char* s, Uint* out) { return parse_scaled(s, 10, 54, out); }
static bool parse_mb(const char* s, Uint* out) { return parse_scaled(s, 20, 44, out); }

static bool parse_bool(const char* s, int* out)
{
    if (strcmp(s, "true") == 0)
        *out = 1;
    else if (strcmp(s, "false") == 0)
        *out = 0;
    else
        return false;
    return true;
}

// The command line being read: argument i is the current option. Consumed
// arguments become null and are squeezed out at the end.
struct QrtsAlcArgs {
    int argc;
    char** argv;
    int i;
};

// The option's value: the rest of the argument after the sub-option name or,
// when that is empty, the next argument (consumed). param is where the
// printed option text starts.
static const char* get_value(QrtsAlcArgs* args, const char* param, const char* rest, const char* name_start = nullptr)
{
    const char* shown = name_start ? name_start : param;
    const char* value;
    if (*rest) {
        value = rest;
    } else if (args->i + 1 < args->argc) {
        args->i++;
        value = args->argv[args->i];
        args->argv[args->i] = nullptr;
    } else {
        bad_value(shown, rest, "");
    }
    if (strcmp(value, "--") == 0)
        bad_value(shown, rest, "");
    return value;
}

// Whether text begins with name; *rest is then the text after it.
static bool has_prefix(const char* text, const char* name, const char** rest)
{
    size_t n = strlen(name);
    if (strncmp(text, name, n) != 0)
        return false;
    *rest = text + n;
    return true;
}

// ---------------------------------------------------------------------------
// Sub-options of a kind. ORDER MATTERS: names are matched as prefixes in table
// order, so a longer name precedes a shorter one with the same beginning.

enum QrtsKindOptForm {
    KO_KB,       // kilobytes
    KO_AMOUNT,   // decimal, no overflow
    KO_PERCENT,  // amount, at most 100
    KO_ACUL,     // "de" or percent, above 100 a bad value
    KO_ACFUL,
    KO_AS,
    KO_ATAGS,
    KO_CP,
    KO_E,
    KO_MBSD,
    KO_RAMV,
    KO_T,
};

#define QRTS_KO_FIELD(f) offsetof(QrtsAllctrKindInit, init.f)
#define QRTS_KO_FLAG(f) offsetof(QrtsAllctrKindInit, f)
#define QRTS_KO_NONE ((size_t)-1)

struct QrtsKindOpt {
    const char* name;
    QrtsKindOptForm form;
    size_t field;         // the Uint that the value sets
    size_t default_flag;  // the int flag the option clears
    int migration;        // only for kinds that take part in carrier migration
};

static const QrtsKindOpt qrts_kind_opts[] = {
    {"acul", KO_ACUL, QRTS_KO_FIELD(acul), QRTS_KO_NONE, 1},
    {"acnl", KO_AMOUNT, QRTS_KO_FIELD(acnl), QRTS_KO_NONE, 1},
    {"acfml", KO_AMOUNT, QRTS_KO_FIELD(acfml), QRTS_KO_NONE, 1},
    {"acful", KO_ACFUL, QRTS_KO_FIELD(acful), QRTS_KO_NONE, 1},
    {"asbcst", KO_KB, QRTS_KO_FIELD(asbcst), QRTS_KO_NONE, 0},
    {"as", KO_AS, QRTS_KO_NONE, QRTS_KO_NONE, 0},
    {"atags", KO_ATAGS, QRTS_KO_NONE, QRTS_KO_NONE, 0},
    {"cp", KO_CP, QRTS_KO_NONE, QRTS_KO_NONE, 1},
    {"e", KO_E, QRTS_KO_NONE, QRTS_KO_NONE, 0},
    {"lmbcs", KO_KB, QRTS_KO_FIELD(lmbcs), QRTS_KO_FLAG(default_lmbcs), 0},
    {"mbcgs", KO_AMOUNT, QRTS_KO_FIELD(mbcgs), QRTS_KO_NONE, 0},
    {"mbsd", KO_MBSD, QRTS_KO_NONE, QRTS_KO_NONE, 0},
    {"mmbcs", KO_KB, QRTS_KO_FIELD(mmbcs), QRTS_KO_FLAG(default_mmbcs), 0},
    {"mmmbc", KO_AMOUNT, QRTS_KO_FIELD(mmmbc), QRTS_KO_FLAG(default_mmmbc), 0},
    {"mmsbc", KO_AMOUNT, QRTS_KO_FIELD(mmsbc), QRTS_KO_NONE, 0},
    {"rsbcmt", KO_PERCENT, QRTS_KO_FIELD(rsbcmt), QRTS_KO_NONE, 0},
    {"rsbcst", KO_PERCENT, QRTS_KO_FIELD(rsbcst), QRTS_KO_NONE, 0},
    {"rmbcmt", KO_PERCENT, QRTS_KO_FIELD(rmbcmt), QRTS_KO_NONE, 0},
    {"ramv", KO_RAMV, QRTS_KO_NONE, QRTS_KO_NONE, 0},
    {"sbct", KO_KB, QRTS_KO_FIELD(sbct), QRTS_KO_NONE, 0},
    {"smbcs", KO_KB, QRTS_KO_FIELD(smbcs), QRTS_KO_FLAG(default_smbcs), 0},
    {"t", KO_T, QRTS_KO_NONE, QRTS_KO_NONE, 0},
};

struct QrtsStrategyName {
    const char* name;
    int as;
    int ao;  // best fit
    int blk_order;
    int crr_order;
    int clears_acul;
    int test_only;
};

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
    char letter;
    int alloc_no;
} qrts_cp_letters[] = {
    {'@', QRTS_ALC_A_SYS_ALLOC}, {'B', QRTS_ALC_A_BINARY_ALLOC}, {'D', QRTS_ALC_A_STD_ALLOC},
    {'E', QRTS_ALC_A_QTS_ALLOC}, {'F', QRTS_ALC_A_FIX_ALLOC},    {'H', QRTS_ALC_A_QHEAP_ALLOC},
    {'L', QRTS_ALC_A_LL_ALLOC},  {'R', QRTS_ALC_A_DRIVER_ALLOC}, {'S', QRTS_ALC_A_SL_ALLOC},
};

static Uint* kind_uint(QrtsAllctrKindInit* k, size_t offset) { return (Uint*)((byte*)k + offset); }
static int* kind_int(QrtsAllctrKindInit* k, size_t offset) { return (int*)((byte*)k + offset); }

// Applies one kind sub-option with its value text; false when the value is
// bad for this kind.
static bool apply_kind_opt(QrtsAllctrKindInit* k, int a, const QrtsKindOpt* opt, const char* value,
                           QrtsAllocInit* init)
{
    QrtsAllctrInit* in = &k->init;
    Uint v;
    int b;
    switch (opt->form) {
    case KO_KB:
    case KO_AMOUNT:
    case KO_PERCENT:
        if (!(opt->form == KO_KB ? parse_kb(value, &v) : parse_uint(value, &v)))
            return false;
        if (opt->form == KO_PERCENT && v > 100)
            v = 100;
        *kind_uint(k, opt->field) = v;
        break;
    case KO_ACUL:
    case KO_ACFUL:
        if (strcmp(value, "de") == 0) {
            bool acul = opt->form == KO_ACUL;
            v = a == QRTS_ALC_A_LL_ALLOC ? (acul ? 85 : 65)
                : a == QRTS_ALC_A_QHEAP_ALLOC ? (acul ? 45 : 25)
                                               : (acul ? 60 : 40);
        } else if (!parse_uint(value, &v) || v > 100) {
            return false;
        }
        *kind_uint(k, opt->field) = v;
        break;
    case KO_AS: {
        const QrtsStrategyName* s = nullptr;
        for (const QrtsStrategyName& cand : qrts_strategy_names)
            if (strcmp(value, cand.name) == 0)
                s = &cand;
        if (!s || (s->test_only && a != QRTS_ALC_A_TEST_ALLOC))
            return false;
        k->as = s->as;
        if (s->as == QRTS_ALC_STRAT_BF)
            k->ao = s->ao;
        if (s->as == QRTS_ALC_STRAT_AOFF) {
            k->blk_order = s->blk_order;
            k->crr_order = s->crr_order;
        }
        if (s->clears_acul)
            in->acul = in->acful = 0;
        break;
    }
    case KO_ATAGS:
        if (strcmp(value, "code") == 0) {
            in->atags = 2;
            init->alloc_util.atags_code = 1;
        } else if (parse_bool(value, &b)) {
            in->atags = b;
        } else {
            return false;
        }
        break;
    case KO_CP: {
        if (!value[0] || value[1])
            return false;
        int pool = -1;
        if (value[0] == ':')
            pool = a;
        for (const auto& cp : qrts_cp_letters)
            if (cp.letter == value[0])
                pool = cp.alloc_no;
        if (pool < 0)
            return false;
        in->cp = pool;
        break;
    }
    case KO_E:
        if (!parse_bool(value, &b) || (!b && !k->may_disable))
            return false;
        k->enable = b;
        break;
    case KO_MBSD:
        if (!parse_uint(value, &v))
            return false;
        k->mbsd = v < 1 ? 1 : v;
        break;
    case KO_RAMV:
        if (!parse_bool(value, &b))
            return false;
        in->ramv = b;
        break;
    case KO_T:
        if (!parse_bool(value, &b) || (b && !k->may_thread))
            return false;
        k->t = b;
        if (!b)
            in->acul = in->acful = 0;
        break;
    }
    if (opt->default_flag != QRTS_KO_NONE)
        *kind_int(k, opt->default_flag) = 0;
    return true;
}

// A kind sub-option: sub is the text after the letter; kinds the kinds it
// applies to (one, or the eight of -Mu).
static void kind_option(QrtsAllocInit* init, QrtsAlcArgs* args, const char* param, const char* sub,
                        const int* kinds, int nkinds)
{
    const QrtsKindOpt* opt = nullptr;
    const char* rest = nullptr;
    for (const QrtsKindOpt& cand : qrts_kind_opts) {
        if (has_prefix(sub, cand.name, &rest)) {
            opt = &cand;
            break;
        }
    }
    if (!opt)
        bad_param(param, sub);
    for (int i = 0; i < nkinds; i++)
        if (opt->migration && !init->kind[kinds[i]].may_migrate)
            bad_param(param, sub);
    // atags names only itself in its bad-value text.
    const char* value = get_value(args, param, rest, opt->form == KO_ATAGS ? sub : nullptr);
    for (int i = 0; i < nkinds; i++)
        if (!apply_kind_opt(&init->kind[kinds[i]], kinds[i], opt, value, init))
            bad_value(opt->form == KO_ATAGS ? sub : param, rest, value);
}

// -MM: the segment allocator and the mappers.
static void mseg_option(QrtsAllocInit* init, QrtsAlcArgs* args, const char* param, const char* sub)
{
    const char* rest;
    const char* value;
    Uint v;
    int b;
    bool ok;
    if (has_prefix(sub, "amcbf", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_kb(value, &init->mseg.amcbf);
    } else if (has_prefix(sub, "rmcbf", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_uint(value, &init->mseg.rmcbf);
    } else if (has_prefix(sub, "mcs", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_uint(value, &init->mseg.mcs);
    } else if (has_prefix(sub, "scs", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_mb(value, &init->mmap.scs);
    } else if (has_prefix(sub, "sco", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_bool(value, &init->mmap.sco);
    } else if (has_prefix(sub, "scrpm", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_bool(value, &init->mmap.scrpm);
    } else if (has_prefix(sub, "scrfsd", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_uint(value, &v);
        if (ok)
            init->mmap.scrfsd = v;
    } else if (has_prefix(sub, "lp", &rest)) {
        value = get_value(args, param, rest);
        b = strcmp(value, "on") == 0;
        ok = b || strcmp(value, "off") == 0;
        if (ok)
            init->mmap.lp = init->lit_mmap.lp = b;
    } else {
        bad_param(param, sub);
    }
    if (!ok)
        bad_value(param, rest, value);
}

// -MY: the malloc layer.
static void malloc_option(QrtsAllocInit* init, QrtsAlcArgs* args, const char* param, const char* sub)
{
    const char* rest;
    const char* value;
    bool ok = true;
    int* kb_field = nullptr;
    if (has_prefix(sub, "e", &rest)) {
        value = get_value(args, param, rest);
        ok = strcmp(value, "true") == 0;
    } else if (has_prefix(sub, "m", &rest)) {
        // The implementation is always the C library's; the name is read and ignored.
        value = get_value(args, param, rest);
    } else if (has_prefix(sub, "tt", &rest)) {
        value = get_value(args, param, rest);
        kb_field = &init->trim_threshold;
    } else if (has_prefix(sub, "tp", &rest)) {
        value = get_value(args, param, rest);
        kb_field = &init->top_pad;
    } else {
        bad_param(param, sub);
    }
    if (kb_field) {
        Uint v;
        ok = parse_uint(value, &v) && v <= 2097151;
        if (ok)
            *kb_field = (int)(v * 1024);
    }
    if (!ok)
        bad_value(param, rest, value);
}

// -Mu followed by a framework-wide name; any other name goes to the eight kinds.
static void framework_option(QrtsAllocInit* init, QrtsAlcArgs* args, const char* param, const char* sub)
{
    const char* rest;
    const char* value;
    bool ok;
    if (has_prefix(sub, "ycs", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_kb(value, &init->alloc_util.ycs);
    } else if (has_prefix(sub, "mmc", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_uint(value, &init->alloc_util.mmc);
    } else if (has_prefix(sub, "sac", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_bool(value, &init->alloc_util.sac);
    } else if (has_prefix(sub, "madtn", &rest)) {
        value = get_value(args, param, rest);
        ok = parse_bool(value, &init->alloc_util.madtn);
    } else {
        kind_option(init, args, param, sub, qrts_u_kinds, sizeof(qrts_u_kinds) / sizeof(qrts_u_kinds[0]));
        return;
    }
    if (!ok)
        bad_value(param, rest, value);
}

// -Mea: presets.
static void preset_option(QrtsAllocInit* init, QrtsAlcArgs* args, const char* param, const char* sub)
{
    const char* rest;
    if (!has_prefix(sub, "a", &rest))
        bad_param(param, sub);
    const char* value = get_value(args, param, rest);
    if (strcmp(value, "min") == 0 || strcmp(value, "max") == 0) {
        for (int a : qrts_u_kinds)
            init->kind[a].enable = value[1] == 'a';
        return;
    }
    bool r9c = strcmp(value, "r9c") == 0;
    if (!r9c && strcmp(value, "r10b") != 0 && strcmp(value, "r11b") != 0)
        bad_param(param, sub);
    static const int restored[] = {
        QRTS_ALC_A_SL_ALLOC,     QRTS_ALC_A_STD_ALLOC,    QRTS_ALC_A_LL_ALLOC,
        QRTS_ALC_A_TEMP_ALLOC,   QRTS_ALC_A_QHEAP_ALLOC,  QRTS_ALC_A_BINARY_ALLOC,
        QRTS_ALC_A_QTS_ALLOC,    QRTS_ALC_A_DRIVER_ALLOC, QRTS_ALC_A_FIX_ALLOC,
    };
    for (int a : restored)
        set_kind_defaults(&init->kind[a], a);
    init->kind[QRTS_ALC_A_DRIVER_ALLOC].enable = 0;
    if (r9c) {
        for (int a : {QRTS_ALC_A_SL_ALLOC, QRTS_ALC_A_STD_ALLOC, QRTS_ALC_A_BINARY_ALLOC, QRTS_ALC_A_QTS_ALLOC})
            init->kind[a].enable = 0;
    }
    for (int a : qrts_u_kinds) {
        QrtsAllctrKindInit* k = &init->kind[a];
        k->t = 0;
        k->init.ramv = 0;
        k->init.acul = k->init.acful = 0;
        k->init.lmbcs = 5242880;
    }
}

// The letters after -M that name one kind.
static const struct {
    char letter;
    int alloc_no;
} qrts_kind_letters[] = {
    {'B', QRTS_ALC_A_BINARY_ALLOC}, {'D', QRTS_ALC_A_STD_ALLOC},    {'E', QRTS_ALC_A_QTS_ALLOC},
    {'F', QRTS_ALC_A_FIX_ALLOC},    {'H', QRTS_ALC_A_QHEAP_ALLOC},  {'I', QRTS_ALC_A_LITERAL_ALLOC},
    {'L', QRTS_ALC_A_LL_ALLOC},     {'R', QRTS_ALC_A_DRIVER_ALLOC}, {'S', QRTS_ALC_A_SL_ALLOC},
    {'T', QRTS_ALC_A_TEMP_ALLOC},   {'Z', QRTS_ALC_A_TEST_ALLOC},
};

// One -M option at args->i; dirty_cpu is the number of dirty CPU schedulers
// (for -Mdai max).
static void read_option(QrtsAllocInit* init, QrtsAlcArgs* args, int dirty_cpu)
{
    char* arg = args->argv[args->i];
    args->argv[args->i] = nullptr;
    const char* param = arg + 1;  // "M<letter>..."
    char letter = arg[2];
    const char* sub = letter ? arg + 3 : arg + 2;
    const char* rest;
    switch (letter) {
    case 'M':
        mseg_option(init, args, param, sub);
        return;
    case 'Y':
        malloc_option(init, args, param, sub);
        return;
    case 'u':
        framework_option(init, args, param, sub);
        return;
    case 'e':
        preset_option(init, args, param, sub);
        return;
    case 'd': {
        if (!has_prefix(sub, "ai", &rest))
            bad_param(param, sub);
        const char* value = get_value(args, param, rest);
        Uint v;
        if (strcmp(value, "max") == 0)
            v = (Uint)dirty_cpu;
        else if (!parse_uint(value, &v))
            bad_value(param, rest, value);
        init->dirty_alloc_insts = v > (Uint)INT32_MAX ? INT32_MAX : (int)v;
        return;
    }
    case 'l': {
        if (!has_prefix(sub, "pm", &rest))
            bad_param(param, sub);
        const char* value = get_value(args, param, rest);
        if (strcmp(value, "all") == 0)
            init->lock_physical_memory = 1;
        else if (strcmp(value, "no") == 0)
            init->lock_physical_memory = 0;
        else
            bad_value(param, rest, value);
        return;
    }
    default:
        break;
    }
    for (const auto& kl : qrts_kind_letters) {
        if (kl.letter != letter)
            continue;
        if (letter == 'I' && has_prefix(sub, "scs", &rest)) {
            const char* value = get_value(args, param, rest);
            if (!parse_mb(value, &init->lit_mmap.scs))
                bad_value(param, rest, value);
            return;
        }
        kind_option(init, args, param, sub, &kl.alloc_no, 1);
        return;
    }
    // An unknown letter: the text shown ends before it.
    bad_param(param, arg + 2);
}

static void read_options(QrtsAllocInit* init, int* argc, char** argv, int dirty_cpu)
{
    QrtsAlcArgs args{*argc, argv, 1};
    for (; args.i < args.argc; args.i++) {
        const char* arg = argv[args.i];
        if (!arg)
            continue;
        if (strcmp(arg, "--") == 0)
            break;
        if (arg[0] == '-' && arg[1] == 'M')
            read_option(init, &args, dirty_cpu);
    }
    int j = 1;
    for (int i = 1; i < *argc; i++)
        if (argv[i])
            argv[j++] = argv[i];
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
    if (argc && argv)
        read_options(init, argc, argv, dirty_cpu_schedulers);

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
            k->t = -1;
            if (k->as != QRTS_ALC_STRAT_AOFF) {
                k->as = QRTS_ALC_STRAT_AOFF;
                k->blk_order = QRTS_ALC_ORDER_BF;
                k->crr_order = QRTS_ALC_ORDER_ADDRESS;
            }
        }
        if (k->init.acful > k->init.acul)
            k->init.acful = k->init.acul;
    }

    // One instance per scheduler and per dirty allocator instance, plus
    // instance 0 for every other thread: temp_alloc thread-specific, the
    // others thread-preferred, with carriers the smaller the more instances
    // share the memory.
    Uint s = (Uint)schedulers;
    if (temp->t != 0)
        temp->t = schedulers + dai;
    for (int a : qrts_framework_kinds) {
        QrtsAllctrKindInit* k = &init->kind[a];
        if (a == QRTS_ALC_A_TEMP_ALLOC || k->t == 0)
            continue;
        k->t = -(schedulers + dai);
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
        if (k->as == QRTS_ALC_STRAT_AF && (a != QRTS_ALC_A_TEMP_ALLOC || k->t == 0))
            k->as = QRTS_ALC_STRAT_GF;
    }

    init->mseg.nos = s;
    init->mseg.ndai = (Uint)dai;
}

void qrts_alloc_install_dispatch(const QrtsAllocInit* init)
{
    qrts_alloc_init_malloc_layer();
    // literal_alloc cannot be disabled: its blocks must lie in the literal range.
    QRTS_ASSERT(init->kind[QRTS_ALC_A_LITERAL_ALLOC].enable);
    QrtsMmapper* lit = init->kind[QRTS_ALC_A_LITERAL_ALLOC].init.mseg_mmapper;
    qrts_allctrs[QRTS_ALC_A_LITERAL_ALLOC] =
        QrtsAllctrFunctions{qrts_literal_seg_alloc, qrts_literal_seg_realloc, qrts_literal_seg_free, lit};
    qrts_allctrs_info[QRTS_ALC_A_LITERAL_ALLOC] = QrtsAllctrInfo{0, 1, 0, lit};

    for (int a = QRTS_ALC_A_SYS_ALLOC; a < QRTS_ALC_A_COUNT; a++) {
        const QrtsAllctrFunctions* f = &qrts_allctrs[a];
        if (!f->alloc)
            qrts_exit(QRTS_EXIT_ABORT, "Missing alloc function for %s\n", qrts_alc_a2ad[a]);
        if (!f->realloc)
            qrts_exit(QRTS_EXIT_ABORT, "Missing realloc function for %s\n", qrts_alc_a2ad[a]);
        if (!f->free)
            qrts_exit(QRTS_EXIT_ABORT, "Missing free function for %s\n", qrts_alc_a2ad[a]);
    }
}

void qrts_alloc_start(const QrtsAllocInit* init)
{
    if (init->lock_physical_memory && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        int err = errno;
        qrts_exit(1, "Failed to lock physical memory: %s (%d)\n", err ? strerror(err) : "unknown", err);
    }
    qrts_no_dirty_alloc_instances = init->dirty_alloc_insts;
    QrtsMsegInit mseg = {init->mseg.amcbf, init->mseg.rmcbf, init->mseg.mcs, init->mseg.nos,
                         init->mseg.ndai,  init->mmap,       init->lit_mmap};
    qrts_mseg_init(&mseg);
    QrtsAlcuInit alcu = {init->alloc_util.ycs, init->alloc_util.mmc, init->alloc_util.sac, init->alloc_util.madtn};
    qrts_alcu_init(&alcu);
    qrts_afalc_init();
    qrts_bfalc_init();
    qrts_gfalc_init();
    qrts_aoffalc_init();
    qrts_alloc_install_dispatch(init);
}

void qrts_alloc_init(int* argc, char** argv)
{
    qrts_alloc_thr_init();
    qrts_sys_alloc_init();
    qrts_alloc_configure(&qrts_alloc_settings, argc, argv, qrts_no_schedulers, qrts_no_dirty_cpu_schedulers);
    qrts_alloc_start(&qrts_alloc_settings);
}

void qrts_alloc_late_init(void)
{
}

const QrtsAllocInit* qrts_alloc_init_settings(void)
{
    return &qrts_alloc_settings;
}
