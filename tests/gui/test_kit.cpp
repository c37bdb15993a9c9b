/* The drawing kit, the theme and the text field on SDL's dummy video
** driver with a software renderer: the faces and glyphs the atlas bakes,
** identicons, hit tests under locks and clips, word wrap, UTF-8 decoding,
** scroll areas, and the text field driven frame by frame with scripted
** input (focus, typing, keys, the byte limit, the clipboard, the lock). */
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gui/edit.h"
#include "gui/kit.h"
#include "gui/strings.h"
#include "gui/theme.h"
#include "tests/support/need.h"

namespace {

/* A mono slot: every character has the same advance. */
const int MONO = 9;

/* One window, renderer and atlas for the whole run. */
class KitEnv : public ::testing::Environment {
 public:
  SDL_Window *win = nullptr;
  SDL_Renderer *ren = nullptr;
  // Holds what theme_init answered. SetUp does not assert it; PackagedFacesAreFound is where a
  // zero is reported.
  int themed = 0;
  void SetUp() override {
    // Must come before SDL_Init, which picks the video driver. The last argument lets it replace a
    // value already in the environment.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    win = SDL_CreateWindow("kit", 0, 0, 320, 240, 0);
    ASSERT_NE(win, nullptr) << SDL_GetError();
    ren = SDL_CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(ren, nullptr) << SDL_GetError();
    themed = theme_init(ren, 1.25f);
  }
  void TearDown() override {
    // The theme was built on the renderer, so it goes first, then the renderer, the window and SDL
    // itself. The null checks matter because a failed assertion in SetUp leaves later members
    // unset, and TearDown still runs.
    theme_free();
    if (ren) SDL_DestroyRenderer(ren);
    if (win) SDL_DestroyWindow(win);
    SDL_Quit();
  }
};
// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest owns the object and deletes it, so nothing here may.
KitEnv *const g_env = (KitEnv *)::testing::AddGlobalTestEnvironment(new KitEnv);

// pressed is the press in this frame and down is the button being held: a drag frame has pressed 0
// and down 1. The zeroed rest means no text, keys or wheel.
dk_input mouse_at(float x, float y, int pressed, int down, int clicks) {
  dk_input in = {};
  in.mx = x, in.my = y;
  in.pressed = pressed, in.down = down, in.clicks = clicks;
  return in;
}

/* ---- theme ---- */

TEST(Theme, PackagedFacesAreFound) {
  ASSERT_TRUE(g_env->themed);
  struct face_case {
    const char *role, *needle; /* "" : any file */
  };
  static const face_case CASES[] = {{"display", "ComicNeue"},        {"mono", "JetBrainsMono"},
                                    {"mono-bold", "JetBrainsMono-Bold"}, {"emoji", ""},
                                    {"symbol", ""}};
  for (const face_case &c : CASES) {
    std::string file = theme_face_file(c.role);
    EXPECT_FALSE(file.empty()) << c.role;
    // An empty needle is found at position 0 of any string, so for those roles the check above is
    // the one that can fail.
    EXPECT_NE(file.find(c.needle), std::string::npos) << c.role << ": " << file;
  }
}

TEST(Theme, EveryStringCharacterHasAGlyphInEverySlot) {
  std::set<uint32_t> cps;
  for (int i = 0; i < STR_COUNT; i++) {
    const char *s = ui_str(i);
    int n = (int)strlen(s);
    // The decoder sets len on each pass. It steps one byte over malformed input, so the loop still
    // moves forward.
    for (int k = 0, len; k < n; k += len) {
      uint32_t cp = text_utf8_next(s + k, n - k, &len);
      if (cp >= 0x20) cps.insert(cp);
    }
  }
  std::vector<uint32_t> more(4096);
  int n = ui_str_codepoints(more.data(), (int)more.size());
  // Checked before n is used as an iterator offset: a larger count would run past the end of the
  // vector.
  ASSERT_LE(n, (int)more.size());
  cps.insert(more.begin(), more.begin() + n);
  // Without this floor, an empty set would let the slot loop below pass without testing a single
  // glyph.
  ASSERT_GT(cps.size(), 60u);
  for (int slot = 0; slot < THEME_SLOTS; slot++) {
    std::string missing;
    for (uint32_t cp : cps)
      if (!theme_has_glyph(slot, cp)) missing += " U+" + std::to_string(cp);
    EXPECT_TRUE(missing.empty()) << "slot " << slot << " lacks" << missing;
  }
}

/* ---- identicons ---- */

TEST(Identicon, EmptyTextAndEnoughCells) {
  int pat = -1, colour = -1;
  dk_identicon_of("", &pat, &colour);
  // 440 is 110111000 in binary: five cells set, so it also keeps the rules checked for ordinary
  // names below. Null text has to give the same pattern as empty text.
  EXPECT_EQ(pat, 440);
  dk_identicon_of(nullptr, &pat, &colour);
  EXPECT_EQ(pat, 440);
  /* Sparse patterns get the diagonal, so no name shows a near-empty grid;
  ** the names still spread over many patterns and every colour. */
  std::set<int> patterns, colours;
  // The names are fixed, so the spread measured here is the same on every run.
  for (int i = 0; i < 4096; i++) {
    std::string name = "name" + std::to_string(i) + ".luma";
    dk_identicon_of(name.c_str(), &pat, &colour);
    ASSERT_GE(__builtin_popcount((unsigned)pat), 3) << name;
    // The pattern lives in the low nine bits. Of the 512 values, 466 have three or more bits set,
    // which is the ceiling for the count of over 300 wanted below.
    ASSERT_EQ(pat & ~0x1FF, 0) << name;
    patterns.insert(pat);
    colours.insert(colour);
  }
  EXPECT_GT(patterns.size(), 300u);
  EXPECT_EQ(colours.size(), 5u);
}

/* ---- hit tests ---- */

TEST(HitTest, ButtonAnswersOnlyWhenReachable) {
  struct hit_case {
    const char *what;
    float mx;
    int pressed, locked, clip_away, want;
  };
  // The first case is the one that answers 1; the others each change one condition of it, so a
  // failure points at that condition.
  static const hit_case CASES[] = {
      {"pressed inside", 50, 1, 0, 0, 1},   {"locked", 50, 1, 1, 0, 0},
      {"clipped away", 50, 1, 0, 1, 0},     {"pressed outside", 150, 1, 0, 0, 0},
      {"inside, not pressed", 50, 0, 0, 0, 0},
  };
  // The button covers x 10 to 90 and y 10 to 40. The pointer is at y 20, so x 50 is inside and x
  // 150 outside. The clip pushed below starts at x 100 and leaves no part of the button reachable.
  const dk_rect btn = {10, 10, 80, 30};
  for (const hit_case &c : CASES) {
    dk_input in = mouse_at(c.mx, 20, c.pressed, c.pressed, 1);
    dk_frame_begin(&in);
    if (c.locked) dk_lock_input(1);
    if (c.clip_away) dk_clip_push({100, 0, 100, 100});
    EXPECT_EQ(dk_btn(btn, MONO, "OK", BTN_GREEN), c.want) << c.what;
    // Clips are a stack that the caller balances; one left behind could hide the button from the
    // next case.
    if (c.clip_away) dk_clip_pop();
  }
}

/* ---- word wrap ---- */

TEST(Wrap, LinesByWidthBreaksAndSpaces) {
  struct wrap_case {
    const char *what, *text;
    int width_chars, lines;
    float factor; /* 0: the default */
  };
  // The 26 letters at five a line need six lines: five full ones and one for the last letter.
  // Empty text takes no line, so y comes back unchanged.
  static const wrap_case CASES[] = {
      {"fits one line", "aaaa bbbb cccc", 100, 1, 1.5f},
      {"a word a line", "aaaa bbbb cccc", 4, 3, 1.5f},
      {"long word by characters", "abcdefghijklmnopqrstuvwxyz", 5, 6, 1.0f},
      {"newline ends a line", "a\nb", 100, 2, 0},
      {"empty line kept", "a\n\nb", 100, 3, 1.2f},
      {"leading spaces dropped", "aaaa    bbbb", 4, 2, 1.5f},
      {"empty text", "", 10, 0, 1.5f},
  };
  float cw = dk_w(MONO, "a");
  ASSERT_GT(cw, 0);
  for (const wrap_case &c : CASES) {
    float width = dk_w(MONO, std::string((size_t)c.width_chars, 'a').c_str());
    // Mirrors the wrap's own line step, where a factor of 0 stands for 1.3. The returned y is the
    // start plus one step per line: three lines at 1.2 end at 10 + 3.6 line heights.
    float step = (c.factor > 0 ? c.factor : 1.3f) * theme_lineh(MONO);
    float y = dk_wrap(0, MONO, 0, 10, width, C_TEXT, c.text, c.factor);
    EXPECT_NEAR((y - 10) / step, (float)c.lines, 1e-3) << c.what;
  }
  /* Narrower is never fewer lines. */
  const char *para = "The quick brown fox jumps over the lazy dog and keeps running past the fence";
  float prev = 0;
  // Widths run 80, 72 and so on down to 8 characters. The text has 76, so it starts on one line.
  for (int chars = 80; chars >= 6; chars -= 8) {
    float y = dk_wrap(0, MONO, 0, 0, (float)chars * cw, C_TEXT, para, 1.0f);
    EXPECT_GE(y, prev) << chars;
    prev = y;
  }
  // prev now holds the height at 8 characters. With a factor of 1.0, more than four line heights
  // means at least five lines.
  EXPECT_GT(prev, 4 * theme_lineh(MONO));
}

/* ---- UTF-8 ---- */

TEST(Utf8, DecodesValidAndRefusesInvalid) {
  struct utf8_case {
    const char *what, *bytes;
    // The number of bytes the decoder may read, which can be less than the string holds:
    // "truncated by n" offers one byte of a two-byte character.
    int n;
    uint32_t cp;
    int len;
  };
  // A refusal gives U+FFFD and length 1, so decoding resumes at the very next byte. C0 AF would
  // spell U+002F, which fits in one byte; ED A0 80 would be U+D800, a surrogate; F4 90 80 80 would
  // be 0x110000. With n at 0 the length is still 1, so callers must test for the end themselves.
  static const utf8_case CASES[] = {
      {"ascii", "A", 1, 0x41, 1},
      {"two bytes", "\xc3\xa9", 2, 0xE9, 2},
      {"three bytes", "\xe2\x82\xac", 3, 0x20AC, 3},
      {"four bytes", "\xf0\x9f\x94\xa5", 4, 0x1F525, 4},
      {"last code point", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF, 4},
      {"overlong two", "\xc0\xaf", 2, 0xFFFD, 1},
      {"overlong three", "\xe0\x80\xaf", 3, 0xFFFD, 1},
      {"overlong four", "\xf0\x80\x80\xaf", 4, 0xFFFD, 1},
      {"surrogate", "\xed\xa0\x80", 3, 0xFFFD, 1},
      {"truncated by the end", "\xe2\x82", 2, 0xFFFD, 1},
      {"truncated by n", "\xc3\xa9", 1, 0xFFFD, 1},
      {"bad continuation", "\xc3(", 2, 0xFFFD, 1},
      {"stray continuation", "\x80", 1, 0xFFFD, 1},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 4, 0xFFFD, 1},
      {"lead past F4", "\xf5\x80\x80\x80", 4, 0xFFFD, 1},
      {"nothing", "", 0, 0xFFFD, 1},
  };
  for (const utf8_case &c : CASES) {
    int len = -1;
    EXPECT_EQ(text_utf8_next(c.bytes, c.n, &len), c.cp) << c.what;
    EXPECT_EQ(len, c.len) << c.what;
  }
}

/* ---- scroll areas ---- */

/* The status bar's cut: a long reason ends in "…" within the width, never
** inside a character, and never below five bytes of text. */
TEST(StatusCut, FitsTheWidthAtCharacterBoundaries) {
  dk_input in = {};
  dk_frame_begin(&in);
  struct row {
    const char *text;
    float width;
  } const CASES[] = {
      {"\xe2\x9c\x97 claim \xe2\x80\x94 peer refused: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 insufficient fee "
       "\xe2\x8f\xb3\xe2\x8f\xb3\xe2\x8f\xb3 and more words after it",
       120},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 30},
      {"\xf0\x9f\x94\x92\xf0\x9f\x94\x92\xf0\x9f\x94\x92\xf0\x9f\x94\x92", 10},
      {"short", 400},
  };
  for (const row &c : CASES) {
    SCOPED_TRACE(c.text);
    char buf[512];
    snprintf(buf, sizeof buf, "%s", c.text);
    dk_cut_to_width(buf, 11, c.width);
    std::string out(buf);
    int n = (int)out.size();
    for (int i = 0; i < n;) {
      int len;
      // No case contains U+FFFD itself, so meeting it here means the cut left part of a character
      // behind.
      ASSERT_NE(text_utf8_next(out.c_str() + i, n - i, &len), 0xFFFDu) << "a character was split";
      i += len;
    }
    // Unchanged text has no ellipsis to look for; it must simply have fitted.
    if (out == c.text) {
      EXPECT_LE(dk_w(11, buf), c.width);
      continue;
    }
    // Guards the subtraction below: with fewer than three bytes the position would wrap and substr
    // would throw.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.substr(out.size() - 3), "\xe2\x80\xa6");
    // The ellipsis takes three bytes, so size minus 3 is the text kept. Once that is five bytes or
    // fewer, the result may stay wider than asked.
    EXPECT_TRUE(dk_w(11, buf) <= c.width || out.size() - 3 <= 5) << out;
  }
}

TEST(Scroll, ClampsFollowsAndWheels) {
  struct scroll_case {
    const char *what;
    float off;
    int pinned;
    float content;
    int follow;
    float wheel, mx;
    int locked;
    float want;
  };
  // The area is 100 high, so content of 300 allows offsets from 0 to 200, and content of 80 allows
  // only 0. One wheel unit moves 42, and a positive one moves back: 100 becomes 58. In the last
  // case the wheel beats following the end: 200 becomes 158, not 200 again.
  static const scroll_case CASES[] = {
      {"past the end", 500, 0, 300, 0, 0, 50, 0, 200},
      {"before the start", -20, 0, 300, 0, 0, 50, 0, 0},
      {"content shorter than the area", 50, 0, 80, 0, 0, 50, 0, 0},
      {"pinned follows the end", 0, 1, 300, 1, 0, 50, 0, 200},
      {"unpinned stays", 10, 0, 300, 1, 0, 50, 0, 10},
      {"wheel away", 100, 0, 300, 0, 1, 50, 0, 58},
      {"wheel toward", 100, 0, 300, 0, -1, 50, 0, 142},
      {"wheel outside the area", 100, 0, 300, 0, 1, 150, 0, 100},
      {"wheel while locked", 100, 0, 300, 0, 1, 50, 1, 100},
      {"wheel unpins", 200, 1, 300, 1, 1, 50, 0, 158},
  };
  const dk_rect area = {0, 0, 100, 100};
  for (const scroll_case &c : CASES) {
    dk_input in = mouse_at(c.mx, 50, 0, 0, 0);
    in.wheel = c.wheel;
    dk_frame_begin(&in);
    // The lock is not undone here; the next dk_frame_begin ends it. The last case relies on that,
    // as it wheels straight after the locked one.
    if (c.locked) dk_lock_input(1);
    dk_scroll s = {};
    s.off = c.off, s.pinned = c.pinned;
    dk_scroll_begin(&s, area);
    // The content height is first given here, so the offset is read after this call.
    dk_scroll_end(&s, area, c.content, c.follow);
    EXPECT_FLOAT_EQ(s.off, c.want) << c.what;
  }
}

/* ---- the text field ---- */

/* One scripted frame for a field: typed text, one key, a composition. */
struct step {
  const char *text;
  // 0 means no key in this frame, just as a null text or editing means none of that.
  int32_t key;
  uint16_t mods;
  // The whole buffer after the frame, not just what the frame added.
  const char *want;
  int enter;
  const char *editing;
};

class EditField : public ::testing::Test {
 protected:
  char buf[64] = "";
  char other[64] = "";
  int len = 0, other_len = 0;
  // The limit handed to ui_edit, counting the final zero: 6 leaves room for five bytes. Tests
  // lower it while buf stays at 64, so a field that overran the limit would be caught by run()
  // without leaving the array.
  int cap = 64;
  const dk_rect r = {20, 20, 200, 31}, r_other = {20, 80, 200, 31};
  int draw_other = 1;

  // The focus outlives a test and is tied to a buffer's address. Clearing it on both sides keeps a
  // field of one fixture from being taken for a field of the next.
  void SetUp() override { ui_edit_focus(nullptr); }
  void TearDown() override { ui_edit_focus(nullptr); }

  /* One frame of both fields; Enter's answer from the first. */
  int frame(dk_input in, int locked = 0) {
    // The order matters: begin takes the input, the lock applies to fields drawn after it, and
    // ui_edit_frame_end takes the keyboard from a focused field that was not drawn.
    dk_frame_begin(&in);
    if (locked) dk_lock_input(1);
    int enter = ui_edit(r, buf, &len, cap, "Name", MONO, 0);
    if (draw_other) ui_edit(r_other, other, &other_len, sizeof other, "Other", MONO, 1);
    ui_edit_frame_end();
    return enter;
  }
  /* A click at x (units from the text's left edge) in a field, released
  ** the frame after. */
  void click(dk_rect f, float x, int clicks = 1) {
    // Text starts 12 units inside the first field and 4 inside the second; y tells the two apart.
    float left = f.x + (f.y == r.y ? 12 : 4);
    frame(mouse_at(left + x, f.y + f.h / 2, 1, 1, clicks));
    frame(mouse_at(left + x, f.y + f.h / 2, 0, 0, clicks));
  }
  int type(const char *text, int locked = 0) {
    dk_input in = {};
    snprintf(in.text, sizeof in.text, "%s", text);
    return frame(in, locked);
  }
  int key(int32_t code, uint16_t mods = 0, int locked = 0) {
    dk_input in = {};
    in.keys[0] = dk_key{code, mods};
    in.nkeys = 1;
    return frame(in, locked);
  }
  void run(const step *steps, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const step &s = steps[i];
      dk_input in = {};
      if (s.text) snprintf(in.text, sizeof in.text, "%s", s.text);
      if (s.editing) snprintf(in.editing, sizeof in.editing, "%s", s.editing);
      if (s.key) in.keys[0] = dk_key{s.key, s.mods}, in.nkeys = 1;
      EXPECT_EQ(frame(in), s.enter) << "step " << i;
      EXPECT_STREQ(buf, s.want) << "step " << i;
      // The field writes the length back through a pointer, so it can drift from the text; both
      // are compared after every step.
      EXPECT_EQ(len, (int)strlen(buf)) << "step " << i;
      // Stops the script, since steps after an overrun would say nothing useful. It returns from
      // run() only, so the calling test goes on.
      ASSERT_LE((int)strlen(buf), cap - 1) << "step " << i;
    }
  }
  float cw(void) { return dk_w(MONO, "a"); }
};

TEST_F(EditField, TypingAndKeys) {
  // Cursor moves and deletions work on characters, not bytes. After two lefts in "héllo" the
  // cursor is between the two l's; backspace takes the first and "L" lands in its place. Later,
  // Shift+Left selects "B", Delete removes it, Ctrl+Z brings it back and Ctrl+Shift+Z removes it
  // again. Typed text drops control characters and ends at a newline.
  static const step STEPS[] = {
      {"h\xc3\xa9llo", 0, 0, "h\xc3\xa9llo", 0, nullptr},
      {nullptr, SDLK_LEFT, 0, "h\xc3\xa9llo", 0, nullptr},
      {nullptr, SDLK_LEFT, 0, "h\xc3\xa9llo", 0, nullptr},
      {nullptr, SDLK_BACKSPACE, 0, "h\xc3\xa9lo", 0, nullptr},
      {"L", 0, 0, "h\xc3\xa9Llo", 0, nullptr},
      {nullptr, SDLK_a, KMOD_LCTRL, "h\xc3\xa9Llo", 0, nullptr},
      {"x", 0, 0, "x", 0, nullptr},
      {nullptr, SDLK_RETURN, 0, "x", 1, nullptr},
      {nullptr, SDLK_KP_ENTER, 0, "x", 1, nullptr},
      {nullptr, SDLK_HOME, 0, "x", 0, nullptr},
      {"A", 0, 0, "Ax", 0, nullptr},
      {nullptr, SDLK_END, 0, "Ax", 0, nullptr},
      {"B", 0, 0, "AxB", 0, nullptr},
      {nullptr, SDLK_LEFT, KMOD_LSHIFT, "AxB", 0, nullptr},
      {nullptr, SDLK_DELETE, 0, "Ax", 0, nullptr},
      {nullptr, SDLK_z, KMOD_LCTRL, "AxB", 0, nullptr},
      {nullptr, SDLK_z, KMOD_LCTRL | KMOD_LSHIFT, "Ax", 0, nullptr},
      {nullptr, 0, 0, "Ax", 0, "\xe3\x81\x8b"}, /* composing: not in the text yet */
      {"\xe3\x81\x8b", 0, 0, "Ax\xe3\x81\x8b", 0, nullptr},
      {"a\x01" "b\nc", 0, 0, "Ax\xe3\x81\x8b" "ab", 0, nullptr},
      {"\x7f\t", 0, 0, "Ax\xe3\x81\x8b" "ab", 0, nullptr},
  };
  click(r, 5);
  ASSERT_TRUE(ui_edit_focused(buf));
  run(STEPS, std::size(STEPS));
  EXPECT_TRUE(ui_edit_focused(buf)) << "Enter keeps the keyboard";
}

TEST_F(EditField, ByteLimitTakesWholeCharactersThatFit) {
  cap = 6;
  // Five bytes fit. "héllo" is six, so the "o" is left out. With "a" selected, a three-byte
  // character would make 5 - 1 + 3 = 7 and is refused; "b" then replaces the "a" still selected.
  // Two three-byte characters over a full selection need six, so one goes in.
  static const step STEPS[] = {
      {"h\xc3\xa9llo", 0, 0, "h\xc3\xa9ll", 0, nullptr},
      {nullptr, SDLK_BACKSPACE, 0, "h\xc3\xa9l", 0, nullptr},
      {"\xc3\xa9", 0, 0, "h\xc3\xa9l", 0, nullptr}, /* one byte left: no half character */
      {"a", 0, 0, "h\xc3\xa9la", 0, nullptr},
      {nullptr, SDLK_LEFT, KMOD_LSHIFT, "h\xc3\xa9la", 0, nullptr},
      {"\xe2\x82\xac", 0, 0, "h\xc3\xa9la", 0, nullptr}, /* refused: the selection stays */
      {"b", 0, 0, "h\xc3\xa9lb", 0, nullptr},
      {nullptr, SDLK_a, KMOD_LCTRL, "h\xc3\xa9lb", 0, nullptr},
      {"\xe2\x82\xac\xe2\x82\xac", 0, 0, "\xe2\x82\xac", 0, nullptr},
      {nullptr, SDLK_a, KMOD_LCTRL, "\xe2\x82\xac", 0, nullptr},
      {"abcdefg", 0, 0, "abcde", 0, nullptr},
  };
  click(r, 5);
  run(STEPS, std::size(STEPS));
}

TEST_F(EditField, ClipboardCopyCutAndCleanPaste) {
  NEED_REAL_PART(SDL_SetClipboardText("probe") == 0, "no clipboard: " << SDL_GetError());
  char *probe = SDL_GetClipboardText();
  std::string got = probe ? probe : "";
  SDL_free(probe);
  // A successful set does not prove that the text is kept, so it is read back before anything
  // depends on it.
  NEED_REAL_PART(got == "probe", "the video driver keeps no clipboard");
  // SDL hands out an allocated string; it is copied before being freed, and null reads as empty.
  auto clipboard = [] {
    char *c = SDL_GetClipboardText();
    std::string s = c ? c : "";
    SDL_free(c);
    return s;
  };
  click(r, 5);
  // The paste should become "abcd": the tab and the control character are dropped, and the line
  // break ends it. The literal is split because "d" is a hex digit and would otherwise join the
  // \x01 escape.
  ASSERT_EQ(SDL_SetClipboardText("ab\tc\x01" "d\r\nsecond line"), 0);
  static const step PASTE[] = {
      {nullptr, SDLK_v, KMOD_LCTRL, "abcd", 0, nullptr},
      {nullptr, SDLK_a, KMOD_LCTRL, "abcd", 0, nullptr},
      {nullptr, SDLK_c, KMOD_LCTRL, "abcd", 0, nullptr},
  };
  run(PASTE, std::size(PASTE));
  EXPECT_EQ(clipboard(), "abcd");
  key(SDLK_LEFT, KMOD_LSHIFT); /* the selection shrinks to "abc" */
  key(SDLK_x, KMOD_LCTRL);
  EXPECT_STREQ(buf, "d");
  EXPECT_EQ(clipboard(), "abc");
  // The cut left the cursor before "d", so both pastes go in front of it.
  key(SDLK_v, KMOD_LCTRL);
  key(SDLK_v, KMOD_LCTRL);
  EXPECT_STREQ(buf, "abcabcd");
  /* A paste takes what fits, whole characters only. */
  cap = 6;
  // Only the text is cleared, not len; the field has to notice that the buffer changed. Of the six
  // bytes pasted next, four go in, as the fifth byte cannot hold half a character.
  buf[0] = 0;
  ASSERT_EQ(SDL_SetClipboardText("\xc3\xa9\xc3\xa9\xc3\xa9"), 0);
  key(SDLK_v, KMOD_LCTRL);
  EXPECT_STREQ(buf, "\xc3\xa9\xc3\xa9");
}

TEST_F(EditField, InputLockStopsTypingAndClicks) {
  click(r, 5);
  type("ok");
  EXPECT_EQ(type("x", 1), 0);
  EXPECT_EQ(key(SDLK_RETURN, 0, 1), 0);
  key(SDLK_BACKSPACE, 0, 1);
  EXPECT_STREQ(buf, "ok");
  EXPECT_TRUE(ui_edit_focused(buf)) << "a locked frame without a press keeps the keyboard";
  type("!");
  EXPECT_STREQ(buf, "ok!");
  /* A press under a lock belongs to what is on top. */
  frame(mouse_at(r.x + 20, r.y + 10, 1, 1, 1), 1);
  EXPECT_FALSE(ui_edit_focused(buf));
  // The press above took the keyboard away; this one starts with no field focused and must not
  // give it back.
  frame(mouse_at(r.x + 20, r.y + 10, 1, 1, 1), 1);
  EXPECT_FALSE(ui_edit_focused(buf));
}

TEST_F(EditField, OneFieldHasTheKeyboard) {
  click(r, 5);
  EXPECT_TRUE(ui_edit_focused(buf));
  EXPECT_TRUE(SDL_IsTextInputActive());
  type("a");
  click(r_other, 5);
  EXPECT_TRUE(ui_edit_focused(other));
  EXPECT_FALSE(ui_edit_focused(buf));
  type("b");
  EXPECT_STREQ(buf, "a");
  EXPECT_STREQ(other, "b");
  EXPECT_EQ(other_len, 1);
  /* A click on neither field: nobody types, the input method stops. */
  frame(mouse_at(300, 200, 1, 1, 1));
  EXPECT_FALSE(ui_edit_focused(buf) || ui_edit_focused(other));
  EXPECT_FALSE(SDL_IsTextInputActive());
  // With no field focused, typed text must be lost and not go to the last one used.
  type("z");
  EXPECT_STREQ(buf, "a");
  EXPECT_STREQ(other, "b");
  /* Focus by call puts the cursor at the end; a field not drawn loses it. */
  ui_edit_focus(buf);
  type("c");
  EXPECT_STREQ(buf, "ac");
  EXPECT_TRUE(SDL_IsTextInputActive());
  dk_input none = {};
  // Done by hand because frame() draws the first field every time, and this needs a frame that
  // draws neither.
  dk_frame_begin(&none);
  ui_edit_frame_end();
  EXPECT_FALSE(ui_edit_focused(buf));
  EXPECT_FALSE(SDL_IsTextInputActive());
}

TEST_F(EditField, CallerChangesAreReadAgain) {
  click(r, 5);
  type("abc");
  // len still says 3 while the text is now two bytes, so the field must measure the buffer again
  // before adding the "!".
  snprintf(buf, sizeof buf, "zz");
  type("!");
  EXPECT_STREQ(buf, "zz!");
  key(SDLK_z, KMOD_LCTRL);
  EXPECT_STREQ(buf, "zz");
  // The first undo removed the "!". Reaching further back would bring "abc" into a text that never
  // came from it.
  key(SDLK_z, KMOD_LCTRL);
  EXPECT_STREQ(buf, "zz") << "no undo into a text the caller replaced";
}

TEST_F(EditField, MousePlacesSelectsAndScrolls) {
  float w = cw();
  click(r, 5);
  type("abcdef");
  // 2.2 characters in is nearest to the boundary after the second, so the "X" goes between "b" and
  // "c".
  click(r, 2.2f * w);
  type("X");
  EXPECT_STREQ(buf, "abXcdef");
  /* Drag from the start to after the third character. */
  frame(mouse_at(r.x + 12 + 0.1f * w, r.y + 10, 1, 1, 1));
  // Held but not newly pressed: this is the drag. It stretches the selection over "abX", which "Z"
  // then replaces.
  frame(mouse_at(r.x + 12 + 3.1f * w, r.y + 10, 0, 1, 1));
  frame(mouse_at(r.x + 12 + 3.1f * w, r.y + 10, 0, 0, 1));
  type("Z");
  EXPECT_STREQ(buf, "Zcdef");
  snprintf(buf, sizeof buf, "foo bar baz");
  // 5.5 characters in falls inside "bar", which covers 4 to 7. The double click selects the word
  // without its spaces; the triple click further down selects the whole text.
  click(r, 5.5f * w, 2);
  type("Q");
  EXPECT_STREQ(buf, "foo Q baz");
  click(r, 1.5f * w, 3);
  type("R");
  EXPECT_STREQ(buf, "R");
  /* A long text scrolls to keep the cursor in view at the right edge: a
  ** click at the left edge lands on the first character still visible. */
  buf[0] = 0;
  std::string digits;
  for (int i = 0; i < 60; i++) digits += (char)('0' + i % 10);
  type(digits.c_str());
  click(r, 0.1f * w);
  type("X");
  const char *x = strchr(buf, 'X');
  ASSERT_NE(x, nullptr);
  // The field's width less 12 units of padding on both sides: 200 - 24 = 176.
  float visible = r.w - 24;
  // The text is scrolled by its own width less the visible part, plus one unit for the cursor. If
  // a character were 7 wide, that would be 420 - 176 + 1 = 245, or 35 characters, so "X" would
  // land near index 35. One character of slack covers the click's rounding to a boundary.
  EXPECT_NEAR((float)(x - buf), (60 * w - visible + 1) / w, 1.0f) << buf;
}

}  // namespace
