// The merge of an input's "aeabi" build attributes into the output of a link: the first
// input's are copied, every later one is checked against the output tag by tag and the
// output keeps what both can run with. Errors are reported as they are found and the
// merge goes on with the other tags (except where the architectures cannot be combined),
// so one link names every conflict of a file at once.

#include <algorithm>
#include <cstring>

#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-attrs.h"
#include "tov/tov.h"

const char *const elf32_arm_cpu_arch_names[23] = {
    "Pre v4",
    "ARM v4",
    "ARM v4T",
    "ARM v5T",
    "ARM v5TE",
    "ARM v5TEJ",
    "ARM v6",
    "ARM v6KZ",
    "ARM v6T2",
    "ARM v6K",
    "ARM v7",
    "ARM v6-M",
    "ARM v6S-M",
    "ARM v7E-M",
    "ARM v8",
    "ARM v8-R",
    "ARM v8-M.baseline",
    "ARM v8-M.mainline",
    "ARM v8.1-A",
    "ARM v8.2-A",
    "ARM v8.3-A",
    "ARM v8.1-M.mainline",
    "ARM v9",
};

namespace {

// The tags by their build-attributes names.
enum : unsigned {
  kCpuRawName = 4,
  kCpuName = 5,
  kCpuArch = 6,
  kCpuArchProfile = 7,
  kArmIsaUse = 8,
  kThumbIsaUse = 9,
  kFpArch = 10,
  kWmmxArch = 11,
  kAdvancedSimdArch = 12,
  kPcsConfig = 13,
  kPcsR9Use = 14,
  kPcsRwData = 15,
  kPcsRoData = 16,
  kPcsGotUse = 17,
  kPcsWcharT = 18,
  kFpRounding = 19,
  kFpDenormal = 20,
  kFpExceptions = 21,
  kFpUserExceptions = 22,
  kFpNumberModel = 23,
  kAlignNeeded = 24,
  kAlignPreserved = 25,
  kEnumSize = 26,
  kHardFpUse = 27,
  kVfpArgs = 28,
  kWmmxArgs = 29,
  kOptimizationGoals = 30,
  kFpOptimizationGoals = 31,
  kCompatibility = 32,
  kCpuUnalignedAccess = 34,
  kFpHpExtension = 36,
  kFp16BitFormat = 38,
  kMpExtensionUse = 42,
  kDivUse = 44,
  kDspExtension = 46,
  kMveArch = 48,
  kPacExtension = 50,
  kBtiExtension = 52,
  kNoDefaults = 64,
  kAlsoCompatibleWith = 65,
  kT2eeUse = 66,
  kConformance = 67,
  kVirtualizationUse = 68,
  kMpExtensionUseLegacy = 70,
  kBtiUse = 74,
  kPacretUse = 76,
};

constexpr unsigned kLastLowTag = 76;
// The working architecture value of v4T code that also runs on v6-M.
constexpr unsigned kV4tPlusV6m = 23;
constexpr int kConflict = -1;
constexpr int kNoSecondary = -1;

// The combined architecture of row H (the higher working value, 8 and above), column L
// (the lower); kConflict where the two cannot run together. Columns past H are unused.
constexpr int X = kConflict;
constexpr int kArchCombination[16][24] = {
    /* 8 */ {8, 8, 8, 8, 8, 8, 8, 10, 8},
    /* 9 */ {9, 9, 9, 9, 9, 9, 9, 7, 10, 9},
    /* 10 */ {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
    /* 11 */ {X, X, 9, 9, 9, 9, 9, 7, 10, 9, 10, 11},
    /* 12 */ {X, X, 9, 9, 9, 9, 9, 7, 10, 9, 10, 12, 12},
    /* 13 */ {X, X, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13},
    /* 14 */ {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14},
    /* 15 */ {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 14, 15},
    /* 16 */ {X, X, X, X, X, X, X, X, X, X, X, 16, 16, X, X, X, 16},
    /* 17 */ {X, X, X, X, X, X, X, X, X, X, 17, 17, 17, 17, X, X, 17, 17},
    /* 18 */ {X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X},
    /* 19 */ {X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X},
    /* 20 */ {X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X},
    /* 21 */ {X, X, X, X, X, X, X, X, X, X, 21, 21, 21, 21, X, X, 21, 21, X, X, X, 21},
    /* 22 */ {22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22,
              22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22},
    /* 23 */ {X, X, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, X, 16, 17, X, X, X, 21, 22, 23},
};

// The VFP version and register count of each Tag_FP_arch value below 9.
struct FpArch {
  unsigned version;
  unsigned registers;
};
constexpr FpArch kFpArchs[9] = {{0, 0},  {1, 16}, {2, 16}, {3, 32}, {3, 16},
                                {4, 32}, {4, 16}, {8, 32}, {8, 16}};

const char *arch_name(unsigned value) {
  if (value < std::size(elf32_arm_cpu_arch_names)) return elf32_arm_cpu_arch_names[value];
  return "ARM v4T (also ARM v6-M)";  // the working value of v4T code that runs on v6-M
}

const char *enum_size_name(unsigned value) {
  switch (value) {
    case 0:
    case 3:
      return "";
    case 1:
      return "variable-size";
    case 2:
      return "32-bit";
    default:
      return "<unknown>";
  }
}

// The secondary architecture of Tag_also_compatible_with: the string 6, arch, 0.
int secondary_arch(const elf_object_attribute &a) {
  const auto *s = reinterpret_cast<const unsigned char *>(a.s);
  if (!s || s[0] != kCpuArch || s[1] == 0 || s[1] >= 128 || s[2] != 0) return kNoSecondary;
  return s[1];
}

int working_arch(unsigned arch, int secondary) {
  if ((arch == 11 && secondary == 2) || (arch == 2 && secondary == 11))
    return static_cast<int>(kV4tPlusV6m);
  return static_cast<int>(arch);
}

unsigned gnu_order_rank(unsigned v) { return v == 1 ? 2 : v == 2 ? 1 : 0; }

struct Merge {
  tov *in;
  tov *out;
  elf_object_attribute *ia;
  elf_object_attribute *oa;
  bool ok = true;

  void fail() { ok = false; }

  // Gives the output attribute a string copy (none when `s` is null) in its own pool.
  bool set_string(unsigned tag, const char *s) {
    oa[tag].s = nullptr;
    if (!s) return true;
    oa[tag].s = elf_attribute_copy_string(out, s);
    oa[tag].type |= ELF_ATTR_TYPE_STR;
    return oa[tag].s != nullptr;
  }

  // false: the architectures conflict (or memory ran out) and the merge stops.
  bool cpu_arch();
  void profile();
  void fp_arch();
  void div_use();
  void dsp_extension();
  void tag(unsigned t);
};

bool Merge::cpu_arch() {
  const unsigned o = oa[kCpuArch].i, i = ia[kCpuArch].i;
  int so = secondary_arch(oa[kAlsoCompatibleWith]);
  const int si = secondary_arch(ia[kAlsoCompatibleWith]);
  if (o > 22 || i > 22) {
    _tov_report_message("error: %pB: unknown CPU architecture", in);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  const int wo = working_arch(o, so), wi = working_arch(i, si);
  const int high = std::max(wo, wi), low = std::min(wo, wi);
  unsigned result;
  if (high <= 7) {
    result = static_cast<unsigned>(high);
  } else {
    int r = kArchCombination[high - 8][low];
    if (r == kConflict) {
      _tov_report_message("error: conflicting CPU architectures %s vs %s in %pB",
                          arch_name(static_cast<unsigned>(wo)),
                          arch_name(static_cast<unsigned>(wi)), in);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    if (r == static_cast<int>(kV4tPlusV6m)) {
      result = 2;
      so = 11;
    } else {
      result = static_cast<unsigned>(r);
      so = kNoSecondary;
    }
  }
  oa[kCpuArch].i = result;

  elf_object_attribute &also = oa[kAlsoCompatibleWith];
  if (so == kNoSecondary) {
    also.s = nullptr;
  } else {
    // The string is rewritten in place only where it has the room.
    if (!also.s || strlen(also.s) < 2) {
      also.s = static_cast<char *>(tov_pool_alloc(out, 3));
      if (!also.s) return false;
    }
    also.s[0] = static_cast<char>(kCpuArch);
    also.s[1] = static_cast<char>(so);
    also.s[2] = 0;
    also.type |= ELF_ATTR_TYPE_STR;
  }

  if (result != o) {
    bool copied = result == i ? set_string(kCpuName, ia[kCpuName].s) &&
                                    set_string(kCpuRawName, ia[kCpuRawName].s)
                              : set_string(kCpuName, nullptr) && set_string(kCpuRawName, nullptr);
    if (!copied) return false;
  }
  if ((!oa[kCpuName].s || !*oa[kCpuName].s) && result <= 22 &&
      !set_string(kCpuName, elf32_arm_cpu_arch_names[result]))
    return false;
  return true;
}

void Merge::profile() {
  const unsigned o = oa[kCpuArchProfile].i, i = ia[kCpuArchProfile].i;
  if (o == i) return;
  auto application_or_realtime = [](unsigned p) { return p == 'A' || p == 'R'; };
  if (o == 0 || (o == 'S' && application_or_realtime(i))) {
    oa[kCpuArchProfile].i = i;
  } else if (i == 0 || (i == 'S' && application_or_realtime(o))) {
    // the output's profile covers the input's
  } else {
    _tov_report_message("error: %pB: conflicting architecture profiles %c/%c", in,
                        i ? static_cast<int>(i) : '0', o ? static_cast<int>(o) : '0');
    fail();
  }
}

void Merge::fp_arch() {
  elf_object_attribute &o = oa[kFpArch];
  const elf_object_attribute &i = ia[kFpArch];
  if (o.i == 0) {
    if (oa[kHardFpUse].i != 0) _tov_assertion_failed("elf32-arm", __LINE__);
    o.i = i.i;
    oa[kHardFpUse].i = ia[kHardFpUse].i;
    return;
  }
  if (i.i == 0) return;
  if (ia[kHardFpUse].i != oa[kHardFpUse].i) oa[kHardFpUse].i = 0;
  // Values from 9 on name FP architectures later than every row below: the later value
  // of the two is kept whole.
  if (i.i >= std::size(kFpArchs) || o.i >= std::size(kFpArchs)) {
    o.i = std::max(o.i, i.i);
    return;
  }
  unsigned version = std::max(kFpArchs[o.i].version, kFpArchs[i.i].version);
  unsigned registers = std::max(kFpArchs[o.i].registers, kFpArchs[i.i].registers);
  unsigned result = 0;
  for (unsigned k = std::size(kFpArchs) - 1; k >= 1 && result == 0; --k)
    if (kFpArchs[k].version == version && kFpArchs[k].registers == registers) result = k;
  o.i = result;
}

void Merge::div_use() {
  auto accepts = [](unsigned value, unsigned arch, unsigned profile) {
    if (value >= 2) return true;
    return value == 0 && ((arch == 10 && (profile == 'R' || profile == 'M')) || arch >= 13);
  };
  const unsigned o = oa[kDivUse].i, i = ia[kDivUse].i;
  if (o == i) return;
  if (i == 1 && !accepts(o, oa[kCpuArch].i, oa[kCpuArchProfile].i))
    oa[kDivUse].i = 1;
  else if (o == 1 && accepts(i, ia[kCpuArch].i, ia[kCpuArchProfile].i))
    oa[kDivUse].i = i;
  else if (i == 2)
    oa[kDivUse].i = 2;
}

void Merge::dsp_extension() {
  const unsigned in_arch = ia[kCpuArch].i, in_profile = ia[kCpuArchProfile].i;
  // Inputs whose architecture has no DSP instructions and that do not add them.
  if (in_arch <= 3 || (in_profile == 'M' && in_arch != 13 && ia[kDspExtension].i == 0)) return;
  const unsigned out_arch = oa[kCpuArch].i, out_profile = oa[kCpuArchProfile].i;
  // 0: the DSP instructions are part of the output's architecture.
  bool in_architecture = out_arch >= 4 && (out_profile == 'A' || out_profile == 'R' ||
                                           out_profile == 'S' || out_arch == 13);
  oa[kDspExtension].i = in_architecture ? 0 : 1;
}

void Merge::tag(unsigned t) {
  elf_object_attribute &o = oa[t];
  const elf_object_attribute &i = ia[t];
  switch (t) {
    case kCpuRawName:
    case kCpuName:
    case kCpuArch:  // merged before the loop goes on: it may stop the merge
    case kHardFpUse:
    case kVfpArgs:
    case kOptimizationGoals:
    case kFpOptimizationGoals:
    case kCompatibility:
    case kNoDefaults:
    case kAlsoCompatibleWith:
      break;
    case kCpuArchProfile:
      profile();
      break;
    case kArmIsaUse:
    case kThumbIsaUse:
    case kWmmxArch:
    case kAdvancedSimdArch:
    case kFpRounding:
    case kFpExceptions:
    case kFpUserExceptions:
    case kFpNumberModel:
    case kCpuUnalignedAccess:
    case kFpHpExtension:
    case kMpExtensionUse:
    case kMveArch:
    case kPacExtension:
    case kBtiExtension:
    case kT2eeUse:
    case kBtiUse:
    case kPacretUse:
      o.i = std::max(o.i, i.i);
      break;
    case kFpArch:
      fp_arch();
      break;
    case kPcsConfig:
      if (o.i == 0)
        o.i = i.i;
      else if (i.i != 0 && i.i != o.i)
        _tov_report_message("warning: %pB: conflicting platform configuration", in);
      break;
    case kPcsR9Use:
      if (i.i != o.i && i.i != 3 && o.i != 3) {
        _tov_report_message("error: %pB: conflicting use of R9", in);
        fail();
      }
      if (o.i == 3) o.i = i.i;
      break;
    case kPcsRwData:
      if (i.i == 2 && oa[kPcsR9Use].i != 1 && oa[kPcsR9Use].i != 3) {
        _tov_report_message("error: %pB: SB relative addressing conflicts with use of R9", in);
        fail();
      }
      o.i = std::min(o.i, i.i);
      break;
    case kPcsRoData:
    case kAlignPreserved:
      o.i = std::min(o.i, i.i);
      break;
    case kPcsGotUse:
    case kFpDenormal:
    case kAlignNeeded:
      // 0 < 2 < 1 for the defined values; a value above 2 outranks them all.
      if (i.i <= 2 && o.i <= 2) {
        if (gnu_order_rank(i.i) > gnu_order_rank(o.i)) o.i = i.i;
      } else if (i.i > 2 && i.i > o.i) {
        o.i = i.i;
      }
      break;
    case kPcsWcharT:
      if (o.i == 0) {
        o.i = i.i;
      } else if (i.i != 0 && i.i != o.i && !elf32_arm_data_of(out)->quiet_wchar_size) {
        _tov_report_message(
            "warning: %pB uses %u-byte wchar_t yet the output is to use %u-byte wchar_t; use of "
            "wchar_t values across objects may fail",
            in, i.i, o.i);
      }
      break;
    case kEnumSize:
      if (i.i == 0) break;  // the input uses no enums
      if (o.i == 0 || o.i == 3) {
        o.i = i.i;
      } else if (i.i != 3 && i.i != o.i && !elf32_arm_data_of(out)->quiet_enum_size) {
        _tov_report_message(
            "warning: %pB uses %s enums yet the output is to use %s enums; use of enum values "
            "across objects may fail",
            in, enum_size_name(i.i), enum_size_name(o.i));
      }
      break;
    case kWmmxArgs:
      if (i.i != o.i) {
        _tov_report_message("error: %pB uses iWMMXt register arguments, %pB does not", in, out);
        fail();
      }
      break;
    case kFp16BitFormat:
      if (i.i != 0 && o.i != 0 && i.i != o.i) {
        _tov_report_message("error: fp16 format mismatch between %pB and %pB", in, out);
        fail();
      }
      if (i.i != 0) o.i = i.i;
      break;
    case kDivUse:
      div_use();
      break;
    case kDspExtension:
      dsp_extension();
      break;
    case kConformance:
      if (!i.s || !o.s || strcmp(i.s, o.s) != 0) o.s = nullptr;
      break;
    case kVirtualizationUse:
      if (o.i == 0) {
        o.i = i.i;
      } else if (i.i != 0 && i.i != o.i) {
        if (i.i <= 3 && o.i <= 3) {
          o.i = 3;  // both TrustZone and the virtualization extensions
        } else {
          _tov_report_message("error: %pB: unable to merge virtualization attributes with %pB", out,
                              in);
          fail();
        }
      }
      break;
    case kMpExtensionUseLegacy:
      if (i.i == 0) break;
      if (ia[kMpExtensionUse].i != 0 && ia[kMpExtensionUse].i != i.i) {
        _tov_report_message("%pB has both the current and legacy Tag_MPextension_use attributes",
                            in);
        fail();
      }
      if (i.i > oa[kMpExtensionUse].i) oa[kMpExtensionUse] = i;
      break;
    default:
      // A tag without its own rule: kept only when both files say the same, and asked
      // about while the merge has found no error.
      if (ok && !tov_elf_merge_unknown_array_tag(in, out, static_cast<int>(t))) fail();
      break;
  }
}

}  // namespace

bool elf32_arm_combine_build_attributes(tov *in, tov_link_info *info) {
  tov *out = info->output_file;
  if (in->flags & TOV_FILE_LINKER_CREATED) return true;
  if (!tov_lookup_section(in, elf_backend_of(in)->obj_attrs_section)) return true;
  if (!elf32_arm_data_of(in) || !elf32_arm_data_of(out)) return true;

  elf_object_attribute *oa = tov_elf_low_tag_attributes(out, ELF_ATTR_VENDOR_PROC);
  elf_object_attribute *ia = tov_elf_low_tag_attributes(in, ELF_ATTR_VENDOR_PROC);
  if (!oa || !ia) return false;

  // Slot 0 says whether an input was merged yet.
  if (oa[0].i == 0) {
    _tov_elf_copy_obj_attributes(in, out);
    oa[0].i = 1;
    bool ok = true;
    if (oa[kMpExtensionUseLegacy].i != 0) {
      if (oa[kMpExtensionUse].i != 0 && oa[kMpExtensionUse].i != oa[kMpExtensionUseLegacy].i) {
        _tov_report_message(
            "Error: %pB has both the current and legacy Tag_MPextension_use "
            "attributes",
            in);
        ok = false;
      }
      oa[kMpExtensionUse] = oa[kMpExtensionUseLegacy];
      oa[kMpExtensionUseLegacy].type = 0;
      oa[kMpExtensionUseLegacy].i = 0;
    }
    // Hard-FP use "as the FP architecture says" means nothing without one.
    if (oa[kHardFpUse].i == 3 && oa[kFpArch].i == 0) oa[kHardFpUse].i = 0;
    if (!ok) tov_set_error(TOV_ERR_BAD_VALUE);
    return ok;
  }

  Merge m{in, out, ia, oa};

  if (ia[kVfpArgs].i != oa[kVfpArgs].i) {
    if (oa[kFpNumberModel].i == 0 || (ia[kFpNumberModel].i != 0 && oa[kVfpArgs].i == 3)) {
      oa[kVfpArgs].i = ia[kVfpArgs].i;
    } else if (ia[kFpNumberModel].i != 0 && ia[kVfpArgs].i != 3) {
      bool input_uses = ia[kVfpArgs].i != 0;
      _tov_report_message("error: %pB uses VFP register arguments, %pB does not",
                          input_uses ? in : out, input_uses ? out : in);
      m.fail();
    }
  }

  for (unsigned t = 2; t <= kLastLowTag; ++t) {
    if (t == kCpuArch && !m.cpu_arch()) return false;
    m.tag(t);
    if (ia[t].type != 0 && oa[t].type == 0) oa[t].type = ia[t].type;
  }

  if (!tov_elf_merge_compatibility_attribute(in, info)) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (!tov_elf_merge_unknown_chained_tags(in, out)) m.fail();
  if (!m.ok) tov_set_error(TOV_ERR_BAD_VALUE);
  return m.ok;
}
