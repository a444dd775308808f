/*
 * Checks the dialog state's JSON by parsing it back rather than comparing text, and the state
 * file's choice to write by counting what its callback accepts. One sample state with a label and
 * a picture feeds all the tests, and each works on its own copy. Members left unset in the sample
 * matter as well, since they must be absent from the JSON.
 */
#include "platform/dialog_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sondar::platform {
namespace {

DialogState Sample() {
  DialogState s;
  s.title = "Brenvik Sondar";
  // Quotes, backslashes and a line break all need escaping in JSON, so this text shows that they
  // survive the way out and back.
  s.boxes = "error: Cannot create file \"C:\\x\\kelvaro.exe\".\nmessage: Error!";
  s.window.caption = "Sondar";
  s.window.client = {403, 301};
  s.window.client_origin = std::array<int, 2>{10, 42};
  s.window.visible = true;
  s.window.font = "Tahoma";
  s.window.font_height = -11;
  s.window.background = 0xF0F0F0;
  s.tab_order = {"Button1", "Button_web"};
  ControlState label;
  label.name = "Label_udp";
  label.kind = "label";
  label.visible = true;
  label.rect = {8, 8, 76, 13};
  label.text = "UDP: ALG není aktivní, \"blahopřejeme\"\t";
  // Blue starts with zeros, which shows the padding to six digits: 0x0000FF has to become
  // "#0000ff" and not "#ff".
  label.color = 0x0000FF;
  label.hand_cursor = false;
  ControlState picture;
  picture.name = "Image1";
  picture.kind = "picture";
  picture.animate = true;
  picture.picture = std::array<int, 2>{360, 288};
  picture.frames = 12;
  picture.frame = 3;
  s.controls = {label, picture};
  return s;
}

TEST(StateJson, IsValidJsonWithOnlyTheFieldsAControlHas) {
  const auto j = nlohmann::json::parse(StateJson(Sample()));
  EXPECT_EQ(j["title"], "Brenvik Sondar");
  EXPECT_EQ(j["boxes"], "error: Cannot create file \"C:\\x\\kelvaro.exe\".\nmessage: Error!");
  EXPECT_EQ(j["window"]["client"], nlohmann::json({403, 301}));
  EXPECT_EQ(j["window"]["client_origin"], nlohmann::json({10, 42}));
  EXPECT_FALSE(j["window"].contains("client_offset"));
  EXPECT_FALSE(j["window"].contains("style"));
  EXPECT_EQ(j["window"]["background"], "#f0f0f0");
  EXPECT_EQ(j["tab_order"], nlohmann::json({"Button1", "Button_web"}));
  const auto& label = j["controls"][0];
  EXPECT_EQ(label["text"], "UDP: ALG není aktivní, \"blahopřejeme\"\t");
  EXPECT_EQ(label["color"], "#0000ff");
  EXPECT_EQ(label["rect"], nlohmann::json({8, 8, 76, 13}));
  EXPECT_FALSE(label.contains("frames"));
  const auto& picture = j["controls"][1];
  EXPECT_EQ(picture["picture"], nlohmann::json({360, 288}));
  EXPECT_EQ(picture["frame"], 3);
  EXPECT_FALSE(picture.contains("text"));
}

TEST(StateJson, ATextThatIsNoUtf8StillGivesAFile) {
  DialogState s = Sample();
  // The byte 0xff cannot occur in UTF-8. The library's default is to throw on it while dumping;
  // the replace handler puts the three bytes of U+FFFD in its place, and the controls after it are
  // still written.
  s.controls[0].text = "bad \xff byte";
  const auto j = nlohmann::json::parse(StateJson(s));
  EXPECT_EQ(j["controls"][0]["text"], "bad \xef\xbf\xbd byte");  // U+FFFD
  EXPECT_EQ(j["controls"][1]["name"], "Image1");
}

TEST(StateFile, WritesOnlyChangesAndRetriesAFailedWrite) {
  std::vector<std::string> written;
  bool fail = true;
  StateFile file([&](const std::string& json) {
    if (fail) return false;
    written.push_back(json);
    return true;
  });
  DialogState s = Sample();
  file.Update(s);  // fails: not remembered as written
  fail = false;
  file.Update(s);
  file.Update(s);
  s.terminated = true;
  file.Update(s);
  // Four updates leave two entries: the first fails, the second writes the same JSON because the
  // failure was not remembered, the third finds nothing new, and the fourth carries the changed
  // flag.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(nlohmann::json::parse(written[1])["terminated"].get<bool>());
}

}  // namespace
}  // namespace sondar::platform
