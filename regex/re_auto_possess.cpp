// Auto-possessification (placeholder until the follower test exists).
#include "regex/re_compile.h"

int re_auto_possessify(uint8_t* code, const ReCompileBlock* cb)
{
    (void)code;
    (void)cb;
    return 0;
}
