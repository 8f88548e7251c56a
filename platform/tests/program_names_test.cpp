// Both systems' rule for program names, held to one table. Where the rules honestly differ the
// row says so: Windows compares ignoring case through a simple upper-case table of single UTF-16
// units, the Linux stand-in lower-cases the name by Unicode's full mapping and compares exactly.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/program_names.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

struct Case {
  const char* what;
  std::string name;
  std::string wanted;
  bool linux_match;
  bool windows_match;
  std::optional<bool> wine_match = std::nullopt;  // where wine's table is not Windows'
};

TEST(ProgramNamesTest, AProgramIsTheWantedOneAsTheSystemComparesNames) {
  const Case cases[] = {
      // The names the programs look for, in any letter case.
      {"capitals", "XRAY.EXE", "xray.exe", true, true},
      {"mixed case", "Sing-Box.Exe", "sing-box.exe", true, true},
      {"the same bytes", "mirvel-desktop.exe", "mirvel-desktop.exe", true, true},
      {"both empty", "", "", true, true},
      {"one letter short", "xray.ex", "xray.exe", false, false},
      {"a blank is kept", "xray.exe ", "xray.exe", false, false},
      {"Cyrillic", "Программа.EXE", "программа.exe", true, true},
      {"Cyrillic Ё", "ЁЛКА.exe", "ёлка.exe", true, true},
      {"Cyrillic е is not Latin e", "\xD0\xB5.exe", "e.exe", false, false},
      {"Greek", "ΑΒΓ.exe", "αβγ.exe", true, true},
      {"dotted capital I is not i", "İ.exe", "i.exe", false, false},
      {"dotless i is not i", "\xC4\xB1.exe", "i.exe", false, false},
      {"sharp s is not ss", "ß.exe", "ss.exe", false, false},
      {"malformed UTF-8, other bytes", "\xFF.exe", "\xFE.exe", false, false},
      {"malformed UTF-8, the same bytes", "\xFF.exe", "\xFF.exe", true, true},
      // Where the rules differ. The stand-in takes the wanted name as given; Windows ignores
      // its case too.
      {"a wanted name in capitals", "xray.exe", "XRAY.EXE", false, true},
      // Lower-casing maps the Kelvin sign to k and the capital sharp s to ß, which upper-casing
      // leaves alone; Windows' table holds no letters beyond 16 bits (Deseret).
      {"Kelvin sign", "\xE2\x84\xAA.exe", "k.exe", true, false},
      {"capital sharp s", "ẞ.exe", "ß.exe", true, false},
      {"Deseret", "\xF0\x90\x90\x80.exe", "\xF0\x90\x90\xA8.exe", true, false},
      // Upper-casing makes σ and ς one Σ, and ǅ and ǆ one Ǆ; wine's table maps neither ς nor ǅ.
      {"final sigma of a capital word", "ΟΔΟΣ", "οδος", true, true, false},
      {"medial and final sigma", "οδοσ", "οδος", false, true, false},
      {"titlecase dz", "ǅ.exe", "ǆ.exe", true, true, false},
  };
  const bool wine = testing::runs_under_wine();
  for (const Case& c : cases) {
    const bool want = !kWindows ? c.linux_match : wine ? c.wine_match.value_or(c.windows_match) : c.windows_match;
    EXPECT_EQ(is_program_name(c.name, c.wanted), want) << c.what;
  }
}

}  // namespace
}  // namespace mirvel::platform
