// Memory types: the bit layout of a type, the name tables generated from the
// one list, the dispatch through qrts_allctrs and the out-of-memory stops.
#include <gtest/gtest.h>

#include <cstring>

#include "drux/mem/qrts_alloc.h"

// Checks that the numeric memory types, their name tables and the allocation calls that take them
// agree with each other. A type packs a number, a class and an allocator kind into one word; the
// number leads back to the type and its name through the tables. The remaining tests allocate
// through such types, first where requests succeed or return null, then where a failure ends the
// process, which runs in a child so that its exit status and message can be examined.
TEST(AllocTypes, EveryTypeDecodesToItsNumberClassAndKind)
{
    EXPECT_EQ(qrts_alc_n2t[0], 0u);
    EXPECT_STREQ(qrts_alc_n2td[0], "invalid_type");
    unsigned previous_allocator = 0;
    for (unsigned n = 1; n < QRTS_ALC_N_COUNT; n++) {
        QrtsAlcType t = qrts_alc_n2t[n];
        EXPECT_EQ(qrts_alc_type_number(t), n);
        // Equal neighbours are allowed since many types share a kind; only a step back to a lower
        // kind fails.
        EXPECT_GE(qrts_alc_type_allocator(t), previous_allocator) << "kinds are grouped in order";
        EXPECT_GE(qrts_alc_type_class(t), 1u);
        EXPECT_LT(qrts_alc_type_class(t), (unsigned)QRTS_ALC_C_COUNT);
        previous_allocator = qrts_alc_type_allocator(t);
        ASSERT_NE(qrts_alc_n2td[n], nullptr);
    }
}

TEST(AllocTypes, KnownValues)
{
    struct Case {
        QrtsAlcType type;
        unsigned number;
        const char* name;
        const char* cls;
        const char* allocator;
    } cases[] = {
        {QRTS_ALC_T_UNDEFINED, 1, "undefined", "system_data", "sys_alloc"},
        {QRTS_ALC_T_TMP_HEAP, 5, "tmp_heap", "process_data", "temp_alloc"},
        {QRTS_ALC_T_SCHED_WALL_TIME_REQUEST, 90, "sched_wall_time_request", "system_data", "sl_alloc"},
        {QRTS_ALC_T_ATOM_ENTRY, 144, "atom_entry", "atom_data", "ll_alloc"},
        {QRTS_ALC_T_HEAP, 191, "heap", "process_data", "qheap_alloc"},
        {QRTS_ALC_T_PROC, 204, "proc", "process_data", "fix_alloc"},
        {QRTS_ALC_T_QNIF_SELECT_DATA_STATE, 218, "qnif_select_data_state", "system_data", "fix_alloc"},
        {QRTS_ALC_T_LITERAL, 219, "literal", "code_data", "literal_alloc"},
        {QRTS_ALC_T_BINARY, 221, "binary", "binary_data", "binary_alloc"},
        {QRTS_ALC_T_DRV_INTERNAL, 223, "drv_internal", "system_data", "driver_alloc"},
        {QRTS_ALC_T_TESTING, 237, "testing", "system_data", "test_alloc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qrts_alc_type_number(c.type), c.number) << c.name;
        EXPECT_STREQ(qrts_alc_n2td[c.number], c.name);
        EXPECT_STREQ(qrts_alc_c2cd[qrts_alc_type_class(c.type)], c.cls) << c.name;
        EXPECT_STREQ(qrts_alc_a2ad[qrts_alc_type_allocator(c.type)], c.allocator) << c.name;
    }
    // The full encodings are pinned as well, because the decoding checks above would still pass if
    // the fields moved together with the code that reads them.
    EXPECT_EQ(QRTS_ALC_T_TESTING, 30444u);
    EXPECT_EQ(QRTS_ALC_T_UNDEFINED, 225u);
    EXPECT_EQ(QRTS_ALC_T_DRV_INTERNAL, 28651u);
}

TEST(AllocTypes, AllocReallocFreeThroughTheMallocLayer)
{
    char* p = (char*)qrts_alloc(QRTS_ALC_T_TMP, 10);
    // The ten characters are copied without a terminating zero, so the comparison after the move
    // has to use the length too.
    memcpy(p, "0123456789", 10);
    p = (char*)qrts_realloc(QRTS_ALC_T_TMP, p, 100000);
    EXPECT_EQ(memcmp(p, "0123456789", 10), 0);
    qrts_free(QRTS_ALC_T_TMP, p);
}

TEST(AllocTypes, PermanentCacheAlignedBlocksStartOnALine)
{
    // Permanent blocks are never freed; the runtime keeps them in globals.
    static void* kept[4];
    // The sizes lie below, at and above one line of 64 bytes, so a start that merely followed the
    // previous block's end would be noticed.
    Uint sizes[4] = {1, 63, 64, 1000};
    for (int i = 0; i < 4; i++) {
        kept[i] = qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_UNDEFINED, sizes[i]);
        EXPECT_EQ((UWord)kept[i] % 64, 0u);
    }
}

TEST(AllocTypes, TryFormsReturnNull)
{
    // 1 << 62 bytes is far more than an address space can hold, so the request fails on any
    // machine, however much memory it has.
    EXPECT_EQ(qrts_try_alloc(QRTS_ALC_T_HEAP, Uint(1) << 62), nullptr);
    void* p = qrts_alloc(QRTS_ALC_T_HEAP, 8);
    EXPECT_EQ(qrts_try_realloc(QRTS_ALC_T_HEAP, p, Uint(1) << 62), nullptr);
    // The failed reallocation left the old block allocated, so p still has to be freed.
    qrts_free(QRTS_ALC_T_HEAP, p);
}

TEST(AllocTypesDeathTest, OutOfMemoryStops)
{
    // Running out of memory exits with status 1 and no abort. The number in the message is 1 << 62
    // written out.
    EXPECT_EXIT(qrts_alloc(QRTS_ALC_T_HEAP, Uint(1) << 62), testing::ExitedWithCode(1),
                "qheap_alloc: Cannot allocate 4611686018427387904 bytes of memory \\(of type \"heap\"\\)\\.\n");
    EXPECT_EXIT(
        {
            void* p = qrts_alloc(QRTS_ALC_T_HEAP, 8);
            qrts_realloc(QRTS_ALC_T_HEAP, p, Uint(1) << 62);
        },
        testing::ExitedWithCode(1),
        "qheap_alloc: Cannot reallocate 4611686018427387904 bytes of memory \\(of type \"heap\"\\)\\.\n");
}

TEST(AllocTypesDeathTest, FatalErrorTexts)
{
    // The third argument is a type's number and not its encoded value. 300 has no name, so the
    // message prints the number itself and UNKNOWN for the allocator.
    EXPECT_EXIT(qrts_alc_fatal_error(1, 0, 300, Uint(5)), testing::ExitedWithCode(1),
                "^UNKNOWN: Cannot allocate 5 bytes of memory \\(of type \"300\"\\)\\.\n");
    // Errors other than a lack of memory abort, so the tests expect a signal here and not an exit
    // status.
    EXPECT_EXIT(qrts_alc_fatal_error(0, 2, QRTS_ALC_N_HEAP), testing::KilledBySignal(SIGABRT),
                "^qheap_alloc: free operation not supported \\(memory type: \"heap\"\\)\n");
    EXPECT_EXIT(qrts_alc_fatal_error(2, 0, QRTS_ALC_N_HEAP), testing::KilledBySignal(SIGABRT),
                "^qrts_alloc: Unknown allocator type: 6\n");
    EXPECT_EXIT(qrts_alc_fatal_error(7, 0, QRTS_ALC_N_HEAP), testing::KilledBySignal(SIGABRT),
                "^qrts_alloc: Unknown error: 7\n");
}
