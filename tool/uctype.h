// Unicode 5.1.0 character properties, simple case mapping and writing scripts,
// answered from tables compiled into the program. Every function reads constant data
// only: any thread may call it at any time.
#pragma once

#include <cstdint>

namespace tool {

// Property masks. General categories, bidirectional classes L, R, EN, ES: first word.
enum : unsigned long {
  UC_MN = 0x1, UC_MC = 0x2, UC_ME = 0x4, UC_ND = 0x8, UC_NL = 0x10, UC_NO = 0x20,
  UC_ZS = 0x40, UC_ZL = 0x80, UC_ZP = 0x100, UC_CC = 0x200, UC_CF = 0x400,
  UC_CS = 0x800, UC_CO = 0x1000, UC_CN = 0x2000, UC_LU = 0x4000, UC_LL = 0x8000,
  UC_LT = 0x10000, UC_LM = 0x20000, UC_LO = 0x40000, UC_PC = 0x80000, UC_PD = 0x100000,
  UC_PS = 0x200000, UC_PE = 0x400000, UC_PO = 0x800000, UC_SM = 0x1000000,
  UC_SC = 0x2000000, UC_SK = 0x4000000, UC_SO = 0x8000000,
  UC_L = 0x10000000, UC_R = 0x20000000, UC_EN = 0x40000000, UC_ES = 0x80000000,
};
// Second word: the other bidirectional classes and the remaining properties.
enum : unsigned long {
  UC_ET = 0x1, UC_AN = 0x2, UC_CS_BIDI = 0x4, UC_B = 0x8, UC_S = 0x10, UC_WS = 0x20,
  UC_ON = 0x40, UC_COMPOSITE = 0x80, UC_DEFINED = 0x4000, UC_PI = 0x8000,
  UC_PF = 0x10000, UC_AL = 0x20000, UC_CMAP = 0x40000,
};

// 1 when cp has any property the masks select; each non-null output receives the
// selected part of its property word.
int ucprops(unsigned long cp, unsigned long first_mask, unsigned long second_mask,
            unsigned long* first_found, unsigned long* second_found);
int ucisprop(unsigned long cp, unsigned long first_mask, unsigned long second_mask);

// Simple case mappings; cp itself when it has none.
unsigned long uctolower(unsigned long cp);
unsigned long uctoupper(unsigned long cp);
unsigned long uctotitle(unsigned long cp);
// uctolower of one UTF-16 unit, as the archive index folds names. ASCII, most of any
// resource path, skips the table lookup: uctolower maps exactly A-Z there.
inline char16_t uctolower_unit(char16_t unit) {
  if (unit < 0x80) return unit >= u'A' && unit <= u'Z' ? char16_t(unit + 0x20) : unit;
  return char16_t(uctolower(unit));
}

// Script number of cp (1 Cyrillic, 2 CJK, 3 kana, 4 Arabic, 5 Hebrew, 6 Korean,
// 7 symbols), 0 for every other code point.
int writing_script(unsigned long cp);

// The generated tables (tool/ucdata.cpp).
struct range_def {
  int script;
  uint64_t first;
  uint64_t last;
};

extern const uint64_t _ucprop_size;
// Per property, the index of its first value in _ucprop_ranges or 0xFFFF; then an end marker.
extern const uint16_t _ucprop_offsets[];
// Inclusive (first, last) pairs.
extern const uint64_t _ucprop_ranges[];
// Triples in three sections: upper (cp, lower, title), lower (cp, upper, title),
// title (cp, upper, lower).
extern const uint64_t _uccase_map[];
// Number of values in the upper and in the lower section.
extern const uint16_t _uccase_len[2];
extern const uint64_t _uccase_size;
extern const range_def _range_defs[];
extern const uint64_t _range_defs_size;

// The same answers per code point, for lookups without a search: the record of cp is
// _uc_records[_uc_stage2[_uc_stage1[cp >> 7] * 128 + (cp & 127)]] for cp up to U+10FFFF.
struct uc_record {
  uint32_t props1, props2;          // the two property words
  int32_t lower, upper, title;      // each conversion's result minus cp
};
extern const uint8_t _uc_stage1[];
extern const uint8_t _uc_stage2[];
extern const uc_record _uc_records[];

}  // namespace tool
