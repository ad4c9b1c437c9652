// Package vrx reads treebake archives: files stored under case-insensitive names,
// found by path and returned as the archive's own bytes or, for LZF entries, as bytes
// decompressed once and kept.
//
// An archive is read in place; the byte slices it returns must not be modified.
// Archive methods are safe for concurrent use.
package vrx

import (
	"encoding/binary"
	"errors"
	"sync/atomic"
	"unicode/utf16"
)

// ErrNotArchive is returned by Open for bytes that are not a whole archive's tables.
var ErrNotArchive = errors.New("vrx: not an archive")

const (
	compactNode = 8  // ch, lo, eq, hi of 16 bits
	wideNode    = 14 // ch of 16 bits, lo, eq, hi of 32 bits
	entrySize   = 12 // offset, stored size, uncompressed size of 32 bits
	// An intact LZF stream expands at most 88 times (3 bytes per 264 produced); a
	// larger recorded size is damage and is refused before allocating for it.
	lzfMaxExpansion = 88
)

// Archive is an opened archive. The zero value is an empty archive.
type Archive struct {
	data      []byte
	wide      bool
	nodeCount uint64
	entries   []byte // the entry table
	cache     []atomic.Pointer[[]byte]
}

// Entry describes one stored file.
type Entry struct {
	Name       string // folded (lower-case) form, the only one the archive keeps
	Number     int    // counted from 1; "#(Number-1)" finds it
	Size       int    // bytes Get returns for an intact entry
	StoredSize int    // bytes it takes in the archive
}

// Open checks the magic and that both tables lie inside data, and reads data in
// place: it must stay unchanged while the archive is used.
func Open(data []byte) (*Archive, error) {
	if len(data) < 8 || data[0] != 'V' || data[1] != 'R' || data[3] != 0 {
		return nil, ErrNotArchive
	}
	var nodeSize uint64
	switch data[2] {
	case 'x':
		nodeSize = compactNode
	case 'w':
		nodeSize = wideNode
	default:
		return nil, ErrNotArchive
	}
	length := uint64(len(data))
	nodeCount := uint64(binary.LittleEndian.Uint32(data[4:]))
	entriesAt := 8 + nodeSize*nodeCount
	if entriesAt+4 > length {
		return nil, ErrNotArchive
	}
	entryCount := uint64(binary.LittleEndian.Uint32(data[entriesAt:]))
	tableEnd := entriesAt + 4 + entrySize*entryCount
	if tableEnd > length {
		return nil, ErrNotArchive
	}
	return &Archive{
		data:      data,
		wide:      nodeSize == wideNode,
		nodeCount: nodeCount,
		entries:   data[entriesAt+4 : tableEnd],
		cache:     make([]atomic.Pointer[[]byte], entryCount),
	}, nil
}

// Wide reports whether the archive uses 32-bit links (folders past 65,535 names).
func (a *Archive) Wide() bool { return a.wide }

// Len is the number of entries.
func (a *Archive) Len() int { return len(a.cache) }

type node struct {
	ch         uint16
	lo, eq, hi uint64
}

func (a *Archive) node(k uint64) node {
	if a.wide {
		p := a.data[8+wideNode*k:]
		return node{binary.LittleEndian.Uint16(p), uint64(binary.LittleEndian.Uint32(p[2:])),
			uint64(binary.LittleEndian.Uint32(p[6:])), uint64(binary.LittleEndian.Uint32(p[10:]))}
	}
	p := a.data[8+compactNode*k:]
	return node{binary.LittleEndian.Uint16(p), uint64(binary.LittleEndian.Uint16(p[2:])),
		uint64(binary.LittleEndian.Uint16(p[4:])), uint64(binary.LittleEndian.Uint16(p[6:]))}
}

// Get returns the bytes of the file at path: case-insensitive, "/"-separated, "." and
// ".." resolved, "#n" for entry index n (n from 0), exactly as tool::vrx::get. A
// leading "/" is the archive's root, where ".." stays: "/../a.txt" is "a.txt", while
// "../a.txt" names nothing. found is false when there is no such file or its entry is
// damaged.
func (a *Archive) Get(path string) (data []byte, found bool) {
	units := utf16.Encode([]rune(path))
	for _, u := range units {
		if u == 0 {
			return nil, false // no stored name holds U+0000
		}
	}
	fromRoot := len(units) > 0 && units[0] == '/'
	if fromRoot {
		units = units[1:]
	}
	units = normalize(units, fromRoot)
	// Resolved to a path from the root (".//a" is "/a"): it is read as one.
	if !fromRoot && len(units) > 0 && units[0] == '/' {
		units = normalize(units[1:], true)
	}
	if index, ok, isIndex := parseIndex(units); isIndex {
		if !ok {
			return nil, false
		}
		return a.At(index)
	}
	number := a.find(units)
	if number == 0 {
		return nil, false
	}
	return a.At(number - 1)
}

// At returns the bytes of entry index (entry number index+1).
func (a *Archive) At(index uint64) ([]byte, bool) {
	if a == nil || index >= uint64(len(a.cache)) {
		return nil, false
	}
	e := a.entries[entrySize*index:]
	offset := uint64(binary.LittleEndian.Uint32(e))
	stored := uint64(binary.LittleEndian.Uint32(e[4:]))
	size := uint64(binary.LittleEndian.Uint32(e[8:]))
	length := uint64(len(a.data))
	// An entry not wholly inside the block (a cut archive) gives nothing, never its first part.
	if offset+stored > length {
		return nil, false
	}
	start, end := offset, offset+stored
	span := a.data[start:end:end]
	if size == 0 {
		return span, true
	}
	if kept := a.cache[index].Load(); kept != nil {
		return *kept, true
	}
	if len(span) == 0 || size > uint64(len(span))*lzfMaxExpansion {
		return nil, false
	}
	out := make([]byte, size)
	// Anything but exactly the recorded size is damage, never passed off as the file.
	if lzfDecompress(span, out) != len(out) {
		return nil, false
	}
	a.cache[index].CompareAndSwap(nil, &out)
	return *a.cache[index].Load(), true
}

// find walks the index tree and returns the entry number, 0 when absent.
func (a *Archive) find(units []uint16) uint64 {
	if a == nil {
		return 0
	}
	unit := func(i int) uint16 {
		if i < len(units) {
			return units[i]
		}
		return 0
	}
	i, k := 0, uint64(0)
	c := Fold(unit(0))
	// A tree path visits each node once at most; more steps mean a damaged table
	// with a cycle.
	for steps := uint64(0); k < a.nodeCount; steps++ {
		if steps >= a.nodeCount {
			return 0
		}
		n := a.node(k)
		switch {
		case n.ch > c:
			k = n.lo
		case n.ch < c:
			k = n.hi
		case i == len(units):
			return n.eq
		default:
			i++
			c = Fold(unit(i))
			k = n.eq
		}
	}
	return 0
}

// Entries lists the stored files in code-unit order of their folded UTF-16 names.
func (a *Archive) Entries() []Entry {
	if a == nil || a.nodeCount == 0 {
		return nil
	}
	var list []Entry
	var name []uint16
	seen := make([]bool, a.nodeCount) // a damaged table must not loop
	// Depth first, in order: lo subtree, the node itself (its eq subtree), hi subtree.
	// An expanded frame stands for the node itself, after its lo subtree.
	type frame struct {
		k        uint64
		prefix   int
		expanded bool
	}
	stack := []frame{{0, 0, false}}
	for len(stack) > 0 {
		f := stack[len(stack)-1]
		stack = stack[:len(stack)-1]
		if f.k >= a.nodeCount {
			continue
		}
		n := a.node(f.k)
		if !f.expanded {
			if seen[f.k] {
				continue
			}
			seen[f.k] = true
			stack = append(stack, frame{n.hi, f.prefix, false}, frame{f.k, f.prefix, true},
				frame{n.lo, f.prefix, false})
			continue
		}
		name = name[:f.prefix]
		if n.ch != 0 {
			name = append(name, n.ch)
			stack = append(stack, frame{n.eq, f.prefix + 1, false})
			continue
		}
		if n.eq == 0 || n.eq > uint64(len(a.cache)) {
			continue
		}
		e := a.entries[entrySize*(n.eq-1):]
		stored := int(binary.LittleEndian.Uint32(e[4:]))
		size := int(binary.LittleEndian.Uint32(e[8:]))
		if size == 0 {
			size = stored
		}
		list = append(list, Entry{string(utf16.Decode(name)), int(n.eq), size, stored})
	}
	return list
}
