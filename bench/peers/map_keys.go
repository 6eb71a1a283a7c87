// The Go peer of bench_programs' maps: a map of the keys k * 1000003 => k
// for k in 1 .. 100 000, built from an empty map by one insertion at a time
// (no size given ahead), then every key looked up and its value checked.
//
//	map_keys COUNT
//
// does that COUNT times and prints the nanoseconds it took.
package main

import (
	"fmt"
	"os"
	"strconv"
	"time"
)

const keys = 100000

func main() {
	count, _ := strconv.Atoi(os.Args[1])
	start := time.Now()
	for i := 0; i < count; i++ {
		m := make(map[int]int)
		for k := keys; k > 0; k-- {
			m[k*1000003] = k
		}
		for k := keys; k > 0; k-- {
			if v, ok := m[k*1000003]; !ok || v != k {
				panic("key lost")
			}
		}
	}
	fmt.Println(time.Since(start).Nanoseconds())
}
