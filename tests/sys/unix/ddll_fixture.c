/* A small shared library that the dynamic-library tests open. Built twice:
   with DDLL_FIXTURE_ENTRIES it also has the entry functions of a driver
   (under its underscored name only) and of a native-function library. */

int fixture_sum(int a, int b)
{
    return a + b;
}

#ifdef DDLL_FIXTURE_ENTRIES
/* What the entry functions answer, so that a test can tell which one ran. */
int fixture_driver_entry;
int fixture_nif_entry;

void* _driver_init(void)
{
    return &fixture_driver_entry;
}

void* nif_init(void)
{
    return &fixture_nif_entry;
}
#endif
