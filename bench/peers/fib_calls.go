// The Go peer of bench_programs' fib: the doubly recursive fib(30).
//
//	fib_calls COUNT
//
// runs fib(30) COUNT times, each result checked, and prints the nanoseconds
// they took.
package main

import (
	"fmt"
	"os"
	"strconv"
	"time"
)

func fib(n int) int {
	if n < 2 {
		return n
	}
	return fib(n-1) + fib(n-2)
}

func main() {
	count, _ := strconv.Atoi(os.Args[1])
	start := time.Now()
	for i := 0; i < count; i++ {
		if fib(30) != 832040 {
			panic("wrong fib(30)")
		}
	}
	fmt.Println(time.Since(start).Nanoseconds())
}
