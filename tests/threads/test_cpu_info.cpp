// Processor information, the millisecond sleep and the lock-report names.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "threads/include/internal/qrts_cpu_info.h"
#include "threads/include/internal/qrts_misc_utils.h"
#include "threads/include/internal/qthread.h"

namespace {

TEST(CpuInfo, CountsComeFromTheSystem)
{
    QrtsCpuInfo* info = qrts_cpu_info_create();
    ASSERT_NE(info, nullptr);
    long conf = sysconf(_SC_NPROCESSORS_CONF);
    long onln = sysconf(_SC_NPROCESSORS_ONLN);
    // The expected online count is capped so that it does not exceed the configured one.
    if (onln > conf)
        onln = conf;
    EXPECT_EQ(qrts_get_cpu_configured(info), conf);
    EXPECT_EQ(qrts_get_cpu_online(info), onln);
    EXPECT_EQ(qrts_get_cpu_available(info), onln);
    // No quota on this platform: 0, which reads as not supported.
    EXPECT_EQ(info->quota, 0);
    EXPECT_EQ(qrts_get_cpu_quota(info), -ENOTSUP);
    // Nothing changed since the update made at creation.
    EXPECT_EQ(qrts_cpu_info_update(info), 0);
    // A stale object sees a change.
    info->online = -1;
    // The return value reports a change: the first call replaces the -1 and returns 1, the second
    // finds nothing new and returns 0.
    EXPECT_EQ(qrts_cpu_info_update(info), 1);
    EXPECT_EQ(qrts_cpu_info_update(info), 0);

    EXPECT_EQ(qrts_get_cpu_topology_size(info), 0);
    // The topology is empty, so nothing is expected in this array; it only supplies a valid
    // pointer.
    QrtsCpuTopology topo[1];
    EXPECT_EQ(qrts_get_cpu_topology(info, topo), 0);
    EXPECT_EQ(qrts_is_cpu_available(info, 0), 0);

    // Processors are numbered from 1 to the available count here. Numbers outside that range give
    // -EINVAL, while a valid one gives -ENOTSUP, so the range is checked before the missing
    // support is reported.
    EXPECT_EQ(qrts_get_available_cpu(info, 0), -EINVAL);
    EXPECT_EQ(qrts_get_available_cpu(info, onln + 1), -EINVAL);
    EXPECT_EQ(qrts_get_available_cpu(info, 1), -ENOTSUP);
    EXPECT_EQ(qrts_bind_to_cpu(info, 0), -ENOTSUP);
    EXPECT_EQ(qrts_unbind_from_cpu(info), -ENOTSUP);
    // The string is handed out even though unbinding is not supported; passing it back gives the
    // error.
    EXPECT_STREQ(qrts_get_unbind_from_cpu_str(), "true");
    EXPECT_EQ(qrts_unbind_from_cpu_str("true"), -ENOTSUP);
    qrts_cpu_info_destroy(info);
    // Destroying a null object is allowed and does nothing visible.
    qrts_cpu_info_destroy(nullptr);
}

TEST(CpuInfo, NullObject)
{
    // A null object takes precedence over missing support: the quota and bind calls give -EINVAL
    // here, not the -ENOTSUP they give for a real object.
    EXPECT_EQ(qrts_get_cpu_configured(nullptr), -EINVAL);
    EXPECT_EQ(qrts_get_cpu_online(nullptr), -EINVAL);
    EXPECT_EQ(qrts_get_cpu_available(nullptr), -EINVAL);
    EXPECT_EQ(qrts_get_cpu_quota(nullptr), -EINVAL);
    EXPECT_EQ(qrts_get_available_cpu(nullptr, 1), -EINVAL);
    EXPECT_EQ(qrts_bind_to_cpu(nullptr, 0), -EINVAL);
    EXPECT_EQ(qrts_unbind_from_cpu(nullptr), -EINVAL);
}

TEST(CpuInfo, TheLibraryKeepsOne)
{
    // Asserted rather than expected, because the next check needs the object.
    ASSERT_NE(qthr_cpu_info__, nullptr);
    EXPECT_EQ(qrts_get_cpu_configured(qthr_cpu_info__), sysconf(_SC_NPROCESSORS_CONF));
}

// A thread that sleeps gives the processor up of its own accord: the count
// of voluntary switches tells a sleep from none, however busy the machine.
long voluntary_switches()
{
    // Counts the calling thread only, so sleeps of other threads do not disturb the comparison.
    rusage ru;
    EXPECT_EQ(getrusage(RUSAGE_THREAD, &ru), 0);
    return ru.ru_nvcsw;
}

TEST(MilliSleep, SleepsOnlyForPositiveTimes)
{
    // The two readings enclose only the calls that must not sleep; the real sleep comes after the
    // second.
    long s0 = voluntary_switches();
    EXPECT_EQ(qrts_milli_sleep(0), 0);
    EXPECT_EQ(qrts_milli_sleep(-5), 0);
    long s1 = voluntary_switches();
    Sint64 t1 = qthr_get_monotonic_time();
    EXPECT_EQ(qrts_milli_sleep(20), 0);
    Sint64 t2 = qthr_get_monotonic_time();
    EXPECT_EQ(s1, s0) << "slept for 0 or less";
    EXPECT_GT(voluntary_switches(), s1);
    // The clock counts nanoseconds, so 20 milliseconds are 20000000. There is no upper bound,
    // since a busy machine may wake the thread late.
    EXPECT_GE(t2 - t1, 20000000);
}

TEST(LockNames, TypesAndOptions)
{
    // The low three bits give the type and 0x20 marks the read/write form; 0x08 and 0x10 do not
    // affect the name. So 0x1a = 0x10 + 0x08 + 0x02 is a mutex, and 0x39 = 0x20 + 0x10 + 0x08 +
    // 0x01 a rw_spinlock. 0x7 is garbage because all three low bits count.
    struct {
        Uint16 flags;
        const char* name;
    } types[] = {{0x1, "spinlock"}, {0x21, "rw_spinlock"}, {0x2, "mutex"},     {0x22, "rw_mutex"},
                 {0x3, "proclock"}, {0x23, "proclock"},    {0x0, "garbage"},   {0x20, "garbage"},
                 {0x4, "garbage"},  {0x7, "garbage"},      {0x1a, "mutex"},    {0x39, "rw_spinlock"}};
    for (const auto& t : types)
        EXPECT_STREQ(qrts_lock_flags_get_type_name(t.flags), t.name) << t.flags;

    // The options are compared as a whole: 3 contains the bit of 2 but still gives "none".
    struct {
        Uint16 options;
        const char* desc;
    } opts[] = {{2, "r"}, {4, "w"}, {6, "rw"}, {0, "none"}, {3, "none"}, {5, "none"}, {8, "none"}};
    for (const auto& o : opts)
        EXPECT_STREQ(qrts_lock_options_get_short_desc(o.options), o.desc) << o.options;
}

}  // namespace
