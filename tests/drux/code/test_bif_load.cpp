// The limit on the requests system processes keep in flight: set answers
// the previous value and refuses, answering 0 and changing nothing, a value
// outside 1 .. 134,217,727.
#include <gtest/gtest.h>

#include "drux/load/drux_bif_load.h"

TEST(BifLoad, OutstandingSystemRequestsLimitKeepsItsRange)
{
    qrts_set_outstanding_system_requests_limit(5);
    EXPECT_EQ(qrts_get_outstanding_system_requests_limit(), 5u);
    const struct {
        Uint value;
        Uint answer;
        Uint after;
    } cases[] = {
        {0, 0, 5}, {134217728, 0, 5}, {134217727, 5, 134217727}, {1, 134217727, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qrts_set_outstanding_system_requests_limit(c.value), c.answer) << c.value;
        EXPECT_EQ(qrts_get_outstanding_system_requests_limit(), c.after) << c.value;
    }
}
