#include "platform/dialog_state.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace sondar::platform {
namespace {

// Members in the order a person reading the file expects them.
using Json = nlohmann::ordered_json;

std::string Color(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(rgb & 0xFFFFFFu));
  return text;
}

// An optional member is left out when the control has no such thing.
template <typename T>
void Maybe(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

Json ControlJson(const ControlState& c) {
  Json o = {{"name", c.name}, {"kind", c.kind}, {"visible", c.visible}, {"rect", c.rect}};
  Maybe(o, "text", c.text);
  if (c.color) o["color"] = Color(*c.color);
  Maybe(o, "hand_cursor", c.hand_cursor);
  Maybe(o, "enabled", c.enabled);
  Maybe(o, "animate", c.animate);
  Maybe(o, "picture", c.picture);
  Maybe(o, "frames", c.frames);
  Maybe(o, "frame", c.frame);
  Maybe(o, "max", c.max);
  Maybe(o, "position", c.position);
  return o;
}

}  // namespace

std::string StateJson(const DialogState& state) {
  const WindowState& w = state.window;
  Json window = {{"caption", w.caption}, {"client", w.client}};
  Maybe(window, "client_origin", w.client_origin);
  Maybe(window, "client_offset", w.client_offset);
  Maybe(window, "window_rect", w.window_rect);
  Maybe(window, "style", w.style);
  Maybe(window, "ex_style", w.ex_style);
  Maybe(window, "resizable", w.resizable);
  window["visible"] = w.visible;
  window["themed"] = w.themed;
  window["font"] = w.font;
  window["font_height"] = w.font_height;
  window["background"] = Color(w.background);
  Maybe(window, "icon", w.icon);

  Json controls = Json::array();
  for (const ControlState& c : state.controls) controls.push_back(ControlJson(c));
  const Json top = {{"title", state.title}, {"terminated", state.terminated}, {"boxes", state.boxes},
                    {"window", window},     {"tab_order", state.tab_order},   {"controls", controls}};
  // A text that is no valid UTF-8 is shown with replacement characters
  // rather than lost with the whole file.
  return top.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void StateFile::Update(const DialogState& state) {
  std::string json = StateJson(state);
  if (json == last_) return;
  if (write_(json)) last_ = std::move(json);
}

}  // namespace sondar::platform
