// The aux-work flags: one bit each in a thread's 32-bit aux-work word, in
// handling order (ascending bit). ORDER MATTERS: the position is the bit.
#pragma once

#define QRTS_AUX_WORK_FLAG_LIST(X) \
    X(DELAYED_AW_WAKEUP)           \
    X(DD)                          \
    X(DD_THR_PRGR)                 \
    X(FIX_ALLOC_DEALLOC)           \
    X(FIX_ALLOC_LOWER_LIM)         \
    X(THR_PRGR_LATER_OP)           \
    X(CNCLD_TMRS)                  \
    X(CNCLD_TMRS_THR_PRGR)         \
    X(ASYNC_READY)                 \
    X(ASYNC_READY_CLEAN)           \
    X(MISC_THR_PRGR)               \
    X(MISC)                        \
    X(SET_TMO)                     \
    X(MSEG_CACHE_CHECK)            \
    X(YIELD)                       \
    X(REAP_PORTS)                  \
    X(DEBUG_WAIT_COMPLETED)

enum QrtsAuxWorkBit {
#define QRTS_AUX_WORK_X(name) QRTS_SSI_AUX_WORK_##name##_IX,
    QRTS_AUX_WORK_FLAG_LIST(QRTS_AUX_WORK_X)
#undef QRTS_AUX_WORK_X
    QRTS_SSI_AUX_WORK_NO_FLAGS
};

enum : unsigned {
#define QRTS_AUX_WORK_X(name) QRTS_SSI_AUX_WORK_##name = 1u << QRTS_SSI_AUX_WORK_##name##_IX,
    QRTS_AUX_WORK_FLAG_LIST(QRTS_AUX_WORK_X)
#undef QRTS_AUX_WORK_X
};

static_assert(QRTS_SSI_AUX_WORK_NO_FLAGS == 17, "the aux-work word has 17 flags");
