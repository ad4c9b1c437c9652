package vrx

// lzfDecompress expands one LZF stream into out and returns the bytes produced, or
// 0 when the stream is damaged or does not fit out exactly as far as it goes.
func lzfDecompress(in, out []byte) int {
	ip, op := 0, 0
	for ip < len(in) {
		ctrl := int(in[ip])
		ip++
		if ctrl < 32 { // literal run of ctrl+1 bytes
			n := ctrl + 1
			if op+n > len(out) || ip+n > len(in) {
				return 0
			}
			copy(out[op:], in[ip:ip+n])
			ip += n
			op += n
			continue
		}
		// back reference: length in the top 3 bits (7: one more length byte), distance
		// in the low 5 bits and the next byte
		n := ctrl >> 5
		ref := op - (ctrl&0x1f)<<8 - 1
		if ip >= len(in) {
			return 0
		}
		if n == 7 {
			n += int(in[ip])
			ip++
			if ip >= len(in) {
				return 0
			}
		}
		ref -= int(in[ip])
		ip++
		n += 2
		if op+n > len(out) || ref < 0 {
			return 0
		}
		for ; n > 0; n-- { // overlapping copies repeat the bytes just written
			out[op] = out[ref]
			op++
			ref++
		}
	}
	return op
}
