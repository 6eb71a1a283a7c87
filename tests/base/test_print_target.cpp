// qrts_print reaches every kind of print target with the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "base/qrts_print_target.h"
#include "drux/mem/qrts_alloc.h"

namespace {

int collect(void* arg, const char* buf, size_t len)
{
    ((std::string*)arg)->append(buf, len);
    return (int)len;
}

DsBuf* grow_ds(DsBuf* ds, size_t need)
{
    ds->size = ds->str_len + need + 32;
    ds->str = (char*)qrts_realloc(QRTS_ALC_T_TMP_DSBUF, ds->str, ds->size);
    return ds;
}

std::string read_all(FILE* f)
{
    std::string s;
    rewind(f);
    int c;
    while ((c = fgetc(f)) != EOF)
        s += (char)c;
    return s;
}

}  // namespace

TEST(PrintTarget, EveryTargetGetsTheText)
{
    std::string cb;
    EXPECT_EQ(qrts_print(qrts_print_callback(collect), &cb, "a%db", 42), 4);
    EXPECT_EQ(cb, "a42b");

    char sbuf[16];
    EXPECT_EQ(qrts_print(QRTS_PRINT_SBUF, sbuf, "x=%s", "yz"), 4);
    EXPECT_STREQ(sbuf, "x=yz");

    char small[4];
    QrtsPrintSnBuf sn{small, sizeof small};
    EXPECT_EQ(qrts_print(QRTS_PRINT_SNBUF, &sn, "abcdef"), 6);
    EXPECT_STREQ(small, "abc");

    DsBuf ds{nullptr, 0, 0, grow_ds};
    EXPECT_EQ(qrts_print(QRTS_PRINT_DSBUF, &ds, "%d-", 1), 2);
    EXPECT_EQ(qrts_print(QRTS_PRINT_DSBUF, &ds, "%d", 2), 1);
    EXPECT_EQ(std::string(ds.str, ds.str_len), "1-2");
    qrts_free(QRTS_ALC_T_TMP_DSBUF, ds.str);

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qrts_print(QRTS_PRINT_FILE, f, "file %x", 255), 7);
    fflush(f);
    EXPECT_EQ(read_all(f), "file ff");
    EXPECT_EQ(qrts_print(QRTS_PRINT_FD, (void*)(intptr_t)fileno(f), "!"), 1);
    EXPECT_EQ(read_all(f), "file ff!");
    EXPECT_EQ(qrts_putc(QRTS_PRINT_FILE, f, 'q'), 1);
    fflush(f);
    EXPECT_EQ(read_all(f), "file ff!q");
    fclose(f);
}

TEST(PrintTarget, StandardStreams)
{
    testing::internal::CaptureStderr();
    qrts_print(QRTS_PRINT_STDERR, nullptr, "to stderr %d", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 2");
    testing::internal::CaptureStdout();
    qrts_print(QRTS_PRINT_STDOUT, nullptr, "to stdout %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout 1");
}

TEST(PrintTarget, BinWrite)
{
    std::string out;
    const byte bytes[] = {'a', '1', '\n'};
    bin_write(qrts_print_callback(collect), &out, bytes, 3);
    EXPECT_EQ(out, "a,49,10,\n");
    out.clear();
    const byte more[] = {127, ' ', 0x1F, 'Z'};
    bin_write(qrts_print_callback(collect), &out, more, 4);
    EXPECT_EQ(out, "127, ,31,Z,\n");
}
