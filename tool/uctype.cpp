// Provisional ASCII-only answers until the generated tables land.
#include "tool/uctype.h"

namespace tool {

int ucprops(unsigned long cp, unsigned long first_mask, unsigned long second_mask,
            unsigned long* first_found, unsigned long* second_found) {
  if (!first_mask && !second_mask) return 0;
  unsigned long w1 = 0, w2 = 0;
  if (cp >= 'A' && cp <= 'Z') w1 = UC_LU | UC_L;
  else if (cp >= 'a' && cp <= 'z') w1 = UC_LL | UC_L;
  if (cp < 0x80) w2 = UC_DEFINED;
  if (first_found) *first_found = w1 & first_mask;
  if (second_found) *second_found = w2 & second_mask;
  return ((w1 & first_mask) || (w2 & second_mask)) ? 1 : 0;
}

int ucisprop(unsigned long cp, unsigned long first_mask, unsigned long second_mask) {
  return ucprops(cp, first_mask, second_mask, nullptr, nullptr);
}

unsigned long uctolower(unsigned long cp) { return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp; }
unsigned long uctoupper(unsigned long cp) { return cp >= 'a' && cp <= 'z' ? cp - 32 : cp; }
unsigned long uctotitle(unsigned long cp) { return uctoupper(cp); }
int writing_script(unsigned long) { return 0; }

}  // namespace tool
