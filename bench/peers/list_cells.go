// The Go peer of bench_programs' list: a singly linked list of 1 000 000
// integers built from allocated cells, then its reverse built as new cells,
// as an immutable list is reversed.
//
//	list_cells COUNT
//
// does that COUNT times, the head of each reverse checked, and prints the
// nanoseconds it took.
package main

import (
	"fmt"
	"os"
	"strconv"
	"time"
)

const length = 1000000

type cell struct {
	head int
	tail *cell
}

// seq: [1, ..., n].
func seq(n int) *cell {
	var list *cell
	for ; n > 0; n-- {
		list = &cell{n, list}
	}
	return list
}

func reverse(list *cell) *cell {
	var acc *cell
	for ; list != nil; list = list.tail {
		acc = &cell{list.head, acc}
	}
	return acc
}

func main() {
	count, _ := strconv.Atoi(os.Args[1])
	start := time.Now()
	for i := 0; i < count; i++ {
		if reverse(seq(length)).head != length {
			panic("wrong reverse")
		}
	}
	fmt.Println(time.Since(start).Nanoseconds())
}
