// The environment map and the global environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "sys/unix/qrts_osenv.h"
#include "sys/unix/qrts_sys_env.h"

// The string must outlive the byte string.
static QrtsOsEnvBytes bytes(const std::string& s)
{
    // Points into the string without copying. The length leaves out the terminating NUL, and the
    // cast drops const because the same struct also describes output buffers.
    return QrtsOsEnvBytes{s.size(), (byte*)s.data()};
}

// A temporary, or a literal turned into one, would die at the end of the statement and leave the
// pointer dangling. This makes such a call a compile error, which is why the tests name their
// strings first.
static QrtsOsEnvBytes bytes(std::string&&) = delete;

// Callers pass literals, whose temporary strings are gone once this returns, so later reads work
// only because the environment keeps its own copy. The result is 1 for a new name and for a
// replaced one.
static void put(QrtsOsEnv* env, const std::string& name, const std::string& value)
{
    QrtsOsEnvBytes n = bytes(name), v = bytes(value);
    EXPECT_EQ(qrts_osenv_put_native(env, &n, &v), 1);
}

// The value, or "<absent>".
static std::string get(const QrtsOsEnv* env, const std::string& name)
{
    char buffer[256];
    // The length goes in as the room in the buffer and comes back as the length of the value,
    // which has no NUL after it.
    QrtsOsEnvBytes n = bytes(name), v = {sizeof(buffer), (byte*)buffer};
    int res = qrts_osenv_get_native(env, &n, &v);
    if (res == 0)
        return "<absent>";
    EXPECT_EQ(res, 1);
    return std::string(buffer, v.length);
}

TEST(OsEnv, PutReplaceUnsetAndCounters)
{
    QrtsOsEnv env;
    qrts_osenv_init(&env);
    put(&env, "PATH", "/bin");
    put(&env, "HOME", "/root");
    EXPECT_EQ(env.variable_count, 2u);
    // Names and values are summed without separators or NULs: PATH 4, /bin 4, HOME 4, /root 5, so
    // 17.
    EXPECT_EQ(env.content_size, 4u + 4 + 4 + 5);
    put(&env, "PATH", "/usr/bin");  // same count, size by the difference
    EXPECT_EQ(env.variable_count, 2u);
    EXPECT_EQ(env.content_size, 4u + 8 + 4 + 5);
    EXPECT_EQ(get(&env, "PATH"), "/usr/bin");
    EXPECT_EQ(get(&env, "PAT"), "<absent>");  // a prefix is another name
    std::string home_name = "HOME", nope_name = "NOPE";
    QrtsOsEnvBytes home = bytes(home_name), nope = bytes(nope_name);
    EXPECT_EQ(qrts_osenv_unset_native(&env, &home), 1);
    EXPECT_EQ(qrts_osenv_unset_native(&env, &nope), 0);
    EXPECT_EQ(env.variable_count, 1u);
    // Removing HOME and /root takes 9 from 21. The failed unset of NOPE takes nothing.
    EXPECT_EQ(env.content_size, 12u);
    put(&env, "", "");  // empty name and value are bytes like any other
    EXPECT_EQ(get(&env, ""), "");
    EXPECT_GE(qrts_osenv_check(&env), 0);
    qrts_osenv_clear(&env);
    EXPECT_EQ(env.root, nullptr);
    EXPECT_EQ(env.variable_count, 0u);
}

TEST(OsEnv, ValueBufferContract)
{
    QrtsOsEnv env;
    qrts_osenv_init(&env);
    put(&env, "A", "12345");
    std::string name = "A";
    QrtsOsEnvBytes n = bytes(name);
    // A null value asks only whether the variable exists.
    EXPECT_EQ(qrts_osenv_get_native(&env, &n, nullptr), 1);
    char buffer[8];
    QrtsOsEnvBytes small = {4, (byte*)buffer};
    EXPECT_EQ(qrts_osenv_get_native(&env, &n, &small), -1);
    EXPECT_EQ(small.length, 4u);  // left as it was
    // Five bytes are enough for five characters, since no room is needed for a NUL.
    QrtsOsEnvBytes exact = {5, (byte*)buffer};
    EXPECT_EQ(qrts_osenv_get_native(&env, &n, &exact), 1);
    EXPECT_EQ(exact.length, 5u);
    EXPECT_EQ(memcmp(buffer, "12345", 5), 0);
    qrts_osenv_clear(&env);
}

// Random puts and unsets against std::map, checking the tree's rules after
// every change.
TEST(OsEnv, StaysBalancedAndOrderedUnderRandomChanges)
{
    QrtsOsEnv env;
    qrts_osenv_init(&env);
    std::map<std::string, std::string> model;
    // The fixed seed repeats the same sequence in each run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(12345);
    for (int step = 0; step < 4000; step++) {
        // With only 300 names in 4000 steps, names come up again and again, so puts also replace
        // and unsets also hit.
        std::string name = "V" + std::to_string(rng() % 300);
        if (rng() % 3 == 0) {
            QrtsOsEnvBytes n = bytes(name);
            EXPECT_EQ(qrts_osenv_unset_native(&env, &n), model.erase(name) ? 1 : 0);
        } else {
            std::string value(rng() % 20, (char)('a' + rng() % 26));
            put(&env, name, value);
            model[name] = value;
        }
        // Stops at the first broken step, as later failures would only follow from it.
        ASSERT_GE(qrts_osenv_check(&env), 0) << "after step " << step;
    }
    EXPECT_EQ(env.variable_count, model.size());
    for (const auto& [name, value] : model)
        EXPECT_EQ(get(&env, name), value);
    // Every variable visited once, children before their parent.
    std::map<std::string, int> seen;
    // A lambda without captures converts to a plain function pointer, so the map travels through
    // the state argument.
    qrts_osenv_foreach_native(&env, &seen, [](void* state, const QrtsOsEnvBytes* n, const QrtsOsEnvBytes*) {
        (*(std::map<std::string, int>*)state)[std::string((char*)n->data, n->length)]++;
    });
    EXPECT_EQ(seen.size(), model.size());
    for (const auto& [name, count] : seen)
        EXPECT_EQ(count, 1) << name;
    qrts_osenv_clear(&env);
}

TEST(OsEnv, MergeKeepsOrOverwrites)
{
    QrtsOsEnv a, b;
    qrts_osenv_init(&a);
    qrts_osenv_init(&b);
    put(&a, "X", "dest");
    put(&b, "X", "source");
    put(&b, "Y", "new");
    qrts_osenv_merge(&a, &b, 0);
    EXPECT_EQ(get(&a, "X"), "dest");
    EXPECT_EQ(get(&a, "Y"), "new");
    // The flag 1 lets the source win. That the source can be merged again shows the first merge
    // left it intact, so both are cleared at the end.
    qrts_osenv_merge(&a, &b, 1);
    EXPECT_EQ(get(&a, "X"), "source");
    EXPECT_EQ(a.variable_count, 2u);
    qrts_osenv_clear(&a);
    qrts_osenv_clear(&b);
}

extern char** environ;

TEST(GlobalEnv, CopiedFromTheProcessEnvironment)
{
    // The split is at the first "=", so A gets "1=2". The entry without one is skipped and the
    // later D wins, which leaves two variables.
    char a[] = "A=1=2", junk[] = "NOEQUALS", dup1[] = "D=first", dup2[] = "D=second";
    char* entries[] = {a, junk, dup1, dup2, nullptr};
    char** saved = environ;
    environ = entries;
    qrts_sys_env_init();
    // Restored at once, because the array lives on this test's stack.
    environ = saved;

    char buffer[21];
    // Size is the buffer's capacity going in and the length without the NUL coming out, so it is
    // set again before each call.
    Uint size = sizeof(buffer);
    EXPECT_EQ(qrts_sys_explicit_8bit_getenv("A", buffer, &size), 1);
    EXPECT_STREQ(buffer, "1=2");
    EXPECT_EQ(size, 3u);
    size = sizeof(buffer);
    EXPECT_EQ(qrts_sys_explicit_8bit_getenv("D", buffer, &size), 1);
    EXPECT_STREQ(buffer, "second");
    size = sizeof(buffer);
    EXPECT_EQ(qrts_sys_explicit_8bit_getenv("NOEQUALS", buffer, &size), 0);
    const QrtsOsEnv* env = qrts_sys_rlock_global_osenv();
    EXPECT_EQ(env->variable_count, 2u);
    qrts_sys_runlock_global_osenv();

    // A 21-byte buffer holds 20 characters.
    qrts_sys_explicit_8bit_putenv("LONG", "1234567890123456789012345");
    size = sizeof(buffer);
    // The 25 characters don't fit. The size that comes back is the 20 usable characters, not the
    // length needed.
    EXPECT_EQ(qrts_sys_explicit_8bit_getenv("LONG", buffer, &size), -1);
    EXPECT_EQ(size, 20u);
    qrts_sys_explicit_8bit_putenv("LONG", "12345678901234567890");
    size = sizeof(buffer);
    EXPECT_EQ(qrts_sys_explicit_8bit_getenv("LONG", buffer, &size), 1);
    EXPECT_EQ(size, 20u);
    // The process environment is left alone.
    EXPECT_EQ(getenv("LONG"), nullptr);
}

TEST(GlobalEnv, HostEnvironmentContract)
{
    setenv("DRUX_TEST_HOST", "abcdef", 1);
    char buffer[6];
    Uint size = sizeof(buffer);
    EXPECT_EQ(qrts_sys_explicit_host_getenv("DRUX_TEST_HOST", buffer, &size), -1);
    // Here a short buffer reports the size needed, six characters and the NUL, unlike the lookup
    // in the global environment.
    EXPECT_EQ(size, 7u);
    char big[16];
    size = sizeof(big);
    EXPECT_EQ(qrts_sys_explicit_host_getenv("DRUX_TEST_HOST", big, &size), 1);
    EXPECT_STREQ(big, "abcdef");
    EXPECT_EQ(size, 6u);
    unsetenv("DRUX_TEST_HOST");
    // The removal shows at once, so this lookup reads the live process environment and not the
    // copy made at start-up.
    EXPECT_EQ(qrts_sys_explicit_host_getenv("DRUX_TEST_HOST", big, &size), 0);
}
