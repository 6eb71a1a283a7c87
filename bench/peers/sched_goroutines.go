// The peer of bench_sched_engine: the same short bodies run by goroutines
// that yield to the Go scheduler after each one, with GOMAXPROCS threads.
//
//	sched_goroutines PROCS GOROUTINES BODIES
//
// runs BODIES bodies in all (BODIES / GOROUTINES per goroutine) and prints
// the nanoseconds they took.
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"sync"
	"time"
)

// The body: a few dependent steps, as the engine's side does.
func body(x uint64) uint64 {
	for i := 0; i < 8; i++ {
		x = x*6364136223846793005 + 1442695040888963407
	}
	return x
}

func main() {
	procs, _ := strconv.Atoi(os.Args[1])
	goroutines, _ := strconv.Atoi(os.Args[2])
	bodies, _ := strconv.Atoi(os.Args[3])
	runtime.GOMAXPROCS(procs)
	per := (bodies + goroutines - 1) / goroutines
	var wg sync.WaitGroup
	var sink [1024]uint64
	start := time.Now()
	for g := 0; g < goroutines; g++ {
		wg.Add(1)
		go func(g int) {
			x := uint64(g)
			for i := 0; i < per; i++ {
				x = body(x)
				runtime.Gosched()
			}
			sink[g%len(sink)] = x
			wg.Done()
		}(g)
	}
	wg.Wait()
	fmt.Println(time.Since(start).Nanoseconds())
	_ = sink
}
