/*
 * Runs handlers through RunHandler, directly and from the headless application's queue, and reads
 * back the boxes the application recorded, so no real window is needed. The table pairs each
 * handler with the exact text its box must carry; the second test checks that a failure does not
 * keep the next queued handler from running.
 */
#include "platform/error_box.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/headless/headless.h"

namespace sondar::platform {
namespace {

TEST(ErrorBox, AnEscapedFailureShowsItsTextWithAFullStop) {
  struct Case {
    const char* name;
    Handler handler;
    std::string shown;  // "" when no box
  };
  // A stop is added only after a last byte above '.' (46): "denied" gets one, while '!' is 33, so
  // "Error!" stays as it is.
  const Case cases[] = {
      {"returns", [] {}, ""},
      {"runtime_error", [] { throw std::runtime_error("Cannot create file \"/x\". Permission denied"); },
       "Cannot create file \"/x\". Permission denied."},
      {"already ends with a stop", [] { throw std::runtime_error("Out of memory."); }, "Out of memory."},
      {"ends with a mark below the stop", [] { throw std::runtime_error("Error!"); }, "Error!"},
      {"no std::exception", [] { throw 42; }, "Unknown failure."},
  };
  for (const Case& c : cases) {
    headless::HeadlessApplication app;
    app.SetTitle("Brenvik Sondar");
    RunHandler(app, c.handler);
    if (c.shown.empty()) {
      EXPECT_TRUE(app.boxes.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(app.boxes.size(), 1u) << c.name;
    EXPECT_EQ(app.boxes[0].text, c.shown) << c.name;
    EXPECT_EQ(app.boxes[0].caption, "Brenvik Sondar") << c.name;
    EXPECT_TRUE(app.boxes[0].error_icon) << c.name;
  }
}

TEST(ErrorBox, TheHeadlessLoopGoesOnAfterAFailure) {
  headless::HeadlessApplication app;
  bool second_ran = false;
  app.Queue([] { throw 1; });
  app.Queue([&] { second_ran = true; });
  app.ProcessMessages();
  EXPECT_TRUE(second_ran);
  ASSERT_EQ(app.boxes.size(), 1u);
  EXPECT_EQ(app.boxes[0].text, "Unknown failure.");
}

}  // namespace
}  // namespace sondar::platform
