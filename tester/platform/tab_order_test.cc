/*
 * Checks the keyboard order through the headless backend instead of calling TabOrder directly.
 * Each case in a table builds a window with its own controls, shows it, and compares the order
 * walked and the name of the focused control with what is expected.
 */
#include "platform/tab_order.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/headless/headless.h"

namespace sondar::platform {
namespace {

using std::string;
using std::vector;

// Controls are created in the order given; the keyboard walks them by tab
// order, and the first one that can take the focus gets it.
TEST(TabOrder, WalksByTabOrderAndFocusesTheFirstThatCanTakeIt) {
  struct Control {
    const char* name;
    bool bar;
    int tab_order;
    // Defaults let a case leave these out; a fourth value of false hides the control, and a fifth
    // disables it.
    bool visible = true, enabled = true;
  };
  struct Case {
    const char* what;
    vector<Control> controls;
    vector<string> walk;
    // Empty when no control can take the focus.
    string focused;
  };
  // In the tie case B and A share order 1 and C has 0, giving C, B, A. Hidden and disabled
  // controls stay in the walk and are merely passed over for the focus, while -1 drops a control
  // from both.
  const Case cases[] = {
      {"the dialog's own",
       {{"Button1", false, 0}, {"Button_web", false, 1}, {"ProgressBar1", true, 2}},
       {"Button1", "Button_web", "ProgressBar1"},
       "Button1"},
      {"created out of order", {{"C", true, 2}, {"A", false, 0}, {"B", false, 1}}, {"A", "B", "C"}, "A"},
      {"ties keep creation order", {{"B", false, 1}, {"A", false, 1}, {"C", false, 0}}, {"C", "B", "A"}, "C"},
      {"no tab order takes no focus", {{"A", false, -1}, {"B", false, 1}}, {"B"}, "B"},
      {"hidden and disabled are passed over",
       {{"A", false, 0, false}, {"B", false, 1, true, false}, {"C", true, 2}},
       {"A", "B", "C"},
       "C"},
      {"none can take it", {{"A", false, 0, false}, {"B", false, -1}}, {"A"}, ""},
  };
  for (const Case& c : cases) {
    // A new application per case keeps focus and controls from carrying over.
    headless::HeadlessApplication app;
    const FormSpec form;
    std::unique_ptr<Window> window = app.CreateMainWindow(form);
    vector<ControlSpec> specs;
    specs.reserve(c.controls.size());  // the window keeps references to them
    for (const Control& control : c.controls) {
      specs.emplace_back();
      specs.back().name = control.name;
      specs.back().tab_order = control.tab_order;
      if (control.bar) {
        window->AddProgressBar(specs.back())->SetVisible(control.visible);
      } else {
        Button* button = window->AddButton(specs.back());
        button->SetVisible(control.visible);
        button->SetEnabled(control.enabled);
      }
    }
    window->Show();
    const auto& shown = static_cast<const headless::HeadlessWindow&>(*window);
    EXPECT_EQ(shown.TabWalk(), c.walk) << c.what;
    EXPECT_EQ(shown.focused, c.focused) << c.what;
  }
}

}  // namespace
}  // namespace sondar::platform
