/* The desktop program's text layer: the number formats (values, cuts to
** small buffers, the typed-amount parse and its 64-bit bound) and the
** string table (well-formed UTF-8, anchors, Linux wording, the code points
** the font atlas must bake). */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gui/fmt.h"
#include "gui/strings.h"
#include "gui/textguard.h"

namespace {

// Gives formatters with different value types one shape, so that a table can hold calls with their
// values already bound.
typedef std::function<char *(char *, size_t)> fmt_call;

// The buffer starts full of X, so a formatter that forgot its NUL would show up in the result.
// Building the string from the returned pointer also checks that the formatter returns its text.
std::string run(const fmt_call &f) {
  char buf[128];
  memset(buf, 'X', sizeof buf);
  return f(buf, sizeof buf);
}

/* Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
** Appends each code point to out; 0 on the first malformed byte. */
int utf8_decode_all(const char *text, std::vector<uint32_t> *out) {
  const unsigned char *s = (const unsigned char *)text;
  while (*s) {
    unsigned c = *s;
    // n is the number of bytes that follow the lead byte. 0x80 to 0xC1 cannot start a character,
    // since C0 and C1 could only begin overlong forms, and above 0xF4 the value would pass
    // U+10FFFF.
    int n = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : (c & 0xF0) == 0xE0 ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    if (n < 0) return 0;
    // The mask keeps the lead byte's value bits: 0x1F, 0x0F or 0x07 for one, two or three
    // following bytes. For C3 A9 that is 3, shifted by six to 0xC0, then joined with 0x29 to give
    // 0xE9.
    uint32_t cp = n == 0 ? c : c & (0x3Fu >> n);
    for (int i = 1; i <= n; i++) {
      // The closing NUL is no continuation byte, so a character cut off at the end of the text
      // stops here before anything behind the string is read.
      if ((s[i] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    // The smallest code point that needs each length. A lower value means the character was
    // written with more bytes than it needs.
    static const uint32_t MIN_FOR_LEN[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LEN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out->push_back(cp);
    s += n + 1;
  }
  return 1;
}

/* ---- amounts ---- */

struct amount_case {
  // The smallest unit of the currency, 100000000 to one coin.
  int64_t koinu;
  const char *text;
};

// Trailing zeros are dropped, and so is the point when no decimals remain. INT64_MIN is in the
// table because its magnitude does not fit an int64_t, so a formatter that simply negates the
// value would fail on it.
TEST(FmtAmount, FormatsCoinsFromKoinu) {
  static const amount_case CASES[] = {
      {100000000, "1"},
      {123456789012, "1,234.56789012"},
      {50000000, "0.5"},
      {1240100000, "12.401"},
      {0, "0"},
      {1, "0.00000001"},
      {100000000000000, "1,000,000"},
      {-50000000, "-0.5"},
      {-123456789012, "-1,234.56789012"},
      {INT64_MAX, "92,233,720,368.54775807"},
      {INT64_MIN, "-92,233,720,368.54775808"},
  };
  for (const amount_case &c : CASES) {
    char buf[64];
    EXPECT_STREQ(fmt_amount(buf, sizeof buf, c.koinu), c.text) << c.koinu;
  }
}

// The four-decimal form rounds halves away from zero: 12345000 is 0.12345 and becomes 0.1235, one
// unit less stays at 0.1234. 99995000 carries through to a plain "1". A negative value that rounds
// to nothing must lose its minus sign as well.
TEST(FmtAmount, CoinSignAndFourDecimals) {
  struct {
    fmt_call f;
    const char *text;
  } const CASES[] = {
      {[](char *b, size_t n) { return fmt_amount_p(b, n, 1240100000); }, "¤ 12.401"},
      {[](char *b, size_t n) { return fmt_amount_sp(b, n, 1240100000); }, "12.401 ¤"},
      {[](char *b, size_t n) { return fmt_amount_sp(b, n, -1); }, "-0.00000001 ¤"},
      {[](char *b, size_t n) { return fmt_amount4_sp(b, n, 123456789); }, "1.2346 ¤"},
      {[](char *b, size_t n) { return fmt_amount4_sp(b, n, 12345000); }, "0.1235 ¤"},
      {[](char *b, size_t n) { return fmt_amount4_sp(b, n, 12344999); }, "0.1234 ¤"},
      {[](char *b, size_t n) { return fmt_amount4_sp(b, n, 99995000); }, "1 ¤"},
      /* rounding is by magnitude: a tiny debt is no debt */
      {[](char *b, size_t n) { return fmt_amount4_sp(b, n, -12345000); }, "-0.1235 ¤"},
      {[](char *b, size_t n) { return fmt_amount4_sp(b, n, -4999); }, "0 ¤"},
      /* rounding up past INT64_MAX still prints the true digits */
      {[](char *b, size_t n) { return fmt_amount4_sp(b, n, INT64_MAX); }, "92,233,720,368.5478 ¤"},
      {[](char *b, size_t n) { return fmt_amount4_sp(b, n, INT64_MIN); }, "-92,233,720,368.5478 ¤"},
  };
  for (const auto &c : CASES) EXPECT_EQ(run(c.f), c.text);
}

/* ---- thousands and cuts ---- */

TEST(FmtThousands, GroupsDigitsAfterTheSign) {
  // Groups are counted over the digits alone, so -100000 must not come out with a comma right
  // after the sign. LLONG_MIN covers the value that has no positive counterpart.
  static const struct {
    long long v;
    const char *text;
  } CASES[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {-1, "-1"},
      {-999, "-999"},
      {-1000, "-1,000"},
      {-100000, "-100,000"},
      {LLONG_MAX, "9,223,372,036,854,775,807"},
      {LLONG_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto &c : CASES) {
    char buf[64];
    EXPECT_STREQ(fmt_thousands(buf, sizeof buf, c.v), c.text) << c.v;
  }
}

// With size 0 not even a NUL may be written. A size of 2 could hold "5" and its NUL, yet the
// formatter is expected to leave the text empty below 3 bytes, which is why the next test asks for
// a minimum length only above size 2.
TEST(FmtThousands, TinyBuffersGetNothing) {
  char buf[4] = {'X', 'X', 'X', 'X'};
  fmt_thousands(buf, 0, 5);
  EXPECT_EQ(buf[0], 'X');
  for (size_t size : {1, 2}) {
    memset(buf, 'X', sizeof buf);
    EXPECT_STREQ(fmt_thousands(buf, size, 5), "") << size;
    // The empty result may touch buf[0] alone.
    EXPECT_EQ(buf[1], 'X') << size;
  }
  EXPECT_STREQ(fmt_thousands(buf, 3, 5), "5");
  EXPECT_STREQ(fmt_thousands(buf, 3, -5), "-5");
}

/* Every format, given every buffer size from 0 to one past what it needs in
** a heap block of exactly that size (so ASan sees any byte past it), writes
** a NUL-terminated prefix of its full text that never splits a UTF-8
** character, and the whole text once it fits. */
TEST(FmtCut, EveryFormatFitsEveryBuffer) {
  const fmt_call CALLS[] = {
      [](char *b, size_t n) { return fmt_thousands(b, n, -1234567); },
      [](char *b, size_t n) { return fmt_amount(b, n, -123456789012); },
      [](char *b, size_t n) { return fmt_amount_p(b, n, 1240100000); },
      [](char *b, size_t n) { return fmt_amount_sp(b, n, 1240100000); },
      [](char *b, size_t n) { return fmt_amount4_sp(b, n, INT64_MIN); },
      [](char *b, size_t n) { return fmt_addr_short(b, n, "PmXk4aQ7fH2c9qWdE"); },
      [](char *b, size_t n) { return fmt_kcount(b, n, 1500); },
      [](char *b, size_t n) { return fmt_days_left(b, n, 86400 * 12); },
      [](char *b, size_t n) { return fmt_hms(b, n, 3723); },
      [](char *b, size_t n) { return fmt_time_hm(b, n, 1806674700); },
      [](char *b, size_t n) { return fmt_date_long(b, n, 1806674700); },
      [](char *b, size_t n) { return fmt_bytes_kb(b, n, 1500000); },
  };
  for (size_t k = 0; k < sizeof CALLS / sizeof CALLS[0]; k++) {
    // The uncut text from a large buffer is the reference for the cuts below. This also keeps the
    // time formats independent of the local zone.
    const std::string full = run(CALLS[k]);
    ASSERT_FALSE(full.empty()) << k;
    for (size_t size = 0; size <= full.size() + 1; size++) {
      // malloc(0) may return null, and the marker byte in the next line needs memory to go to.
      char *buf = (char *)malloc(size ? size : 1);
      buf[0] = 'X';
      CALLS[k](buf, size);
      if (size == 0) {
        EXPECT_EQ(buf[0], 'X') << k;
      } else {
        // strnlen stops at the end of the block even if the NUL is missing. In that case got is as
        // long as size and the next check fails instead of a read past the block.
        std::string got(buf, strnlen(buf, size));
        ASSERT_LT(got.size(), size) << k << " size " << size;
        if (size > full.size()) {
          EXPECT_EQ(got, full) << k;
        }
        EXPECT_EQ(full.compare(0, got.size(), got), 0) << k << " size " << size;
        std::vector<uint32_t> cps;
        EXPECT_TRUE(utf8_decode_all(got.c_str(), &cps)) << k << " size " << size;
        /* a cut loses at most one character's bytes (4) */
        if (size > 2) {
          // For a 16-byte text and a size of 10, nine bytes could be used, so at least five must
          // be there. Without this bound a formatter that returned nothing whenever it had to cut
          // would pass.
          EXPECT_GE(got.size() + 4, std::min(full.size(), size - 1)) << k;
        }
      }
      free(buf);
    }
  }
}

/* ---- counts, times, sizes, addresses ---- */

struct num_case {
  long long v;
  const char *text;
};

// The length is passed separately because the array arrives as a pointer and no longer knows its
// size.
void expect_table(char *(*f)(char *, size_t, long long), const num_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char buf[64];
    EXPECT_STREQ(f(buf, sizeof buf, cases[i].v), cases[i].text) << cases[i].v;
  }
}

TEST(FmtNumbers, CountsDurationsAndSizes) {
  // Thousands are cut, not rounded: 9999 gives "9.9k". The tenth is left out when it is zero, as
  // for 1050, and from 10000 on.
  static const num_case KCOUNT[] = {
      {0, "0"},      {999, "999"},   {1000, "1k"},   {1050, "1k"},
      {1500, "1.5k"}, {9999, "9.9k"}, {10000, "10k"}, {12345, "12k"},
  };
  // Only the largest unit is shown and the rest is cut, so 86399 seconds read "23h". A negative
  // time reads as no time left.
  static const num_case DAYS[] = {
      {-5, "0m"},   {0, "0m"},       {59, "0m"},     {3599, "59m"},
      {3600, "1h"}, {86399, "23h"},  {86400, "1d"},  {86400 * 30 + 5, "30d"},
  };
  // Hours may grow beyond two digits and do not turn into days: 360000 seconds are "100:00:00".
  static const num_case HMS[] = {
      {-5, "00:00:00"},   {0, "00:00:00"},     {59, "00:00:59"},
      {3723, "01:02:03"}, {86399, "23:59:59"}, {360000, "100:00:00"},
  };
  // Units are decimal. Kilobytes are cut, so 999 bytes are still "0 KB", while megabytes have one
  // decimal that is rounded: 123456789 gives "123.5".
  static const num_case BYTES[] = {
      {0, "0 KB"}, {999, "0 KB"}, {1000, "1 KB"}, {999999, "999 KB"}, {1000000, "1.0 MB"}, {1500000, "1.5 MB"},
      {123456789, "123.5 MB"},
  };
  expect_table(fmt_kcount, KCOUNT, sizeof KCOUNT / sizeof KCOUNT[0]);
  expect_table(fmt_days_left, DAYS, sizeof DAYS / sizeof DAYS[0]);
  expect_table(fmt_hms, HMS, sizeof HMS / sizeof HMS[0]);
  expect_table(fmt_bytes_kb, BYTES, sizeof BYTES / sizeof BYTES[0]);
}

// Up to 13 characters are shown whole. Longer addresses keep the first six and last five around an
// ellipsis. A null address gives an empty text.
TEST(FmtNumbers, ShortAddress) {
  static const struct {
    const char *addr;
    const char *text;
  } CASES[] = {
      {nullptr, ""},
      {"", ""},
      {"PmXk4aQ7fH2c9", "PmXk4aQ7fH2c9"},   /* 13: shown whole */
      {"PmXk4aQ7fH2c9q", "PmXk4a…H2c9q"},   /* 14: cut */
      {"PmXk4aQ7fH2c9qWdE", "PmXk4a…9qWdE"},
  };
  for (const auto &c : CASES) {
    char buf[64];
    // The failure message needs its own text for null, because a null char pointer must not be
    // streamed.
    EXPECT_STREQ(fmt_addr_short(buf, sizeof buf, c.addr), c.text) << (c.addr ? c.addr : "(null)");
  }
}

/* Local time: the test pins the zone so the expected text holds anywhere. */
TEST(FmtNumbers, LocalTimesAndDates) {
  setenv("TZ", "UTC0", 1);
  // Makes the C library take over the changed variable. The zone stays set for the rest of the
  // process.
  tzset();
  static const struct {
    char *(*f)(char *, size_t, long long);
    long long t;
    const char *text;
  } CASES[] = {
      {fmt_time_hm, 1806674700, "14:05"},         {fmt_date_short, 1806674700, "apr 2"},
      {fmt_date_long, 1806674700, "apr 2, 2027"}, {fmt_time_hm, 1830297540, "23:59"},
      {fmt_date_long, 1830297540, "dec 31, 2027"}, {fmt_date_short, 0, "jan 1"},
  };
  for (const auto &c : CASES) {
    char buf[64];
    EXPECT_STREQ(c.f(buf, sizeof buf, c.t), c.text) << c.t;
  }
}

/* ---- the typed amount ---- */

TEST(FmtParseAmount, AcceptsWithinTheBound) {
  // Digits may be missing on one side of the point but not on both. Leading zeros do not count
  // toward the 64-bit bound, however many there are, and the last row is the largest value
  // accepted.
  static const amount_case CASES[] = {
      {1, "0.00000001"},
      {50000000, ".5"},
      {100000000, "1."},
      {0, "0"},
      {0, ".00000000"},
      {1240100000, "12.401"},
      {100000000, "000000000000000000000001"},
      {9223372036800000000, "92233720368"},
      {INT64_MAX, "92233720368.54775807"},
  };
  for (const amount_case &c : CASES) {
    // No case expects -1, so a parser that reported success without storing a value would be
    // noticed.
    int64_t v = -1;
    EXPECT_EQ(fmt_parse_amount(c.text, &v), 1) << c.text;
    EXPECT_EQ(v, c.koinu) << c.text;
  }
}

// A ninth decimal is refused even when it is zero. "92233720368.54775808" is one unit above
// INT64_MAX. Signs, blanks, exponents and group commas are refused as well, and a failed parse
// must leave the caller's value as it was, here 77.
TEST(FmtParseAmount, RefusesAndLeavesTheValue) {
  static const char *const CASES[] = {
      "", ".", "1.123456789", "1.000000000", "92233720369", "92233720368.54775808", "92233720368.99999999",
      "99999999999999999999999999", "1,5", "1,000", "-1", "+1", " 1", "1 ", "1..2", "1.2.3", ".x", "1.x",
      "1e5", "0x10", "¤1",
  };
  for (const char *text : CASES) {
    int64_t v = 77;
    EXPECT_EQ(fmt_parse_amount(text, &v), 0) << text;
    EXPECT_EQ(v, 77) << text;
  }
  int64_t v = 77;
  EXPECT_EQ(fmt_parse_amount(nullptr, &v), 0);
  EXPECT_EQ(v, 77);
}

/* What fmt_amount shows, without its group commas, parses back to the same
** koinu, over values spread across the whole range. */
TEST(FmtParseAmount, ReadsBackWhatIsShown) {
  // A fixed start value gives the same sequence on every run, so a failure can be repeated.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  std::vector<int64_t> values = {0, 1, 99999999, 100000000, INT64_MAX, INT64_MAX - 1};
  for (int i = 0; i < 2000; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The first shift clears the sign bit, since the parser takes no minus. The second, by 0 to 59
    // places, spreads the values from a few units up to the full range.
    values.push_back((int64_t)((x >> 1) >> (x % 60)));
  }
  for (int64_t v : values) {
    char shown[64];
    std::string typed;
    // The commas have to go because fmt_parse_amount refuses them.
    for (const char *p = fmt_amount(shown, sizeof shown, v); *p; p++)
      if (*p != ',') typed += *p;
    int64_t back = -1;
    ASSERT_EQ(fmt_parse_amount(typed.c_str(), &back), 1) << shown;
    ASSERT_EQ(back, v) << shown;
  }
}

/* ---- the string table ---- */

TEST(Strings, EveryEntryIsWellFormedUtf8) {
  for (int i = 0; i < STR_COUNT; i++) {
    // Stops on a null entry, which the decoder would otherwise read through.
    ASSERT_NE(STR_EN[i], nullptr) << i;
    std::vector<uint32_t> cps;
    EXPECT_TRUE(utf8_decode_all(STR_EN[i], &cps)) << i;
    EXPECT_GT(strlen(STR_EN[i]), 0u) << i;
  }
}

// Texts are looked up by number, so an entry added or removed in the middle shifts all that
// follow. These fixed points, from the first entry up to 521, catch such a shift. The table and
// ui_str must give the same text.
TEST(Strings, AnchorsByIndex) {
  static const struct {
    int index;
    const char *text;
  } CASES[] = {
      {0, "cancel"},
      {14, "%d record%s"},
      {26, "records publish to the DNS mesh, owner-signed by this wallet · TXT host \"_site\" is your Discover "
           "description"},
      {34, "Discover"},
      {35, "My Names"},
      {36, "Name Market"},
      {68, "⏳ %s — signing + broadcasting…"},
      {419, "\"text\""},
      {521, "'%s' is no longer reservable — the listing ended before the reserve folded"},
  };
  for (const auto &c : CASES) {
    EXPECT_STREQ(STR_EN[c.index], c.text) << c.index;
    EXPECT_STREQ(ui_str(c.index), c.text) << c.index;
  }
}

TEST(Strings, OutsideTheTableIsEmpty) {
  // The cast gives the list one element type, int. The values lie directly on both sides of the
  // table and at the ends of the int range, where an index calculation could overflow.
  for (int index : {-1, (int)STR_COUNT, STR_COUNT + 1, INT_MIN, INT_MAX}) EXPECT_STREQ(ui_str(index), "") << index;
}

/* The program runs on Linux: no text may send the user to another
** system's facilities. Words match whole, so "this machine" is fine. */
TEST(Strings, NamesNoOtherSystemsFacilities) {
  // The words are in lower case because the text is lowered before the search.
  static const char *const WORDS[] = {
      "macos", "mac", "keychain", "windows", "registry", "explorer", "finder", "appdata", "program files",
      "credential manager", "/etc/resolver", "apple",
  };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (int i = 0; i < STR_COUNT; i++) {
    std::string lower = STR_EN[i];
    for (char &c : lower)
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    for (const char *w : WORDS) {
      size_t wl = strlen(w);
      // The search goes on one byte after each hit, so a harmless hit such as "mac" in "machine"
      // does not hide a whole word later in the same text.
      for (size_t at = lower.find(w); at != std::string::npos; at = lower.find(w, at + 1)) {
        // at + wl can equal the length of the string. Indexing there yields the NUL, which is no
        // letter, so a word at the very end counts as whole.
        bool whole = (at == 0 || !is_letter(lower[at - 1])) && !is_letter(lower[at + wl]);
        EXPECT_FALSE(whole) << i << ": " << STR_EN[i];
      }
    }
  }
}

/* The atlas list equals what an independent decode of the table finds. */
TEST(Strings, CodepointsForTheAtlas) {
  // The set removes duplicates and sorts, which is also the order expected from ui_str_codepoints.
  std::set<uint32_t> expect;
  for (int i = 0; i < STR_COUNT; i++) {
    std::vector<uint32_t> cps;
    ASSERT_TRUE(utf8_decode_all(STR_EN[i], &cps));
    for (uint32_t cp : cps)
      if (cp > 0x7E) expect.insert(cp);
  }
  // With no buffer and a cap of 0 the call just returns the number of code points, which is then
  // used to size the real buffer.
  int n = ui_str_codepoints(nullptr, 0);
  ASSERT_EQ(n, (int)expect.size());
  std::vector<uint32_t> got(n);
  ASSERT_EQ(ui_str_codepoints(got.data(), n), n);
  EXPECT_EQ(std::vector<uint32_t>(expect.begin(), expect.end()), got);
  // The currency sign, the ellipsis, the hourglass and the lock. The lock lies beyond 0xFFFF, so
  // code points must not be stored in 16 bits.
  for (uint32_t must : {0xA4u, 0x2026u, 0x23F3u, 0x1F512u}) EXPECT_TRUE(expect.count(must)) << std::hex << must;

  /* a short list keeps the smallest ones and writes nothing past its cap */
  uint32_t few[4] = {0, 0, 0, 0xDEADu};
  // The return value is the full count and not the number written, so a caller can tell that its
  // list was too short.
  EXPECT_EQ(ui_str_codepoints(few, 3), n);
  EXPECT_EQ(few[0], got[0]);
  EXPECT_EQ(few[2], got[2]);
  EXPECT_EQ(few[3], 0xDEADu);
}

}  // namespace

/* Text from peers, records and the directory: whatever it holds, what is
** drawn is valid UTF-8 without anything that moves or hides other text. */
TEST(TextClean, ReplacesWhatMustNotReachTheScreen) {
  // The replacement character U+FFFD as its three UTF-8 bytes.
  const std::string R = "\xef\xbf\xbd";
  struct row {
    // A null out means that the exact text is not compared, only that nothing forbidden is left in
    // it.
    const char *in, *out;
  } const CASES[] = {
      {"plain site \xc2\xb7 caf\xc3\xa9", "plain site \xc2\xb7 caf\xc3\xa9"},
      {"a\tb\nc\rd\x1b[31m", nullptr},                 /* C0 controls and an escape */
      {"evil\xe2\x80\xaegnp.exe", nullptr},             /* right-to-left override */
      {"\xe2\x81\xa6" "iso\xe2\x81\xa9", nullptr},         /* isolates */
      {"\xc2\x85" "next\x7f", nullptr},                   /* C1 and DEL */
      {"bad \xff\xfe and \xc0\xaf and \xed\xa0\x80", nullptr}, /* invalid, overlong, surrogate */
      {"cut \xe2\x82", nullptr},                          /* truncated sequence */
  };
  for (const row &c : CASES) {
    char out[256];
    text_clean(out, sizeof out, c.in);
    SCOPED_TRACE(c.in);
    if (c.out) {
      EXPECT_STREQ(out, c.out);
    }
    int n = (int)strlen(out);
    for (int i = 0; i < n;) {
      int len;
      uint32_t cp = text_utf8_next(out + i, n - i, &len);
      // text_utf8_next returns U+FFFD for broken bytes too. The other branch therefore checks that
      // the three bytes of the real character stand there, so a malformed byte left in the output
      // fails.
      if (cp != 0xFFFD) {
        EXPECT_GE(cp, 0x20u);
        EXPECT_FALSE(cp >= 0x7F && cp < 0xA0);
        EXPECT_FALSE(cp >= 0x202A && cp <= 0x202E);
        EXPECT_FALSE(cp >= 0x2066 && cp <= 0x2069);
      } else {
        EXPECT_EQ(std::string(out + i, 3), R);
      }
      i += len;
    }
  }
  char out[256];
  EXPECT_STREQ(text_clean(out, sizeof out, "a\xe2\x80\xae" "b"), ("a" + R + "b").c_str());
  // Each invalid byte gets its own replacement, so two bytes give two characters.
  EXPECT_STREQ(text_clean(out, sizeof out, "\xff\xff"), (R + R).c_str());
}

TEST(TextClean, CutsOnlyAtCharacterBoundaries) {
  // Three characters of two bytes and one of four, 10 bytes in all. Sizes up to 10 force a cut at
  // different places, and at size 10 only six bytes can be kept because the last character needs
  // four.
  const char *in = "\xc3\xa9\xc3\xa9\xc3\xa9\xf0\x9f\x94\x92";
  for (size_t size = 0; size < 16; size++) {
    char out[16];
    memset(out, 'x', sizeof out);
    text_clean(out, size, in);
    if (!size) {
      EXPECT_EQ(out[0], 'x');
      continue;
    }
    size_t n = strlen(out);
    ASSERT_LT(n, size);
    EXPECT_EQ(0, strncmp(out, in, n)) << size;
    for (size_t i = 0; i < n;) {
      int len;
      // Half a character at the end would decode as U+FFFD, which the input does not contain.
      ASSERT_NE(text_utf8_next(out + i, (int)(n - i), &len), 0xFFFDu) << size;
      i += (size_t)len;
    }
  }
}

/* A paste takes its first line without white space or controls, at most
** max bytes, never half a character. */
TEST(TextPaste, BoundedAndCleaned) {
  // Unwanted bytes are dropped here and not replaced as in text_clean: "\xff\xfeok" becomes "ok".
  // Tabs, no-break spaces and direction marks inside the line vanish too. With a maximum of 5,
  // "abéé" stops at four bytes, since the second "é" would need six.
  struct row {
    const char *in;
    size_t max;
    const char *out;
  } const CASES[] = {
      {"  PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL \n", 79, "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL"},
      {"much-wow\r\nsecond line", 79, "much-wow"},
      {"a\tb\x1b" "c\xe2\x80\xae" "d\xc2\xa0" "e", 79, "abcde"},
      {"abcdef", 4, "abcd"},
      {"ab\xc3\xa9\xc3\xa9", 5, "ab\xc3\xa9"},
      {"\xff\xfeok", 79, "ok"},
      {"", 79, ""},
  };
  for (const row &c : CASES) {
    char out[80];
    size_t n = text_clean_paste(out, sizeof out, c.in, c.max);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(n, strlen(c.out));
  }
  std::string big(5000, 'a');
  char out[80];
  // Two limits apply, max and the buffer less its NUL, and the smaller one wins: 79 in the first
  // call, 7 in the second, which is told the buffer has 8 bytes.
  EXPECT_EQ(text_clean_paste(out, sizeof out, big.c_str(), 79), 79u);
  EXPECT_EQ(text_clean_paste(out, 8, big.c_str(), 79), 7u);
}

/* A directory row can only ever open https://NAME.luma/ for a valid name. */
TEST(TextSiteUrl, OnlyValidNamesOpen) {
  char url[128];
  ASSERT_TRUE(text_site_url("much-wow", url, sizeof url));
  EXPECT_STREQ(url, "https://much-wow.luma/");
  // The list holds what could change the host or path of the link, such as a slash, "@", "?", "#"
  // or a dot, and names that break the naming rules. "name.luma" is refused because the ending is
  // added by the function.
  const char *BAD[] = {"",         "a/b",          "evil.com/",     "x@y",      "Upper",     "-lead",
                       "trail-",   "xn--punycode", "a b",           "a\nb",     "javascript:", "name.luma",
                       "..",       "a?b",          "a#b",           "caf\xc3\xa9"};
  for (const char *b : BAD) {
    strcpy(url, "untouched");
    EXPECT_FALSE(text_site_url(b, url, sizeof url)) << b;
  }
  EXPECT_FALSE(text_site_url(nullptr, url, sizeof url));
  // The full link needs 23 bytes. With 10 the call must fail and not hand out a shortened link.
  EXPECT_FALSE(text_site_url("much-wow", url, 10));
}
