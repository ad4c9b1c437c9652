// Answers the reader probes for the Go reader, with the fixture archive embedded both
// ways: the generated -go source (resources) and the binary form through //go:embed.
// usage: readertest probe|list|threads source|binary|FILE [paths] | fold | damage FILE paths
package main

import (
	"bufio"
	"bytes"
	_ "embed"
	"fmt"
	"os"
	"strconv"
	"strings"
	"sync"

	"treebake/vrx"
)

//go:embed archive.bin
var embedded []byte

func result(b []byte, found bool) string {
	if !found || len(b) == 0 {
		return "-"
	}
	hash := uint32(2166136261)
	for _, c := range b {
		hash ^= uint32(c)
		hash *= 16777619
	}
	return strconv.Itoa(len(b)) + " " + strconv.FormatUint(uint64(hash), 10)
}

func archiveBytes(which string) []byte {
	switch which {
	case "source":
		return resources
	case "binary":
		return embedded
	}
	data, err := os.ReadFile(which)
	if err != nil {
		fail(err.Error())
	}
	return data
}

func fail(message string) {
	fmt.Fprintln(os.Stderr, "readertest:", message)
	os.Exit(1)
}

func readLines(file string) []string {
	data, err := os.ReadFile(file)
	if err != nil {
		fail(err.Error())
	}
	return strings.Split(strings.TrimSuffix(string(data), "\n"), "\n")
}

// open gives an empty archive for bytes that are not one, as the other readers do.
func open(data []byte) *vrx.Archive {
	a, err := vrx.Open(data)
	if err != nil {
		return &vrx.Archive{}
	}
	return a
}

func probe(out *bufio.Writer, a *vrx.Archive, paths []string) {
	for _, p := range paths {
		fmt.Fprintf(out, "%s\t%s\n", p, result(a.Get(p)))
	}
}

func list(out *bufio.Writer, a *vrx.Archive) {
	for _, e := range a.Entries() {
		fmt.Fprintf(out, "list\t%d\t%d\t%d\t%s\n", e.Number, e.Size, e.StoredSize, e.Name)
	}
}

// threads reads every entry from many goroutines at once on one fresh archive; all must
// see the bytes a single reader sees.
func threads(data []byte) {
	want := open(data)
	a := open(data)
	var wg sync.WaitGroup
	errs := make(chan string, 8)
	for g := 0; g < 8; g++ {
		wg.Add(1)
		go func(g int) {
			defer wg.Done()
			for round := 0; round < 50; round++ {
				for i := 0; i < a.Len(); i++ {
					index := uint64((i + g) % a.Len())
					got, _ := a.At(index)
					expected, _ := want.At(index)
					if !bytes.Equal(got, expected) {
						errs <- fmt.Sprintf("entry %d differs under concurrent reads", index)
						return
					}
				}
			}
		}(g)
	}
	wg.Wait()
	close(errs)
	for e := range errs {
		fail(e)
	}
	fmt.Println("threads ok")
}

func main() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	args := os.Args[1:]
	switch {
	case len(args) == 3 && args[0] == "probe":
		probe(out, open(archiveBytes(args[1])), readLines(args[2]))
	case len(args) == 2 && args[0] == "list":
		list(out, open(archiveBytes(args[1])))
	case len(args) == 2 && args[0] == "threads":
		threads(archiveBytes(args[1]))
	case len(args) == 1 && args[0] == "fold":
		for u := 0; u < 0x10000; u++ {
			if f := vrx.Fold(uint16(u)); int(f) != u {
				fmt.Fprintf(out, "%04X %04X\n", u, f)
			}
		}
	case len(args) == 3 && args[0] == "damage":
		intact := archiveBytes(args[1])
		paths := readLines(args[2])
		run := func(label string, data []byte) {
			fmt.Fprintf(out, "case %s\n", label)
			a := open(data)
			probe(out, a, paths)
			list(out, a)
		}
		for n := 0; n < len(intact); n++ {
			run("cut "+strconv.Itoa(n), append([]byte(nil), intact[:n]...))
		}
		for at := range intact {
			for _, flip := range []byte{0x01, 0x80, 0xFF} {
				data := append([]byte(nil), intact...)
				data[at] ^= flip
				run(fmt.Sprintf("flip %d %d", at, flip), data)
			}
		}
	default:
		fail("usage: readertest probe|list|threads source|binary|FILE [paths] | fold | damage FILE paths")
	}
}
