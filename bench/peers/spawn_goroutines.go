// The Go peer of bench_programs' spawn: 100 000 goroutines started, each
// sending main one value on a shared unbuffered channel as it ends, with
// GOMAXPROCS threads.
//
//	spawn_goroutines PROCS COUNT
//
// does that COUNT times and prints the nanoseconds it took.
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"time"
)

const spawned = 100000

func main() {
	procs, _ := strconv.Atoi(os.Args[1])
	count, _ := strconv.Atoi(os.Args[2])
	runtime.GOMAXPROCS(procs)
	done := make(chan bool)
	start := time.Now()
	for i := 0; i < count; i++ {
		for j := 0; j < spawned; j++ {
			go func() { done <- true }()
		}
		for j := 0; j < spawned; j++ {
			<-done
		}
	}
	fmt.Println(time.Since(start).Nanoseconds())
}
