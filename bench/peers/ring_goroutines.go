// The peer of bench_message_programs' ring: NODES goroutines, each passing
// the token from its unbuffered input channel to the next, the last back to
// main, with GOMAXPROCS threads.
//
//	ring_goroutines PROCS NODES PASSES
//
// builds the ring, then passes the token around PASSES times and prints the
// nanoseconds the passes took (the building is not counted).
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"time"
)

func main() {
	procs, _ := strconv.Atoi(os.Args[1])
	nodes, _ := strconv.Atoi(os.Args[2])
	passes, _ := strconv.Atoi(os.Args[3])
	runtime.GOMAXPROCS(procs)
	back := make(chan int)
	next := back
	for i := 0; i < nodes; i++ {
		in := make(chan int)
		go func(in, out chan int) {
			for t := range in {
				out <- t
				if t == 1 {
					return
				}
			}
		}(in, next)
		next = in
	}
	first := next
	start := time.Now()
	first <- passes
	for t := range back {
		if t == 1 {
			break
		}
		first <- t - 1
	}
	fmt.Println(time.Since(start).Nanoseconds())
}
