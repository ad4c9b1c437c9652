// Property lookups and case conversions, each answered by the two-stage tables.
#include "tool/uctype.h"

namespace tool {

namespace {

constexpr unsigned long max_code_point = 0x10FFFF;

// Past the code space nothing is assigned and nothing maps.
constexpr uc_record nothing{0, 0, 0, 0, 0};

inline const uc_record& record_of(unsigned long cp) {
  if (cp > max_code_point) return nothing;
  return _uc_records[_uc_stage2[unsigned(_uc_stage1[cp >> 7]) << 7 | (cp & 127)]];
}

// ASCII, most of any name or text, skips the tables; they map exactly A-Z and a-z
// there, which the whole-code-space test checks.
inline bool is_ascii_upper(unsigned long cp) { return cp - 'A' < 26u; }
inline bool is_ascii_lower(unsigned long cp) { return cp - 'a' < 26u; }

}  // namespace

int ucprops(unsigned long cp, unsigned long first_mask, unsigned long second_mask,
            unsigned long* first_found, unsigned long* second_found) {
  if (!first_mask && !second_mask) return 0;
  const uc_record& r = record_of(cp);
  unsigned long first = first_mask & r.props1;
  unsigned long second = second_mask & r.props2;
  if (first_found) *first_found = first;
  if (second_found) *second_found = second;
  return (first || second) ? 1 : 0;
}

int ucisprop(unsigned long cp, unsigned long first_mask, unsigned long second_mask) {
  return ucprops(cp, first_mask, second_mask, nullptr, nullptr);
}

unsigned long uctolower(unsigned long cp) {
  if (cp < 0x80) return is_ascii_upper(cp) ? cp + 0x20 : cp;
  return cp + record_of(cp).lower;
}

unsigned long uctoupper(unsigned long cp) {
  if (cp < 0x80) return is_ascii_lower(cp) ? cp - 0x20 : cp;
  return cp + record_of(cp).upper;
}

unsigned long uctotitle(unsigned long cp) {
  if (cp < 0x80) return is_ascii_lower(cp) ? cp - 0x20 : cp;
  return cp + record_of(cp).title;
}

int writing_script(unsigned long cp) {
  int64_t lo = 0, hi = int64_t(_range_defs_size) - 1;
  while (hi >= lo) {
    int64_t mid = (lo + hi) / 2;
    const range_def& def = _range_defs[mid];
    if (def.last < cp) lo = mid + 1;
    else if (def.first > cp) hi = mid - 1;
    else return def.script;
  }
  return 0;
}

}  // namespace tool
