/*
 * Drives the drawn layer without a window: a fake host measures text by a fixed rule and records
 * the repaints and timers asked of it, and fake frames only count. The tests add controls, call
 * setters or mouse and timer entry points, then compare the host's records and the reported
 * states. Each test has its own host, declared before the layer because the layer keeps a
 * reference to it. Positions are worked out from the fixed text size, so changing that size
 * changes the expected numbers.
 */
#include "platform/drawn_controls.h"

#include <gtest/gtest.h>

namespace sondar::platform {
namespace {

// Text is 6 pixels a character and 13 high; repaints and timers are recorded.
class FakeHost : public DrawnHost {
 public:
  std::array<int, 2> ClientSize() const override { return {403, 301}; }
  std::array<int, 2> MeasureText(const std::string& text) override {
    measured.push_back(text);
    return {6 * static_cast<int>(text.size()), 13};
  }
  void Invalidate(const Box& area) override { invalidated.push_back(area); }
  // Colours with the system bit read as black and the others pass unchanged, which is how blue
  // reaches the state as 0x0000FF.
  std::uint32_t Rgb(Color color) const override { return color & kSystemColor ? 0x000000u : color; }
  void SetFrameTimer(std::size_t index, bool on) override { timers.push_back({index, on}); }

  std::vector<std::string> measured;
  std::vector<Box> invalidated;
  std::vector<std::pair<std::size_t, bool>> timers;
};

class FakeFrames : public Frames {
 public:
  explicit FakeFrames(unsigned count) : count_(count) {}
  int width() const override { return 25; }
  int height() const override { return 25; }
  unsigned frame_count() const override { return count_; }
  unsigned frame() const override { return frame_; }
  // Wraps after the last frame: with 12 frames, 11 is followed by 0. The count must not be zero
  // once this is called.
  void NextFrame() override { frame_ = (frame_ + 1) % count_; }

 private:
  unsigned count_, frame_ = 0;
};

// The layouts are constants outside the tests because each control refers to its layout instead of
// copying it. This one gives no size; fill_parent makes it take the host's 403 by 301.
const ControlSpec kBackground{.name = "Image_pozadi", .kind = ControlKind::kPicture, .fill_parent = true};
const ControlSpec kBusy{
    .name = "Image1", .kind = ControlKind::kPicture, .left = 20, .top = 6, .width = 360, .height = 288};
const ControlSpec kLink{.name = "Label3",
                        .kind = ControlKind::kLabel,
                        .left = 30,
                        .top = 100,
                        .text = "www.example.net",
                        .cursor = Cursor::kHandPoint};
const ControlSpec kEmpty{.name = "Label_ip", .kind = ControlKind::kLabel, .left = 30, .top = 200, .text = ""};

TEST(DrawnLayer, ClicksAndTheHandGoToTheTopmostVisibleControl) {
  FakeHost host;
  DrawnLayer layer(host);
  layer.AddPicture(kBackground, std::make_unique<FakeFrames>(1));
  Picture* busy = layer.AddPicture(kBusy, std::make_unique<FakeFrames>(12));
  Label* link = layer.AddLabel(kLink);
  int clicks = 0;
  link->SetOnClick([&] { ++clicks; });

  EXPECT_EQ(layer.ControlAt(0, 0)->layout().name, std::string("Image_pozadi"));  // fills the client area
  // The right and bottom edges are exclusive, so 402, 300 is the last point inside.
  EXPECT_EQ(layer.ControlAt(402, 300)->layout().name, std::string("Image_pozadi"));
  EXPECT_EQ(layer.ControlAt(31, 101)->layout().name, std::string("Label3"));  // over the busy picture
  EXPECT_TRUE(layer.HandCursorAt(31, 101));
  // The link has 15 characters and spans x from 30 up to but not including 120. At 120 the busy
  // picture is hit, which has the arrow cursor.
  EXPECT_FALSE(layer.HandCursorAt(30 + 6 * 15, 101));  // just past the text
  busy->SetVisible(false);
  EXPECT_EQ(layer.ControlAt(21, 7)->layout().name, std::string("Image_pozadi"));

  struct Case {
    double press_x, press_y, release_x, release_y;
    int clicks;
  };
  // The label covers y from 100 up to 113, so 110 is still on it and 120 is not. The busy picture
  // is hidden by now, so points off the link land on the background.
  const Case cases[] = {
      {31, 101, 100, 110, 1},  // pressed and released on the link
      {31, 101, 31, 120, 0},   // released off it
      {10, 10, 31, 101, 0},    // pressed elsewhere
  };
  for (const Case& c : cases) {
    clicks = 0;
    layer.Press(c.press_x, c.press_y);
    if (Handler h = layer.Release(c.release_x, c.release_y)) h();
    EXPECT_EQ(clicks, c.clicks) << c.press_x << "," << c.press_y << " -> " << c.release_x << "," << c.release_y;
  }
  link->SetVisible(false);
  layer.Press(31, 101);
  // With the link hidden, press and release both hit the background. That is a click on one
  // control, but no handler was set there, so an empty one comes back.
  EXPECT_FALSE(layer.Release(31, 101));
}

TEST(DrawnLayer, LabelsSizeToTheirTextAndRepaintOnlyOnChange) {
  FakeHost host;
  DrawnLayer layer(host);
  Label* ip = layer.AddLabel(kEmpty);
  EXPECT_EQ(host.measured.back(), " ");  // an empty label keeps a line's height
  std::vector<ControlState> states;
  layer.AppendStates(&states);
  EXPECT_EQ(states[0].rect, (std::array<int, 4>{30, 200, 6, 13}));

  ip->SetText("192.168.1.10");
  // The empty label was one space wide, 6 pixels; the new text has 12 characters and takes 72.
  // Both areas are repainted, the old one first.
  ASSERT_EQ(host.invalidated.size(), 2u);  // where it was and where it is
  EXPECT_EQ(host.invalidated[0].width, 6);
  EXPECT_EQ(host.invalidated[1].width, 72);
  ip->SetText("192.168.1.10");
  // The label already has the window-text colour by default, so neither this call nor the repeated
  // text asks for a repaint.
  ip->SetFontColor(kColorWindowText);
  EXPECT_EQ(host.invalidated.size(), 2u);
  ip->SetFontColor(kColorBlue);
  EXPECT_EQ(host.invalidated.size(), 3u);

  states.clear();
  layer.AppendStates(&states);
  EXPECT_EQ(states[0].text, "192.168.1.10");
  EXPECT_EQ(states[0].color, 0x0000FFu);
  EXPECT_EQ(states[0].rect, (std::array<int, 4>{30, 200, 72, 13}));
}

TEST(DrawnLayer, OnlyAnAnimatedPictureStepsItsFrames) {
  FakeHost host;
  DrawnLayer layer(host);
  Picture* still = layer.AddPicture(kBackground, std::make_unique<FakeFrames>(1));
  Picture* busy = layer.AddPicture(kBusy, std::make_unique<FakeFrames>(12));
  // Null stands for a picture that could not be loaded; the control exists and takes an index all
  // the same.
  Picture* missing = layer.AddPicture(kBusy, nullptr);
  still->SetAnimate(true);
  missing->SetAnimate(true);
  EXPECT_TRUE(host.timers.empty());
  busy->SetAnimate(true);
  busy->SetAnimate(true);
  // The second call to animate changed nothing, so there is one entry. Its index is 1 because the
  // background was added first.
  EXPECT_EQ(host.timers, (std::vector<std::pair<std::size_t, bool>>{{1, true}}));
  layer.Tick(1);
  layer.Tick(1);
  busy->SetAnimate(false);
  layer.Tick(1);  // a tick already under way when the timer stopped
  std::vector<ControlState> states;
  layer.AppendStates(&states);
  // Two ticks move from frame 0 to frame 2; the third comes after the stop and is ignored.
  EXPECT_EQ(states[1].frame, 2u);
  EXPECT_EQ(states[1].frames, 12u);
  // Without frames there is no size to report, so the member stays unset.
  EXPECT_FALSE(states[2].picture.has_value());
}

}  // namespace
}  // namespace sondar::platform
