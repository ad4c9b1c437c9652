package vrx

import "sort"

// Fold lower-cases one UTF-16 unit exactly as the archive builder does.
func Fold(u uint16) uint16 {
	if u < 0x80 {
		if u >= 'A' && u <= 'Z' {
			return u + 32
		}
		return u
	}
	i := sort.Search(len(foldedUnits), func(i int) bool { return foldedUnits[i] >= u })
	if i < len(foldedUnits) && foldedUnits[i] == u {
		return foldedTo[i]
	}
	return u
}

// normalize drops "." segments and resolves ".." against the segment before it; a
// ".." with nothing (or only "..") before it stays, except in a path fromRoot (its "/"
// taken off), where a ".." at the root stays at the root. Empty segments stay.
func normalize(path []uint16, fromRoot bool) []uint16 {
	var kept [][]uint16
	for rest := path; len(rest) > 0; {
		cut := 0
		for cut < len(rest) && rest[cut] != '/' {
			cut++
		}
		segment := rest[:cut]
		if cut < len(rest) {
			cut++
		}
		rest = rest[cut:]
		switch {
		case isDots(segment, 1):
			continue
		case isDots(segment, 2) && len(kept) > 0 && !isDots(kept[len(kept)-1], 2):
			kept = kept[:len(kept)-1]
			continue
		case isDots(segment, 2) && fromRoot:
			continue
		}
		kept = append(kept, segment)
	}
	var joined []uint16
	for i, segment := range kept {
		if i > 0 {
			joined = append(joined, '/')
		}
		joined = append(joined, segment...)
	}
	return joined
}

func isDots(s []uint16, n int) bool {
	if len(s) != n {
		return false
	}
	for _, u := range s {
		if u != '.' {
			return false
		}
	}
	return true
}

// parseIndex reads "#", optional white space, then decimal digits to the end.
// isIndex is false when path is not of that form; ok is false for an index past
// 32 bits, which no entry has.
func parseIndex(path []uint16) (index uint64, ok, isIndex bool) {
	if len(path) == 0 || path[0] != '#' {
		return 0, false, false
	}
	i := 1
	for i < len(path) && (path[i] == ' ' || (path[i] >= '\t' && path[i] <= '\r')) {
		i++
	}
	first := i
	for ; i < len(path) && path[i] >= '0' && path[i] <= '9'; i++ {
		if index <= 0xFFFFFFFF {
			index = index*10 + uint64(path[i]-'0')
		}
	}
	if i == first || i != len(path) {
		return 0, false, false
	}
	return index, index <= 0xFFFFFFFF, true
}
