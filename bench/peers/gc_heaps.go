// The peer of bench_gc: Go's collector (runtime.GC, one thread) on the
// shapes the project's side collects.
//
//	gc_heaps SHAPE ROUNDS
//
// SHAPE list: a linked list of 500 000 two-word cells, all live;
// tuples: a linked list of 166 667 cells each holding a three-word tuple;
// young: per round 1 000 000 words of cells of which 1% stay reachable.
// Runs ROUNDS collections (young: allocation and collection) and prints the
// nanoseconds they took.
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"time"
)

type cell struct {
	head int
	tail *cell
}

type tuple struct {
	a, b, c int
}

type tupleCell struct {
	head *tuple
	tail *tupleCell
}

var keepList *cell
var keepTuples *tupleCell

const liveWords = 1000000

func buildList(n int) *cell {
	var l *cell
	for i := 0; i < n; i++ {
		l = &cell{i, l}
	}
	return l
}

func main() {
	shape := os.Args[1]
	rounds, _ := strconv.Atoi(os.Args[2])
	runtime.GOMAXPROCS(1)
	switch shape {
	case "list":
		keepList = buildList(liveWords / 2)
	case "tuples":
		for i := 0; i < liveWords/6; i++ {
			keepTuples = &tupleCell{&tuple{i, i, i}, keepTuples}
		}
	}
	runtime.GC()
	start := time.Now()
	for r := 0; r < rounds; r++ {
		if shape == "young" {
			// 99 dead cells for every live one.
			var live *cell
			for i := 0; i < liveWords/2; i++ {
				c := &cell{i, nil}
				if i%100 == 0 {
					c.tail = live
					live = c
				}
			}
			keepList = live
		}
		runtime.GC()
	}
	elapsed := time.Since(start)
	runtime.KeepAlive(keepList)
	runtime.KeepAlive(keepTuples)
	fmt.Println(elapsed.Nanoseconds())
}
