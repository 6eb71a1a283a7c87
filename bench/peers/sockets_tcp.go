// The peer of bench_sockets: the same two programs over Go's net package on
// the loopback interface, with GOMAXPROCS threads.
//
//	sockets_tcp echo COUNT   COUNT round trips of 64 bytes to an echoing goroutine
//	sockets_tcp bulk COUNT   COUNT megabytes through one connection, read in 64 KB reads
//
// prints the nanoseconds the COUNT units took, the connection's set-up not
// counted.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"time"
)

// pair: a connection to a listener on the loopback interface, whose
// accepted end serve gets.
func pair(serve func(net.Conn)) net.Conn {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	c, err := net.Dial("tcp", l.Addr().String())
	if err != nil {
		panic(err)
	}
	s, err := l.Accept()
	if err != nil {
		panic(err)
	}
	l.Close()
	go serve(s)
	return c
}

func echo(count int) time.Duration {
	c := pair(func(s net.Conn) {
		buf := make([]byte, 65536)
		for {
			n, err := s.Read(buf)
			if err != nil {
				s.Close()
				return
			}
			s.Write(buf[:n])
		}
	})
	msg := []byte("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
	got := make([]byte, len(msg))
	start := time.Now()
	for i := 0; i < count; i++ {
		c.Write(msg)
		if _, err := io.ReadFull(c, got); err != nil {
			panic(err)
		}
	}
	elapsed := time.Since(start)
	c.Close()
	return elapsed
}

func bulk(count int) time.Duration {
	total := count << 20
	done := make(chan struct{})
	c := pair(func(s net.Conn) {
		buf := make([]byte, 65536)
		for left := total; left > 0; {
			n, err := s.Read(buf)
			if err != nil {
				panic(err)
			}
			left -= n
		}
		s.Close()
		close(done)
	})
	block := bytes.Repeat([]byte("0123456789abcdef"), 65536)
	start := time.Now()
	for i := 0; i < count; i++ {
		c.Write(block)
	}
	<-done
	elapsed := time.Since(start)
	c.Close()
	return elapsed
}

func main() {
	count, _ := strconv.Atoi(os.Args[2])
	var elapsed time.Duration
	switch os.Args[1] {
	case "echo":
		elapsed = echo(count)
	case "bulk":
		elapsed = bulk(count)
	default:
		panic("no program " + os.Args[1])
	}
	fmt.Println(elapsed.Nanoseconds())
}
