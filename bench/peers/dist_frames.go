// The peer of bench_dist: the same round trips between two Go processes
// over TCP on the loopback interface, every message one frame (a 4-byte
// big-endian length, then its bytes).
//
//	dist_frames peer                   listens, prints {ready,PORT}, answers every frame of one connection with its bytes
//	dist_frames main PORT COUNT SIZE   connects, one round trip of a SIZE-byte frame untimed, then COUNT more
//
// main prints the nanoseconds the COUNT round trips took.
package main

import (
	"bufio"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"time"
)

func readFrame(r *bufio.Reader, buf []byte) ([]byte, error) {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return nil, err
	}
	n := int(binary.BigEndian.Uint32(head[:]))
	if cap(buf) < n {
		buf = make([]byte, n)
	}
	buf = buf[:n]
	_, err := io.ReadFull(r, buf)
	return buf, err
}

func writeFrame(w *bufio.Writer, body []byte) error {
	var head [4]byte
	binary.BigEndian.PutUint32(head[:], uint32(len(body)))
	w.Write(head[:])
	w.Write(body)
	return w.Flush()
}

func peer() {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	fmt.Printf("{ready,%d}\n", l.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	c, err := l.Accept()
	if err != nil {
		panic(err)
	}
	r, w := bufio.NewReader(c), bufio.NewWriter(c)
	var buf []byte
	for {
		if buf, err = readFrame(r, buf); err != nil {
			return
		}
		if writeFrame(w, buf) != nil {
			return
		}
	}
}

func main() {
	if len(os.Args) == 2 && os.Args[1] == "peer" {
		peer()
		return
	}
	if len(os.Args) != 5 || os.Args[1] != "main" {
		fmt.Fprintln(os.Stderr, "usage: dist_frames peer | main PORT COUNT SIZE")
		os.Exit(2)
	}
	port, _ := strconv.Atoi(os.Args[2])
	count, _ := strconv.Atoi(os.Args[3])
	size, _ := strconv.Atoi(os.Args[4])
	c, err := net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", port))
	if err != nil {
		panic(err)
	}
	r, w := bufio.NewReader(c), bufio.NewWriter(c)
	payload := make([]byte, size)
	var buf []byte
	trip := func() {
		if err := writeFrame(w, payload); err != nil {
			panic(err)
		}
		if buf, err = readFrame(r, buf); err != nil {
			panic(err)
		}
	}
	trip()
	start := time.Now()
	for i := 0; i < count; i++ {
		trip()
	}
	fmt.Println(time.Since(start).Nanoseconds())
	c.Close()
}
