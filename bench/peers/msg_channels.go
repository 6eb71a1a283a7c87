// The peer of bench_messages: two goroutines pass a small message back and
// forth over unbuffered channels, with GOMAXPROCS threads.
//
//	msg_channels PROCS ROUNDS
//
// runs ROUNDS round trips and prints the nanoseconds they took.
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"time"
)

// The message: a tag and a sequence number, as the engine's side sends.
type message struct {
	tag int
	seq int
}

func main() {
	procs, _ := strconv.Atoi(os.Args[1])
	rounds, _ := strconv.Atoi(os.Args[2])
	runtime.GOMAXPROCS(procs)
	ping := make(chan message)
	pong := make(chan message)
	go func() {
		for m := range ping {
			pong <- message{m.tag, m.seq}
		}
	}()
	start := time.Now()
	for i := 0; i < rounds; i++ {
		ping <- message{1, i}
		if m := <-pong; m.seq != i {
			panic("out of order")
		}
	}
	elapsed := time.Since(start)
	close(ping)
	fmt.Println(elapsed.Nanoseconds())
}
