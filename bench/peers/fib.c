/* The C peer of the fib benchmark: the same doubly recursive function,
   compiled by the C compiler at -O2. */
long bench_fib_c(long n)
{
    return n < 2 ? n : bench_fib_c(n - 1) + bench_fib_c(n - 2);
}
