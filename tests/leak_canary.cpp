// Leaks on purpose: under the sanitizer build its run must report the leak, which shows
// that LeakSanitizer works here and that its reports fail a test.
#include <cstdlib>

int main() {
  void* volatile lost = malloc(77);
  lost = nullptr;
  return 0;
}
