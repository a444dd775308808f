#include "platform/dialog_state.h"

#include <cstdio>
#include <string_view>

namespace sondar::platform {
namespace {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonColor(std::uint32_t rgb) {
  char text[16];
  std::snprintf(text, sizeof text, "\"#%06x\"", static_cast<unsigned>(rgb & 0xFFFFFFu));
  return text;
}

template <std::size_t N>
std::string JsonInts(const std::array<int, N>& values) {
  std::string out = "[";
  for (int value : values) {
    if (out.size() > 1) out += ',';
    out += std::to_string(value);
  }
  return out + "]";
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// Members of one JSON object, written in order.
class Object {
 public:
  Object& Raw(const char* key, const std::string& json) {
    out_ += out_.empty() ? "{" : ",";
    out_ += JsonString(key) + ":" + json;
    return *this;
  }
  Object& Str(const char* key, const std::string& v) { return Raw(key, JsonString(v)); }
  Object& Flag(const char* key, bool v) { return Raw(key, Bool(v)); }
  Object& Int(const char* key, long long v) { return Raw(key, std::to_string(v)); }
  template <typename T, typename F>
  Object& Maybe(const char* key, const std::optional<T>& v, F json) {
    return v ? Raw(key, json(*v)) : *this;
  }
  std::string Close() const { return out_.empty() ? "{}" : out_ + "}"; }

 private:
  std::string out_;
};

std::string ControlJson(const ControlState& c) {
  auto num = [](auto v) { return std::to_string(v); };
  Object o;
  o.Str("name", c.name).Str("kind", c.kind).Flag("visible", c.visible).Raw("rect", JsonInts(c.rect));
  o.Maybe("text", c.text, JsonString)
      .Maybe("color", c.color, JsonColor)
      .Maybe("hand_cursor", c.hand_cursor, Bool)
      .Maybe("enabled", c.enabled, Bool)
      .Maybe("animate", c.animate, Bool)
      .Maybe("picture", c.picture, JsonInts<2>)
      .Maybe("frames", c.frames, num)
      .Maybe("frame", c.frame, num)
      .Maybe("max", c.max, num)
      .Maybe("position", c.position, num);
  return o.Close();
}

}  // namespace

std::string StateJson(const DialogState& state) {
  const WindowState& w = state.window;
  auto num = [](auto v) { return std::to_string(v); };
  Object window;
  window.Str("caption", w.caption)
      .Raw("client", JsonInts(w.client))
      .Maybe("client_origin", w.client_origin, JsonInts<2>)
      .Maybe("client_offset", w.client_offset, JsonInts<2>)
      .Maybe("window_rect", w.window_rect, JsonInts<4>)
      .Maybe("style", w.style, num)
      .Maybe("ex_style", w.ex_style, num)
      .Maybe("resizable", w.resizable, Bool)
      .Flag("visible", w.visible)
      .Flag("themed", w.themed)
      .Str("font", w.font)
      .Int("font_height", w.font_height)
      .Raw("background", JsonColor(w.background))
      .Maybe("icon", w.icon, JsonString);
  std::string tabs = "[";
  for (const std::string& name : state.tab_order) tabs += (tabs.size() > 1 ? "," : "") + JsonString(name);
  tabs += "]";
  std::string controls = "[";
  for (const ControlState& c : state.controls) controls += (controls.size() > 1 ? ",\n" : "\n") + ControlJson(c);
  controls += "]";
  Object top;
  top.Str("title", state.title)
      .Flag("terminated", state.terminated)
      .Str("boxes", state.boxes)
      .Raw("window", window.Close())
      .Raw("tab_order", tabs)
      .Raw("controls", controls);
  return top.Close() + "\n";
}

void StateFile::Update(const DialogState& state) {
  std::string json = StateJson(state);
  if (json == last_) return;
  if (write_(json)) last_ = std::move(json);
}

}  // namespace sondar::platform
