// The engine's interface objects: contexts with their defaults, setters,
// copies and memory functions; match data with its sizes, accessors, work
// budget and saved-state slot; the configuration values and texts; the
// error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "regex/re_intern.h"
#include "tests/support/counting_malloc.h"

namespace {

// Passes the counter as the memory data, so each block requested through the returned context, or
// through an object that inherits its functions, is recorded there. The counter must therefore
// outlive all of them. The result is null when the counter has been told to fail the request, and
// callers assert on it before use.
pcre2_general_context* make_counting_context(DruxTestMallocCounter* counter)
{
    return pcre2_general_context_create(drux_test_counting_malloc, drux_test_counting_free, counter);
}

TEST(Interface, ContextsHaveTheirDefaults)
{
    // A null general context selects the engine's own allocator, which the comparison with
    // re_default_malloc below confirms.
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    ASSERT_NE(nullptr, cc);
    EXPECT_EQ(nullptr, cc->tables);
    EXPECT_EQ(PCRE2_UNSET, cc->max_pattern_length);
    EXPECT_EQ(PCRE2_UNSET, cc->max_pattern_compiled_length);
    EXPECT_EQ(PCRE2_BSR_UNICODE, cc->bsr_convention);
    EXPECT_EQ(PCRE2_NEWLINE_LF, cc->newline_convention);
    EXPECT_EQ(10000u, cc->parens_nest_limit);
    EXPECT_EQ(0u, cc->extra_options);
    EXPECT_EQ(255u, cc->max_varlookbehind);
    // All three optimisation bits are on: 4 + 2 + 1 = 7. The steps in CompileContextSetters switch
    // the same bits one at a time.
    EXPECT_EQ(7u, cc->optimization_flags);
    EXPECT_EQ(re_default_malloc, cc->memctl.malloc);
    pcre2_compile_context_free(cc);

    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    ASSERT_NE(nullptr, mc);
    EXPECT_EQ(nullptr, mc->callout);
    EXPECT_EQ(PCRE2_UNSET, mc->offset_limit);
    EXPECT_EQ(20000000u, mc->heap_limit);
    EXPECT_EQ(10000000u, mc->match_limit);
    EXPECT_EQ(10000000u, mc->depth_limit);
    pcre2_match_context_free(mc);

    pcre2_convert_context* cv = pcre2_convert_context_create(nullptr);
    ASSERT_NE(nullptr, cv);
    EXPECT_EQ((uint32_t)'/', cv->glob_separator);
    EXPECT_EQ((uint32_t)'\\', cv->glob_escape);
    pcre2_convert_context_free(cv);

    // Freeing null does nothing.
    pcre2_general_context_free(nullptr);
    pcre2_compile_context_free(nullptr);
    pcre2_match_context_free(nullptr);
    pcre2_convert_context_free(nullptr);
}

TEST(Interface, ContextsAllocateThroughTheirMemoryFunctions)
{
    DruxTestMallocCounter counter;
    pcre2_general_context* gc = make_counting_context(&counter);
    ASSERT_NE(nullptr, gc);
    EXPECT_EQ(1, counter.allocations) << "the general context is allocated with the given malloc";
    pcre2_compile_context* cc = pcre2_compile_context_create(gc);
    pcre2_match_context* mc = pcre2_match_context_create(gc);
    pcre2_convert_context* cv = pcre2_convert_context_create(gc);
    pcre2_match_data* md = pcre2_match_data_create(3, gc);
    ASSERT_TRUE(cc && mc && cv && md);
    // One block for the general context and one for each of the four objects made from it: 1 + 4 =
    // 5. The match data with its three offset pairs therefore counts as a single block.
    EXPECT_EQ(5, counter.allocations);
    // Comparing the address shows that the new context took over the general context's memory
    // data, which is what lets it live on after that context is freed.
    EXPECT_EQ(&counter, cc->memctl.memory_data);
    // Copies are made and freed through the copied object's functions, even
    // once the general context is gone.
    pcre2_general_context_free(gc);
    pcre2_compile_context* cc2 = pcre2_compile_context_copy(cc);
    pcre2_match_context* mc2 = pcre2_match_context_copy(mc);
    pcre2_convert_context* cv2 = pcre2_convert_context_copy(cv);
    ASSERT_TRUE(cc2 && mc2 && cv2);
    // The comparison covers the whole structure, padding and memory functions included, so it
    // holds for a copy of the complete block but need not hold for one made field by field.
    EXPECT_EQ(0, memcmp(cc, cc2, sizeof(*cc)));
    // Three copies on top of the earlier five blocks give 8.
    EXPECT_EQ(8, counter.allocations);
    for (pcre2_compile_context* c : {cc, cc2})
        pcre2_compile_context_free(c);
    for (pcre2_match_context* c : {mc, mc2})
        pcre2_match_context_free(c);
    for (pcre2_convert_context* c : {cv, cv2})
        pcre2_convert_context_free(c);
    pcre2_match_data_free(md);
    // Eight blocks have been made by now, the general context among them, and that one was freed
    // before the copies were made. An object freed through any other functions would leave the two
    // counts apart.
    EXPECT_EQ(counter.allocations, counter.frees);
    EXPECT_TRUE(counter.live.empty());

    // A failing allocation gives null and leaks nothing.
    counter.fail_after = 0;
    EXPECT_EQ(nullptr, make_counting_context(&counter));
    // Lets exactly one more request through. The general context uses it up, so the three requests
    // that follow on that context must each return null.
    counter.fail_after = 1;
    gc = make_counting_context(&counter);
    ASSERT_NE(nullptr, gc);
    EXPECT_EQ(nullptr, pcre2_match_context_create(gc));
    EXPECT_EQ(nullptr, pcre2_match_data_create(1, gc));
    EXPECT_EQ(nullptr, pcre2_general_context_copy(gc));
    // A negative value lifts the limit, so the copy that has just failed now succeeds on the same,
    // undamaged context.
    counter.fail_after = -1;
    pcre2_general_context* gc2 = pcre2_general_context_copy(gc);
    ASSERT_NE(nullptr, gc2);
    EXPECT_EQ(drux_test_counting_free, gc2->memctl.free);
    pcre2_general_context_free(gc2);
    pcre2_general_context_free(gc);
    EXPECT_TRUE(counter.live.empty());
}

TEST(Interface, CompileContextSetters)
{
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    ASSERT_NE(nullptr, cc);
    // The context keeps the pointer rather than a copy, as the next check on the field shows, so a
    // table has to outlive the context that names it. Only the address matters here.
    static const uint8_t tables[1088] = {};
    EXPECT_EQ(0, pcre2_set_character_tables(cc, tables));
    EXPECT_EQ(tables, cc->tables);
    // The numbers given to these setters differ from one another and from the defaults, so a
    // setter that wrote to the wrong field, or wrote nothing, would be noticed in the checks
    // below.
    EXPECT_EQ(0, pcre2_set_max_pattern_length(cc, 77));
    EXPECT_EQ(0, pcre2_set_max_pattern_compiled_length(cc, 99));
    EXPECT_EQ(0, pcre2_set_max_varlookbehind(cc, 2));
    EXPECT_EQ(0, pcre2_set_parens_nest_limit(cc, 50));
    EXPECT_EQ(0, pcre2_set_compile_extra_options(cc, PCRE2_EXTRA_MATCH_WORD));
    EXPECT_EQ(77u, cc->max_pattern_length);
    EXPECT_EQ(99u, cc->max_pattern_compiled_length);
    EXPECT_EQ(2u, cc->max_varlookbehind);
    EXPECT_EQ(50u, cc->parens_nest_limit);
    EXPECT_EQ(PCRE2_EXTRA_MATCH_WORD, cc->extra_options);
    // Left uninitialised because only its address is stored and compared; the guard itself is not
    // run here.
    int guard_data;
    auto guard = [](uint32_t, void*) { return 0; };
    EXPECT_EQ(0, pcre2_set_compile_recursion_guard(cc, guard, &guard_data));
    EXPECT_EQ(&guard_data, cc->stack_guard_data);

    // Out-of-range values are refused and change nothing.
    EXPECT_EQ(0, pcre2_set_bsr(cc, PCRE2_BSR_ANYCRLF));
    // The convention was first moved away from its default, so the check after the two refusals
    // can tell a value that was left alone from one that was reset to PCRE2_BSR_UNICODE.
    EXPECT_EQ(PCRE2_ERROR_BADDATA, pcre2_set_bsr(cc, 3));
    EXPECT_EQ(PCRE2_ERROR_BADDATA, pcre2_set_bsr(cc, 0));
    EXPECT_EQ(PCRE2_BSR_ANYCRLF, cc->bsr_convention);
    // Relies on the newline constants being consecutive. The last pass leaves PCRE2_NEWLINE_NUL in
    // place, and that is the value the two refused calls after the loop must not disturb.
    for (uint32_t nl = PCRE2_NEWLINE_CR; nl <= PCRE2_NEWLINE_NUL; nl++) {
        EXPECT_EQ(0, pcre2_set_newline(cc, nl));
        EXPECT_EQ(nl, cc->newline_convention);
    }
    EXPECT_EQ(PCRE2_ERROR_BADDATA, pcre2_set_newline(cc, 7));
    EXPECT_EQ(PCRE2_ERROR_BADDATA, pcre2_set_newline(cc, 0));
    EXPECT_EQ(PCRE2_NEWLINE_NUL, cc->newline_convention);

    // Optimisation directives: all, none, one bit on (even) or off (odd).
    struct Step {
        uint32_t directive;
        int rc;
        uint32_t flags;
    };
    // The steps run in order on one context, so each expected value builds on the one before: none
    // gives 0, then 2 is added, then 4 makes 6, removing 2 leaves 4, adding 1 makes 5, and
    // removing 4 leaves 1. Full sets 7 and taking 1 away leaves 6, which the three refused
    // directives must keep. Inserting or moving a step changes the expected flags of those after
    // it.
    const Step steps[] = {
        {PCRE2_OPTIMIZATION_NONE, 0, 0},        {PCRE2_DOTSTAR_ANCHOR, 0, 2},
        {PCRE2_START_OPTIMIZE, 0, 6},           {PCRE2_DOTSTAR_ANCHOR_OFF, 0, 4},
        {PCRE2_AUTO_POSSESS, 0, 5},             {PCRE2_START_OPTIMIZE_OFF, 0, 1},
        {PCRE2_OPTIMIZATION_FULL, 0, 7},        {PCRE2_AUTO_POSSESS_OFF, 0, 6},
        {2, PCRE2_ERROR_BADOPTION, 6},          {63, PCRE2_ERROR_BADOPTION, 6},
        {70, PCRE2_ERROR_BADOPTION, 6},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.rc, pcre2_set_optimize(cc, s.directive)) << s.directive;
        EXPECT_EQ(s.flags, cc->optimization_flags) << s.directive;
    }
    // This setter looks at the context before the directive: even a valid directive gives an error
    // code for a null context.
    EXPECT_EQ(PCRE2_ERROR_NULL, pcre2_set_optimize(nullptr, PCRE2_OPTIMIZATION_FULL));
    pcre2_compile_context_free(cc);
}

TEST(Interface, MatchAndConvertContextSetters)
{
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    ASSERT_NE(nullptr, mc);
    int data;
    auto callout = [](pcre2_callout_block*, void*) { return 0; };
    EXPECT_EQ(0, pcre2_set_callout(mc, callout, &data));
    EXPECT_EQ(&data, mc->callout_data);
    EXPECT_EQ(0, pcre2_set_heap_limit(mc, 1));
    EXPECT_EQ(0, pcre2_set_match_limit(mc, 2));
    EXPECT_EQ(0, pcre2_set_depth_limit(mc, 3));
    EXPECT_EQ(0, pcre2_set_offset_limit(mc, 4));
    EXPECT_EQ(1u, mc->heap_limit);
    EXPECT_EQ(2u, mc->match_limit);
    EXPECT_EQ(3u, mc->depth_limit);
    EXPECT_EQ(4u, mc->offset_limit);
    // The recursion limit is another name for the depth limit, so the 5 replaces the 3 set above
    // in the same field.
    EXPECT_EQ(0, pcre2_set_recursion_limit(mc, 5));
    EXPECT_EQ(5u, mc->depth_limit);
    EXPECT_EQ(0, pcre2_set_recursion_memory_management(mc, nullptr, nullptr, nullptr));
    // The callout function may be null while the data pointer is not; the pair is accepted as
    // given.
    EXPECT_EQ(0, pcre2_set_substitute_callout(mc, nullptr, &data));
    EXPECT_EQ(0, pcre2_set_substitute_case_callout(mc, nullptr, &data));
    EXPECT_EQ(&data, mc->substitute_case_callout_data);
    pcre2_match_context_free(mc);

    pcre2_convert_context* cv = pcre2_convert_context_create(nullptr);
    ASSERT_NE(nullptr, cv);
    // The order matters: '/' comes last so that it is the value in place when ':' is refused.
    for (uint32_t sep : {'\\', '.', '/'})
        EXPECT_EQ(0, pcre2_set_glob_separator(cv, sep));
    EXPECT_EQ(PCRE2_ERROR_BADDATA, pcre2_set_glob_separator(cv, ':'));
    EXPECT_EQ((uint32_t)'/', cv->glob_separator);
    // Zero is accepted as well as punctuation. The '!' comes last because the check after the
    // refusals expects it to be still there.
    for (uint32_t esc : {0u, (uint32_t)'^', (uint32_t)'~', (uint32_t)'!'})
        EXPECT_EQ(0, pcre2_set_glob_escape(cv, esc)) << esc;
    // A letter, a digit and a space are not punctuation, and 0xA7 lies beyond ASCII. The last
    // value is 256 + 33 = 289, whose low byte is '!', so a setter that cut the value down to a
    // byte before testing it would wrongly accept it.
    for (uint32_t esc : {(uint32_t)'a', (uint32_t)'7', (uint32_t)' ', 0xA7u, 256u + '!'})
        EXPECT_EQ(PCRE2_ERROR_BADDATA, pcre2_set_glob_escape(cv, esc)) << esc;
    EXPECT_EQ((uint32_t)'!', cv->glob_escape);
    pcre2_convert_context_free(cv);
}

TEST(Interface, MatchData)
{
    struct Size {
        uint32_t asked;
        uint32_t pairs;
    };
    // The number of pairs is held between 1 and 65535: 0 is raised to 1, while 65536 and
    // 0xFFFFFFFF are both lowered to 65535. The values at each end pass unchanged.
    for (Size s : {Size{0, 1}, Size{1, 1}, Size{10, 10}, Size{65535, 65535}, Size{65536, 65535},
                   Size{0xFFFFFFFF, 65535}}) {
        pcre2_match_data* md = pcre2_match_data_create(s.asked, nullptr);
        ASSERT_NE(nullptr, md);
        EXPECT_EQ(s.pairs, pcre2_get_ovector_count(md));
        // A fixed part of 136 bytes is followed by two eight-byte offsets per pair, so 10 pairs
        // take 136 + 160 = 296 bytes. The numbers assume a 64-bit build and must be updated when a
        // field is added to the match data.
        EXPECT_EQ(136 + 16 * (PCRE2_SIZE)s.pairs, pcre2_get_match_data_size(md));
        EXPECT_EQ(0u, pcre2_get_match_data_heapframes_size(md));
        EXPECT_EQ(nullptr, pcre2_get_mark(md));
        EXPECT_EQ(0u, pcre2_get_startchar(md));
        EXPECT_EQ(md->ovector, pcre2_get_ovector_pointer(md));
        EXPECT_EQ(0, md->flags);
        pcre2_match_data_free(md);
    }
    pcre2_match_data_free(nullptr);

    // The work budget and the saved-state slot.
    DruxTestMallocCounter counter;
    pcre2_general_context* gc = make_counting_context(&counter);
    pcre2_match_data* md = pcre2_match_data_create(2, gc);
    ASSERT_NE(nullptr, md);
    pcre2_set_work_budget(md, 4000);
    EXPECT_EQ(4000, pcre2_get_work_budget(md));
    pcre2_set_work_budget(md, -12);  // a spent budget can go below zero
    EXPECT_EQ(-12, pcre2_get_work_budget(md));
    pcre2_free_saved_state(md);      // no slot yet: nothing to do
    void* slot = nullptr;
    // The match data keeps the address of the caller's variable, not its value. That is why
    // releasing the state can set slot itself back to null, and why the variable must stay alive
    // while it is registered.
    pcre2_set_saved_state_slot(md, &slot);
    pcre2_free_saved_state(md);      // an empty slot
    EXPECT_EQ(nullptr, slot);
    // A suspended match's state block, allocated as the match entry does,
    // is released through the match data's memory functions.
    slot = md->memctl.malloc(256, md->memctl.memory_data);
    int before = counter.frees;
    pcre2_free_saved_state(md);
    // Clearing the slot turns a repeated release into the harmless empty-slot case tried above.
    EXPECT_EQ(nullptr, slot);
    EXPECT_EQ(before + 1, counter.frees);
    pcre2_free_saved_state(nullptr);

    // Freeing releases the frame vector and a copied subject too.
    md->heapframes = md->memctl.malloc(1024, md->memctl.memory_data);
    md->heapframes_size = 1024;
    EXPECT_EQ(1024u, pcre2_get_match_data_heapframes_size(md));
    md->subject = (PCRE2_SPTR)md->memctl.malloc(5, md->memctl.memory_data);
    // The flag marks the subject as owned by the match data. Without it the five bytes would be
    // taken for the caller's and would still be live at the final check.
    md->flags |= RE_MD_COPIED_SUBJECT;
    pcre2_match_data_free(md);
    pcre2_general_context_free(gc);
    EXPECT_TRUE(counter.live.empty());
    EXPECT_EQ(counter.allocations, counter.frees);
}

TEST(Interface, ConfigurationValues)
{
    struct Item {
        uint32_t what;
        uint32_t value;
    };
    // Several of these repeat the context defaults checked in ContextsHaveTheirDefaults, such as
    // the match limit of 10000000 and the nesting limit of 10000, so a changed default has to be
    // changed in both tests.
    const Item numeric[] = {
        {PCRE2_CONFIG_BSR, 1},           {PCRE2_CONFIG_JIT, 0},
        {PCRE2_CONFIG_LINKSIZE, 2},      {PCRE2_CONFIG_MATCHLIMIT, 10000000},
        {PCRE2_CONFIG_NEWLINE, 2},       {PCRE2_CONFIG_PARENSLIMIT, 10000},
        {PCRE2_CONFIG_DEPTHLIMIT, 10000000}, {PCRE2_CONFIG_STACKRECURSE, 0},
        {PCRE2_CONFIG_UNICODE, 1},       {PCRE2_CONFIG_HEAPLIMIT, 20000000},
        {PCRE2_CONFIG_NEVER_BACKSLASH_C, 0}, {PCRE2_CONFIG_COMPILED_WIDTHS, 1},
        {PCRE2_CONFIG_TABLES_LENGTH, 1088}, {PCRE2_CONFIG_EFFECTIVE_LINKSIZE, 2},
    };
    for (const Item& item : numeric) {
        // A filler that none of the expected values equals, so a call that reports success without
        // writing anything is caught.
        uint32_t value = 0xDEADBEEF;
        // With a null destination the call only reports how many bytes the item needs, here those
        // of one uint32_t.
        EXPECT_EQ(4, pcre2_config(item.what, nullptr)) << item.what;
        EXPECT_EQ(4, pcre2_config(item.what, &value)) << item.what;
        EXPECT_EQ(item.value, value) << item.what;
    }
    char text[64];
    // Filling the buffer first makes sure that the terminator found later was written by the call
    // and was not there by chance.
    memset(text, 'x', sizeof(text));
    // The length counts the terminator: 16 characters and one null make 17. Error messages differ,
    // since their return value leaves the terminator out.
    EXPECT_EQ(17, pcre2_config(PCRE2_CONFIG_VERSION, nullptr));
    EXPECT_EQ(17, pcre2_config(PCRE2_CONFIG_VERSION, text));
    EXPECT_STREQ("10.47 2025-10-21", text);
    int length = pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, nullptr);
    EXPECT_EQ(length, pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, text));
    EXPECT_EQ((size_t)length, strlen(text) + 1);
    EXPECT_STREQ("15.0.0", text) << "the version of the tables the engine carries";
    // No JIT, and items beyond the list.
    uint32_t value;
    for (uint32_t what : {(uint32_t)PCRE2_CONFIG_JITTARGET, 17u, 1000u}) {
        EXPECT_EQ(PCRE2_ERROR_BADOPTION, pcre2_config(what, nullptr)) << what;
        EXPECT_EQ(PCRE2_ERROR_BADOPTION, pcre2_config(what, &value)) << what;
    }
}

// Fetches one error text through a buffer of 256 bytes, so size may not exceed that. A text cut
// short is still returned, and any other failure appears as its number in angle brackets. A size
// of 0 must not be passed, because nothing would then terminate the buffer before it is read.
std::string message(int code, size_t size = 256, int* rc = nullptr)
{
    char buf[256];
    memset(buf, '#', sizeof(buf));
    int r = pcre2_get_error_message(code, (PCRE2_UCHAR*)buf, size);
    if (rc != nullptr)
        *rc = r;
    return r >= 0 || r == PCRE2_ERROR_NOMEMORY ? std::string(buf) : std::string("<") + std::to_string(r) + ">";
}

TEST(Interface, ErrorTexts)
{
    struct Text {
        int code;
        const char* text;
    };
    // Compile errors are the positive numbers from 100 and matching errors the negative ones. A
    // null text marks a number for which PCRE2_ERROR_BADDATA is expected.
    const Text texts[] = {
        {100, "no error"},
        {101, "\\ at end of pattern"},
        {114, "missing closing parenthesis"},
        {125, "length of lookbehind assertion is not limited"},
        {135, "lookbehind is too complicated"},
        {187, "lookbehind assertion is too long"},
        {200, "branch too long in variable-length lookbehind assertion"},
        {217, "expected capture group number or name"},
        {218, "missing opening parenthesis"},
        {220, "erroroffset passed as NULL"},
        {0 - 0, nullptr},  // 0 has no text
        {-1, "no match"},
        {-2, "partial match"},
        {-3, "UTF-8 error: 1 byte missing at end"},
        {-16, "UTF-8 error: code points 0xd800-0xdfff are not defined"},
        {-22, "UTF-8 error: isolated byte with 0x80 bit set"},
        {-31, "magic number missing"},
        {-47, "match limit exceeded"},
        {-48, "no more memory"},
        {-51, "NULL argument passed with non-zero length"},
        {-55, "requested value is not set"},
        {-63, "heap limit exceeded"},
        {-67, "INTERNAL ERROR: invalid substring offset"},
        {-75, "disallowed use of \\K in lookaround"},
    };
    for (const Text& t : texts) {
        int rc;
        std::string got = message(t.code, 256, &rc);
        if (t.text == nullptr) {
            EXPECT_EQ(PCRE2_ERROR_BADDATA, rc) << t.code;
            continue;
        }
        EXPECT_EQ(t.text, got) << t.code;
        // A successful call returns the length without the terminator, so "no match" gives 8.
        EXPECT_EQ((int)strlen(t.text), rc) << t.code;
    }
    // Numbers without a text: 1 to 99, past the ends of both tables, and the
    // yields.
    for (int code : {1, 50, 99, 221, 1000, -76, -77, -1000, INT32_MIN, INT32_MAX}) {
        int rc;
        message(code, 256, &rc);
        EXPECT_EQ(PCRE2_ERROR_BADDATA, rc) << code;
    }
    // Every number of both lists has a text.
    for (int code = 101; code <= 220; code++)
        EXPECT_GT(message(code).size(), 0u) << code;
    for (int code = -1; code >= -75; code--)
        EXPECT_GT(message(code).size(), 0u) << code;
    // Too small a buffer: as much as fits, terminated.
    int rc;
    // Five bytes hold four characters and the terminator.
    EXPECT_EQ("miss", message(114, 5, &rc));
    EXPECT_EQ(PCRE2_ERROR_NOMEMORY, rc);
    EXPECT_EQ("", message(-1, 1, &rc));
    EXPECT_EQ(PCRE2_ERROR_NOMEMORY, rc);
    // Nine bytes are exactly enough for the eight characters and the terminator, so this is the
    // smallest size that succeeds for this text.
    EXPECT_EQ("no match", message(-1, 9, &rc));
    EXPECT_EQ(8, rc);
    char untouched = '#';
    // Called directly because the helper needs a terminated buffer. With no room at all even the
    // terminator must be left out, or it would overwrite a byte beyond the space given.
    EXPECT_EQ(PCRE2_ERROR_NOMEMORY, pcre2_get_error_message(-1, (PCRE2_UCHAR*)&untouched, 0));
    EXPECT_EQ('#', untouched);
}

}  // namespace
