// The program entry.
#include <cstdio>

int main(int argc, char** argv)
{
    // Start-up is not built yet: say so instead of pretending to boot.
    fprintf(stderr, "%s: booting is not available in this build\n", argc > 0 ? argv[0] : "drux");
    return 1;
}
