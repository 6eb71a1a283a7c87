// The peer of bench_spawn_ports: the same work as the runtime's cat
// program, over os/exec pipes.
//
//	cat_pipe COUNT   COUNT times: /bin/cat started, 10 MB written to its
//	                 stdin (by a goroutine) and read back from its stdout
//	                 in 64 KB reads, the program waited for
//
// prints the nanoseconds the COUNT units took.
package main

import (
	"bytes"
	"fmt"
	"os"
	"os/exec"
	"strconv"
	"time"
)

func main() {
	count, err := strconv.Atoi(os.Args[1])
	if err != nil {
		panic(err)
	}
	data := bytes.Repeat([]byte("0123456789abcdef"), 655360)
	buf := make([]byte, 65536)
	start := time.Now()
	for i := 0; i < count; i++ {
		cmd := exec.Command("/bin/cat")
		in, err := cmd.StdinPipe()
		if err != nil {
			panic(err)
		}
		out, err := cmd.StdoutPipe()
		if err != nil {
			panic(err)
		}
		if err := cmd.Start(); err != nil {
			panic(err)
		}
		go func() {
			in.Write(data)
			in.Close()
		}()
		total := 0
		for {
			n, err := out.Read(buf)
			total += n
			if err != nil {
				break
			}
		}
		if err := cmd.Wait(); err != nil || total != len(data) {
			panic("cat did not give everything back")
		}
	}
	fmt.Println(time.Since(start).Nanoseconds())
}
