package vrx

import (
	"bytes"
	"os"
	"sync"
	"testing"
)

// TestConcurrentReads reads every entry of one archive from many goroutines at once
// (run it with -race); each must see what a reader of its own sees. The archive is
// the one VRX_TEST_ARCHIVE names.
func TestConcurrentReads(t *testing.T) {
	path := os.Getenv("VRX_TEST_ARCHIVE")
	if path == "" {
		t.Skip("VRX_TEST_ARCHIVE not set")
	}
	data, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	shared, err := Open(data)
	if err != nil {
		t.Fatal(err)
	}
	var wg sync.WaitGroup
	for g := 0; g < 8; g++ {
		wg.Add(1)
		go func(g int) {
			defer wg.Done()
			own, _ := Open(data)
			for i := 0; i < shared.Len(); i++ {
				index := uint64((i + g) % shared.Len())
				got, _ := shared.At(index)
				want, _ := own.At(index)
				if !bytes.Equal(got, want) {
					t.Errorf("entry %d differs under concurrent reads", index)
				}
			}
			shared.Entries()
		}(g)
	}
	wg.Wait()
}
