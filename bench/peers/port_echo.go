// The peer of bench_ports: a goroutine stands for the echo driver. The
// main goroutine sends it a 4-byte slice over a channel, and it sends back
// a copy of the bytes over another, as the driver copies the command into
// its answer; GOMAXPROCS threads.
//
//	port_echo PROCS ROUNDS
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

func main() {
	procs, _ := strconv.Atoi(os.Args[1])
	rounds, _ := strconv.Atoi(os.Args[2])
	runtime.GOMAXPROCS(procs)
	commands := make(chan []byte)
	answers := make(chan []byte)
	go func() {
		for c := range commands {
			answer := make([]byte, len(c))
			copy(answer, c)
			answers <- answer
		}
	}()
	ping := []byte("ping")
	start := time.Now()
	for i := 0; i < rounds; i++ {
		commands <- ping
		if a := <-answers; len(a) != 4 || a[0] != 'p' {
			panic("bad answer")
		}
	}
	elapsed := time.Since(start)
	close(commands)
	fmt.Println(elapsed.Nanoseconds())
}
