// Serialized patterns: the layout written, patterns decoded from it match as
// the originals do, the checks a decode makes in their order, and memory
// that passes only through the given functions and is never left behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "regex/re_format.h"
#include "tests/support/counting_malloc.h"
#include "tests/support/re_match_run.h"

namespace {

// The tests turn compiled patterns into one byte block and decode it again, comparing the block
// word by word through word_at or damaging single words through put_word. Where memory matters, a
// general context is created over a DruxTestMallocCounter. That context is itself one live block,
// so a live count of 1 means everything else has been given back. fail_after chooses which
// allocation fails, and -1 lifts the limit. Expected offsets follow the layout: four 32-bit words,
// the tables at byte 16, then the pattern blocks from RE_SERIALIZED_BLOCKS_OFFSET.
pcre2_code* compile(const char* pattern, uint32_t options = 0, pcre2_compile_context* cc = nullptr)
{
    int error;
    PCRE2_SIZE offset;
    pcre2_code* re = pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, options, &error, &offset, cc);
    EXPECT_NE(nullptr, re) << pattern << ": error " << error;
    return re;
}

// Copying instead of casting lets the offset be unaligned and reads the word in the machine's byte
// order, the same order put_word writes.
uint32_t word_at(const uint8_t* bytes, size_t offset)
{
    uint32_t w;
    memcpy(&w, bytes + offset, sizeof w);
    return w;
}

void put_word(std::vector<uint8_t>& bytes, size_t offset, uint32_t w) { memcpy(bytes.data() + offset, &w, sizeof w); }

// The serialized form of the patterns as a vector.
std::vector<uint8_t> serialized(std::vector<const pcre2_code*> codes)
{
    uint8_t* bytes = nullptr;
    PCRE2_SIZE size = 0;
    EXPECT_EQ((int32_t)codes.size(), pcre2_serialize_encode(codes.data(), (int32_t)codes.size(), &bytes, &size, nullptr));
    std::vector<uint8_t> out(bytes, bytes + size);
    // The library keeps its memory functions in front of the returned bytes, so the block has to
    // go back through this call and not through free(). The vector already holds its own copy.
    pcre2_serialize_free(bytes);
    return out;
}

TEST(Serialize, LayoutAndRoundTrip)
{
    pcre2_code* a = compile("(?<year>\\d{4})-(?<month>\\d\\d)|(?<word>\\w+)", PCRE2_DUPNAMES);
    pcre2_code* b = compile("(?i)stra\\x{df}e|\\p{Greek}+", PCRE2_UTF);
    std::vector<uint8_t> bytes = serialized({a, b});
    ASSERT_EQ(RE_SERIALIZED_BLOCKS_OFFSET + a->blocksize + b->blocksize, bytes.size());
    EXPECT_EQ(0x50523253u, word_at(bytes.data(), 0));
    EXPECT_EQ(0x002F000Au, word_at(bytes.data(), 4)) << "10 in the low half, 47 in the high";
    EXPECT_EQ(0x00080801u, word_at(bytes.data(), 8));
    EXPECT_EQ(2u, word_at(bytes.data(), 12));
    EXPECT_EQ(0, memcmp(bytes.data() + 16, a->tables, RE_TABLES_LENGTH));
    // Blocks are packed without padding, so the second begins exactly a->blocksize bytes after the
    // first.
    const uint8_t* block_b = bytes.data() + RE_SERIALIZED_BLOCKS_OFFSET + a->blocksize;
    for (const uint8_t* block : {(const uint8_t*)bytes.data() + RE_SERIALIZED_BLOCKS_OFFSET, block_b}) {
        // The first 40 bytes must be zero whatever the live pattern holds there. That is why the
        // comparison with b below starts at byte 40.
        EXPECT_EQ(std::vector<uint8_t>(40, 0), std::vector<uint8_t>(block, block + 40));
    }
    EXPECT_EQ(0, memcmp(block_b + 40, (const uint8_t*)b + 40, b->blocksize - 40));
    EXPECT_EQ(2, pcre2_serialize_get_number_of_codes(bytes.data()));

    // Decoded patterns own one shared copy of the tables and match as the
    // originals do; asking for fewer decodes the first ones only.
    DruxTestMallocCounter counter;
    pcre2_general_context* gc = pcre2_general_context_create(drux_test_counting_malloc, drux_test_counting_free, &counter);
    // Starts as nulls so that the third slot can show it was left alone: three patterns are asked
    // for, two are stored, and the answer is 2.
    pcre2_code* decoded[3] = {};
    ASSERT_EQ(2, pcre2_serialize_decode(decoded, 3, bytes.data(), gc));
    EXPECT_EQ(decoded[0]->tables, decoded[1]->tables);
    EXPECT_NE(a->tables, decoded[0]->tables);
    // A decoded pattern carries the context's memory functions, so the pcre2_code_free calls below
    // report to this counter.
    EXPECT_EQ(&counter, decoded[1]->memctl.memory_data);
    EXPECT_EQ(nullptr, decoded[2]);
    struct Run {
        const pcre2_code* original;
        pcre2_code* copy;
        const char* subject;
    };
    // In the third run the sharp s does not match "SS", so the match is the second word, starting
    // at byte 8. The literal is split because the "e" would otherwise be read as another hex digit
    // of \x9F.
    for (const Run& r : {Run{a, decoded[0], "on 2024-05-17"}, Run{a, decoded[0], "...words"},
                         Run{b, decoded[1], "STRASSE Stra\xC3\x9F" "e"}, Run{b, decoded[1], "x\xCE\xB1\xCE\xB2y"}}) {
        // The original gets the largest budget and the copy a budget of 7, so equal outcomes also
        // show that a small budget does not change the result. The check that want.rc is positive
        // keeps two equal failures from passing.
        ReRunOutcome want = re_run_budgeted(r.original, r.subject, 0, 0, INT_MAX);
        ReRunOutcome got = re_run_budgeted(r.copy, r.subject, 0, 0, 7);
        std::string difference;
        EXPECT_GT(want.rc, 0) << r.subject;
        EXPECT_TRUE(re_same_outcome(want, got, &difference)) << r.subject << ": " << difference;
    }
    EXPECT_EQ(2, pcre2_substring_number_from_name(decoded[0], (PCRE2_SPTR) "month"));
    pcre2_code_free(decoded[0]);
    EXPECT_FALSE(counter.live.empty()) << "the tables stay while a pattern uses them";
    pcre2_code_free(decoded[1]);
    EXPECT_EQ(1u, counter.live.size()) << "only the general context is left";

    pcre2_code* one = nullptr;
    ASSERT_EQ(1, pcre2_serialize_decode(&one, 1, bytes.data(), gc));
    pcre2_code_free(one);
    // Two patterns are stored but one was decoded, so freeing that one must release the tables
    // too. Counting users by the stored number would leave them live and make this 2.
    EXPECT_EQ(1u, counter.live.size());
    pcre2_general_context_free(gc);
    pcre2_code_free(a);
    pcre2_code_free(b);
}

TEST(Serialize, EncodeRefuses)
{
    pcre2_code* a = compile("a+b");
    // This copy has tables of its own, while pcre2_code_copy shares those of a. So bad_magic
    // differs from a only in its magic, and with_tables only in its tables pointer.
    pcre2_code* with_tables = pcre2_code_copy_with_tables(a);
    pcre2_code* bad_magic = pcre2_code_copy(a);
    bad_magic->magic_number = 0;
    uint8_t* bytes = nullptr;
    PCRE2_SIZE size = 0;
    const pcre2_code* codes[2] = {a, nullptr};
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_serialize_encode(nullptr, 1, &bytes, &size, nullptr));
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_serialize_encode(codes, 1, nullptr, &size, nullptr));
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_serialize_encode(codes, 1, &bytes, nullptr, nullptr));
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_serialize_encode(codes, 2, &bytes, &size, nullptr));
    EXPECT_EQ(PCRE2_ERROR_BADDATA, pcre2_serialize_encode(codes, 0, &bytes, &size, nullptr));
    // The faulty pattern stands second, so these calls fail only if the check goes past the first
    // element.
    codes[1] = bad_magic;
    EXPECT_EQ(PCRE2_ERROR_BADMAGIC, pcre2_serialize_encode(codes, 2, &bytes, &size, nullptr));
    codes[1] = with_tables;
    // The tables have equal contents here, so it is the pointers that are compared.
    EXPECT_EQ(PCRE2_ERROR_MIXEDTABLES, pcre2_serialize_encode(codes, 2, &bytes, &size, nullptr));
    EXPECT_EQ(nullptr, bytes);

    // The block goes through the general context with the memory functions
    // in front of the bytes; a failing allocation is reported.
    DruxTestMallocCounter counter;
    pcre2_general_context* gc = pcre2_general_context_create(drux_test_counting_malloc, drux_test_counting_free, &counter);
    // Set after the context exists, so that the next allocation, the one for the output, is the
    // one that fails.
    counter.fail_after = 0;
    EXPECT_EQ(PCRE2_ERROR_NOMEMORY, pcre2_serialize_encode(codes, 1, &bytes, &size, gc));
    counter.fail_after = -1;
    ASSERT_EQ(1, pcre2_serialize_encode(codes, 1, &bytes, &size, gc));
    // The context and the output block; the refused request is not counted.
    EXPECT_EQ(2, counter.allocations);
    EXPECT_EQ(RE_SERIALIZED_BLOCKS_OFFSET + a->blocksize, size);
    EXPECT_EQ(1, counter.live.count(bytes - sizeof(ReMemctl)));
    pcre2_serialize_free(bytes);
    pcre2_serialize_free(nullptr);
    EXPECT_EQ(1u, counter.live.size());
    pcre2_general_context_free(gc);
    for (pcre2_code* c : {a, with_tables, bad_magic})
        pcre2_code_free(c);
}

TEST(Serialize, DecodeChecksInOrder)
{
    pcre2_code* a = compile("(?<n>x)y");
    const std::vector<uint8_t> good = serialized({a});
    const size_t block = RE_SERIALIZED_BLOCKS_OFFSET;
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        int want;
    };
    // Each row overwrites one 32-bit word of a valid input. The name rows cover two 16-bit fields
    // at once and keep the true value of the other one, so a single field is out of range: with
    // one name, (1 << 16) | 132 is 0x00010084.
    const Case cases[] = {
        {"no patterns stored, before the magic is read", 12, 0, PCRE2_ERROR_BADSERIALIZEDDATA},
        {"a negative count", 12, 0x80000000u, PCRE2_ERROR_BADSERIALIZEDDATA},
        {"the magic", 0, 0x50435245u, PCRE2_ERROR_BADMAGIC},
        {"another version", 4, 0x002E000Au, PCRE2_ERROR_BADMODE},
        {"another configuration", 8, 0x00040401u, PCRE2_ERROR_BADMODE},
        {"a block no larger than a header", block + offsetof(pcre2_code, blocksize), 152,
         PCRE2_ERROR_BADSERIALIZEDDATA},
        {"a block without the pattern magic", block + offsetof(pcre2_code, magic_number), 0,
         PCRE2_ERROR_BADSERIALIZEDDATA},
        {"name entries of 132 bytes", block + offsetof(pcre2_code, name_entry_size), ((uint32_t)a->name_count << 16) | 132u,
         PCRE2_ERROR_BADSERIALIZEDDATA},
        {"10001 names", block + offsetof(pcre2_code, name_entry_size), (10001u << 16) | (uint32_t)a->name_entry_size,
         PCRE2_ERROR_BADSERIALIZEDDATA},
    };
    // The name rows write both fields with one put_word, which works only while the count directly
    // follows the entry size.
    static_assert(offsetof(pcre2_code, name_count) == offsetof(pcre2_code, name_entry_size) + 2);
    DruxTestMallocCounter counter;
    pcre2_general_context* gc = pcre2_general_context_create(drux_test_counting_malloc, drux_test_counting_free, &counter);
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        put_word(bytes, c.offset, c.value);
        pcre2_code* out = nullptr;
        EXPECT_EQ(c.want, pcre2_serialize_decode(&out, 1, bytes.data(), gc)) << c.what;
        EXPECT_EQ(nullptr, out) << c.what;
        EXPECT_EQ(1u, counter.live.size()) << c.what << ": nothing is left allocated";
    }
    pcre2_code* out = nullptr;
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_serialize_decode(nullptr, 1, good.data(), gc));
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_serialize_decode(&out, 1, nullptr, gc));
    EXPECT_EQ(PCRE2_ERROR_BADDATA, pcre2_serialize_decode(&out, 0, good.data(), gc));
    // Decoding one pattern takes two allocations. With 0 the first fails; with 1 the first
    // succeeds and must be given back when the second fails.
    for (int fail_after : {0, 1}) {
        counter.fail_after = fail_after;
        EXPECT_EQ(PCRE2_ERROR_NOMEMORY, pcre2_serialize_decode(&out, 1, good.data(), gc)) << fail_after;
        counter.fail_after = -1;
        EXPECT_EQ(1u, counter.live.size());
    }

    std::vector<uint8_t> bytes = good;
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_serialize_get_number_of_codes(nullptr));
    put_word(bytes, 4, 0);
    EXPECT_EQ(PCRE2_ERROR_BADMODE, pcre2_serialize_get_number_of_codes(bytes.data()));
    // The version word is still damaged, so getting BADMAGIC now shows that the magic is tested
    // before the version.
    put_word(bytes, 0, 0);
    EXPECT_EQ(PCRE2_ERROR_BADMAGIC, pcre2_serialize_get_number_of_codes(bytes.data()));
    pcre2_general_context_free(gc);
    pcre2_code_free(a);
}

}  // namespace
