// Study (placeholder until the start-bits and minimum-length walks exist).
#include "regex/re_compile.h"

int re_study(pcre2_code* re)
{
    (void)re;
    return 0;
}
