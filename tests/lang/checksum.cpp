// Prints "length fnv1a32" of a file: the line every language client prints for its array.
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 2;
  uint64_t length = 0;
  uint32_t hash = 2166136261u;
  for (int c; (c = fgetc(f)) != EOF; ++length) hash = (hash ^ uint32_t(c)) * 16777619u;
  fclose(f);
  printf("%llu %lu\n", (unsigned long long)length, (unsigned long)hash);
  return 0;
}
