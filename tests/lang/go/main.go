// Prints "length fnv1a32" of the embedded array.
package main

import "fmt"

func main() {
	hash := uint32(2166136261)
	for _, b := range resources {
		hash ^= uint32(b)
		hash *= 16777619
	}
	fmt.Println(len(resources), hash)
}
