// Shared libraries: opening, symbol lookup, entry functions, closing, and
// the error codes and texts of failures.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "sys/unix/qrts_sys_ddll.h"

namespace {

// The loader's wording without the path in front of it. A failure kept under a code shows just
// this, while a holder gets "<path>: " and then this.
const char* const kMissingFileText = "cannot open shared object file: No such file or directory";

// Closes in the destructor what the constructor opened. Don't copy it: each copy would close the
// same handle again.
struct Library {
    void* handle = nullptr;
    explicit Library(const char* path) { EXPECT_EQ(qrts_sys_ddll_open(path, &handle, nullptr), 0); }
    ~Library() { EXPECT_EQ(qrts_sys_ddll_close2(handle, nullptr), 0); }
};

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
// After a failed lookup the test goes on, so a caller that uses the address must check it for null
// first.
void* symbol(void* handle, const char* name)
{
    void* address = nullptr;
    EXPECT_EQ(qrts_sys_ddll_sym2(handle, name, &address, nullptr), 0) << name;
    return address;
}

}  // namespace

TEST(Ddll, OpenLookUpCallAndClose)
{
    void* handle = nullptr;
    ASSERT_EQ(qrts_sys_ddll_open(DDLL_FIXTURE, &handle, nullptr), 0);
    ASSERT_NE(handle, nullptr);
    // The compiler can't check this cast; the type must match fixture_sum's C signature.
    auto sum = reinterpret_cast<int (*)(int, int)>(symbol(handle, "fixture_sum"));
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum(2, 40), 42);
    EXPECT_EQ(qrts_sys_ddll_close2(handle, nullptr), 0);
}

TEST(Ddll, OpenAppendsTheSuffixAndOpenNoextDoesNot)
{
    // Starts non-null, so the null check below shows that a failed open clears the handle.
    void* handle = &handle;
    // Codes from -10 down stand for recorded messages. Which one comes back depends on what this
    // process recorded earlier, so only the range is checked.
    EXPECT_LE(qrts_sys_ddll_open_noext(DDLL_FIXTURE, &handle, nullptr), -10);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(qrts_sys_ddll_open_noext(DDLL_FIXTURE ".so", &handle, nullptr), 0);
    EXPECT_EQ(qrts_sys_ddll_close2(handle, nullptr), 0);
}

TEST(Ddll, EntryFunctionsAreFoundAndCalled)
{
    Library lib(DDLL_FIXTURE);
    // The driver entry exists only under its underscored name.
    void* function = nullptr;
    ASSERT_EQ(qrts_sys_ddll_load_driver_init(lib.handle, &function), 0);
    EXPECT_EQ(function, symbol(lib.handle, "_driver_init"));
    // The entry function returns the address of its own marker variable, so equal addresses prove
    // which function ran.
    EXPECT_EQ(static_cast<void*>(qrts_sys_ddll_call_init(function)),
              symbol(lib.handle, "fixture_driver_entry"));

    char* text = nullptr;
    function = nullptr;
    ASSERT_EQ(qrts_sys_ddll_load_nif_init(lib.handle, &function, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(static_cast<void*>(qrts_sys_ddll_call_nif_init(function)),
              symbol(lib.handle, "fixture_nif_entry"));
}

TEST(Ddll, MissingEntryFunctionsReportTheUnderscoredName)
{
    Library lib(DDLL_FIXTURE_BARE);
    const std::string prefix = DDLL_FIXTURE_BARE ".so: undefined symbol: ";

    void* function = nullptr;
    int code = qrts_sys_ddll_load_driver_init(lib.handle, &function);
    ASSERT_LE(code, -10);
    // The plain name is missing too, but the text names the last one tried.
    EXPECT_EQ(qrts_sys_ddll_error(code), prefix + "_driver_init");
    EXPECT_EQ(function, nullptr);

    char* text = nullptr;
    // With a holder for the text the result is exactly -10, since the message goes to the holder
    // and needs no code of its own.
    EXPECT_EQ(qrts_sys_ddll_load_nif_init(lib.handle, &function, &text), -10);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, prefix + "_nif_init");
    EXPECT_EQ(function, nullptr);
    qrts_sys_ddll_free_error(&text);
    EXPECT_EQ(text, nullptr);
}

TEST(Ddll, MissingSymbol)
{
    Library lib(DDLL_FIXTURE);
    // Unlike a failed open, a failed lookup leaves the caller's variable as it was; the non-null
    // start makes that visible.
    void* address = &address;
    int code = qrts_sys_ddll_sym2(lib.handle, "no_such_symbol", &address, nullptr);
    ASSERT_LE(code, -10);
    EXPECT_EQ(address, &address);
    EXPECT_EQ(qrts_sys_ddll_error(code), std::string(DDLL_FIXTURE ".so: undefined symbol: no_such_symbol"));
    // The same message again shares the code; another message gets its own.
    EXPECT_EQ(qrts_sys_ddll_sym2(lib.handle, "no_such_symbol", &address, nullptr), code);
    int other = qrts_sys_ddll_sym2(lib.handle, "no_other_symbol", &address, nullptr);
    EXPECT_LE(other, -10);
    EXPECT_NE(other, code);
    // Recording the second message must not disturb the text behind the first code.
    EXPECT_STREQ(qrts_sys_ddll_error(code), DDLL_FIXTURE ".so: undefined symbol: no_such_symbol");
}

TEST(Ddll, MissingFilesShareOneCodeWithoutThePath)
{
    void* handle = &handle;
    int code = qrts_sys_ddll_open("/nonexistent-ddll-dir/first", &handle, nullptr);
    ASSERT_LE(code, -10);
    EXPECT_EQ(handle, nullptr);
    EXPECT_STREQ(qrts_sys_ddll_error(code), kMissingFileText);
    EXPECT_EQ(qrts_sys_ddll_open("/nonexistent-ddll-dir/first", &handle, nullptr), code);
    // Another path gives the same code because the recorded text leaves the path out.
    EXPECT_EQ(qrts_sys_ddll_open("/nonexistent-ddll-dir/second", &handle, nullptr), code);
}

TEST(Ddll, AHolderTakesEachFailuresFullText)
{
    char* text = nullptr;
    void* handle = nullptr;
    EXPECT_EQ(qrts_sys_ddll_open("/nonexistent-ddll-dir/first", &handle, &text), -10);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, std::string("/nonexistent-ddll-dir/first.so: ") + kMissingFileText);
    // The holder still has the first text here, and the second failure's text replaces it.
    EXPECT_EQ(qrts_sys_ddll_open("/nonexistent-ddll-dir/second", &handle, &text), -10);
    EXPECT_EQ(text, std::string("/nonexistent-ddll-dir/second.so: ") + kMissingFileText);
    qrts_sys_ddll_free_error(&text);
    EXPECT_EQ(text, nullptr);
    // Freeing a holder that is already null is allowed.
    qrts_sys_ddll_free_error(&text);
}

TEST(Ddll, ErrorTextsOfCodesWithoutAMessage)
{
    for (int code : {0, -3, -6, -7, -9})
        EXPECT_STREQ(qrts_sys_ddll_error(code), "Unspecified error") << code;
    // These lie in the range of recorded messages, but nothing was recorded under them. INT_MIN is
    // the extreme case: negating it would overflow an int.
    for (int code : {-10 - 100000, INT_MIN})
        EXPECT_STREQ(qrts_sys_ddll_error(code), "Unknown dlload error") << code;
    void* address = nullptr;
    EXPECT_EQ(qrts_sys_ddll_vsym2(nullptr, "fixture_sum", "V1", &address, nullptr), -6);
}
