// Leaks on purpose: under the sanitizer build its run must report the leak, which shows
// that LeakSanitizer works here and that its reports fail a test.
#include <cstdlib>

// Volatile and global, so the compiler keeps the allocation and the overwrite.
void* volatile lost;

int main() {
  lost = malloc(77);
  lost = nullptr;
  return 0;
}
