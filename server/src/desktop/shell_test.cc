/*
 * Pins down three parts of the desktop shell through literal inputs and expected results: how a
 * window is shrunk to the work area, how shortcut texts become GDK keys, and which page commands
 * the configuration lets through. The tests share no state and can run in any order. The last two
 * walk a table of cases, so a new rule is covered by adding a row.
 */
#include "desktop/shell.h"

#include <gtest/gtest.h>

#include "desktop/app_config.h"
#include "desktop/menu.h"

namespace quor {
namespace {

TEST(WindowFit, NinetyFivePercentOfTheWorkArea) {
  const WindowSize created{1280, 820};
  EXPECT_EQ(fit_window({1440, 875}, created, created), std::nullopt);  // limits 1368 x 831
  // 95% of 1280 x 775 is 1216 x 736.25, and the fraction is dropped.
  EXPECT_EQ(fit_window({1280, 775}, created, created), (WindowSize{1216, 736}));
  // Each side is limited on its own: the width limit of 1900 leaves 1280 alone, while the height
  // drops to 665.
  EXPECT_EQ(fit_window({2000, 700}, created, created), (WindowSize{1280, 665}));
  // Scale 2: both sides in pixels.
  EXPECT_EQ(fit_window({2880, 1750}, {2560, 1640}, {2560, 1640}), std::nullopt);
  EXPECT_EQ(fit_window({2560, 1550}, {2560, 1640}, {2560, 1640}), (WindowSize{2432, 1472}));
  // A frame is taken off the limit; a tiny screen gives nothing negative.
  EXPECT_EQ(fit_window({1280, 775}, {1290, 850}, {1280, 820}), (WindowSize{1206, 706}));
  // 95% of 10 is 9.5, less than the frame of 10 x 30, so both sides stop at 0.
  EXPECT_EQ(fit_window({10, 10}, {1290, 850}, {1280, 820}), (WindowSize{0, 0}));
}

TEST(Accelerators, ParsedOrDropped) {
  struct Case {
    const char* text;
    guint key;  // 0: does not parse
    GdkModifierType modifiers;
  };
  // Or-ing GDK flags gives a plain integer, which C++ does not turn back into the enum without a
  // cast.
  auto mods = [](unsigned m) { return static_cast<GdkModifierType>(m); };
  // Cmd, Command and CmdOrCtrl all mean Control here, while Super stays a modifier of its own. A
  // letter is expected as its lower-case key even with Shift, and a modifier after the key, as in
  // "K+Ctrl", is refused.
  const Case cases[] = {
      {"CmdOrCtrl+S", GDK_KEY_s, GDK_CONTROL_MASK},
      {"Cmd+Shift+Z", GDK_KEY_z, mods(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
      {"Command+Option+I", GDK_KEY_i, mods(GDK_CONTROL_MASK | GDK_MOD1_MASK)},
      {"Control+Alt+Delete", GDK_KEY_Delete, mods(GDK_CONTROL_MASK | GDK_MOD1_MASK)},
      {"Super+Enter", GDK_KEY_Return, GDK_SUPER_MASK},
      {"F5", GDK_KEY_F5, mods(0)},
      {"ctrl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Ctrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Ctrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
      {"Ctrl+Esc", GDK_KEY_Escape, GDK_CONTROL_MASK},
      {"", 0, mods(0)},
      {"Ctrl+", 0, mods(0)},
      {"Hyper+K", 0, mods(0)},
      {"Ctrl+NoSuchKey", 0, mods(0)},
      {"Ctrl+Shift", 0, mods(0)},
      {"K+Ctrl", 0, mods(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Accelerator> accel = parse_accelerator(c.text);
    if (c.key == 0) {
      EXPECT_FALSE(accel.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the optional; a failure here
    // ends the test and skips the remaining rows.
    ASSERT_TRUE(accel.has_value());
    EXPECT_EQ(accel->key, c.key);
    EXPECT_EQ(accel->modifiers, c.modifiers);
  }
}

TEST(AppConfig, TwoWindowCommandsForLoopbackPagesOfMain) {
  AppContext context = app_context();
  EXPECT_EQ(context.product_name, "Quor");
  EXPECT_EQ(context.version, "0.0.4");
  EXPECT_EQ(context.package.package_name, "quor-desktop");
  // 32 x 32 pixels of 4 bytes each; the alpha is byte 3 of a pixel, so the checks below read row
  // 0, column 0 and row 16, column 4.
  EXPECT_EQ(context.icon.size(), 4096u);
  EXPECT_EQ(context.icon[0 * 4 + 3], 0);                 // transparent corner
  EXPECT_EQ(context.icon[(16 * 32 + 4) * 4 + 3], 0xFF);  // opaque inside
  struct Case {
    const char* command;
    const char* window;
    const char* page;
    bool allowed;
  };
  const Case cases[] = {
      {"startDragging", "main", "http://127.0.0.1:5173/", true},
      {"toggleMaximize", "main", "http://127.0.0.1:1/deep/path?x", true},
      {"toggleMaximize", "main", "http://localhost:5173/", false},
      {"toggleMaximize", "main", "https://127.0.0.1:5173/", false},
      {"toggleMaximize", "other", "http://127.0.0.1:5173/", false},
      {"setTitle", "main", "http://127.0.0.1:5173/", false},
      {"startDragging", "main", "about:blank", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_allowed(context, c.command, c.window, c.page), c.allowed)
        << c.command << " " << c.window << " " << c.page;
  }
}

}  // namespace
}  // namespace quor
