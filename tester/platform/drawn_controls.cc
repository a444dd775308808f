/*
 * Implements the labels and pictures that the dialog paints itself, and the layer that owns them.
 * A setter stores the new state and asks the host to repaint the control's bounds; the drawing is
 * done when the layer passes overlapping controls to a painter. Creation order ties the parts
 * together: painting follows it, the search under the mouse runs against it, and frame timers name
 * a picture by its index in it. Controls keep references to the host and their layout, so both
 * must outlive them.
 */
#include "platform/drawn_controls.h"

#include <algorithm>
#include <utility>

namespace sondar::platform {

// On both axes the later start must lie before the earlier end. Boxes that only touch do not
// overlap: 0 to 10 and 10 to 20 give 10 < 10. An empty box overlaps nothing.
bool Box::Overlaps(const Box& other) const {
  return std::max(left, other.left) < std::min(left + width, other.left + other.width) &&
         std::max(top, other.top) < std::min(top + height, other.top + other.height);
}

DrawnControl::DrawnControl(DrawnHost& host, const ControlSpec& layout, std::size_t index)
    : host_(host), spec_(layout), index_(index), visible_(layout.visible) {
  bounds_ = {layout.left, layout.top, layout.width, layout.height};
  if (layout.fill_parent) {
    // The size is asked for once, here, so the host must know it before the control is added.
    const std::array<int, 2> client = host.ClientSize();
    bounds_ = {0, 0, client[0], client[1]};
  }
}

void DrawnControl::ChangeVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  // Hiding needs the repaint as much as showing does, so that what lies behind appears again.
  host_.Invalidate(bounds_);
}

ControlState DrawnControl::CommonState(const char* kind) const {
  ControlState state;
  state.name = spec_.name;
  state.kind = kind;
  state.visible = visible_;
  state.rect = {bounds_.left, bounds_.top, bounds_.width, bounds_.height};
  return state;
}

DrawnLabel::DrawnLabel(DrawnHost& host, const ControlSpec& layout, std::size_t index)
    : DrawnControl(host, layout, index), text_(layout.text), color_(layout.font_color) {
  AutoSize();
}

void DrawnLabel::SetText(const std::string& text) {
  if (text == text_) return;  // an unchanged text is not repainted
  // The old bounds are repainted before they change; otherwise the end of a longer text would stay
  // on the screen.
  host_.Invalidate(bounds_);
  text_ = text;
  AutoSize();
  host_.Invalidate(bounds_);
}

void DrawnLabel::SetFontColor(Color color) {
  if (color == color_) return;
  color_ = color;
  host_.Invalidate(bounds_);
}

// A label is as large as its text; an empty one keeps the height of a line.
void DrawnLabel::AutoSize() {
  const std::array<int, 2> size = host_.MeasureText(text_.empty() ? " " : text_);
  bounds_.width = size[0];
  bounds_.height = size[1];
}

ControlState DrawnLabel::State() const {
  ControlState state = CommonState("label");
  state.text = text_;
  state.color = host_.Rgb(color_);
  state.hand_cursor = hand_cursor();
  return state;
}

DrawnPicture::DrawnPicture(DrawnHost& host, const ControlSpec& layout, std::size_t index,
                           std::unique_ptr<Frames> frames)
    : DrawnControl(host, layout, index), frames_(std::move(frames)) {}

void DrawnPicture::SetAnimate(bool animate) {
  // A missing picture or a single frame never gets a timer, and a repeated call does not start or
  // stop one twice.
  if (!frames_ || frames_->frame_count() < 2 || animate == animate_) return;
  animate_ = animate;
  host_.SetFrameTimer(index_, animate);
}

void DrawnPicture::Tick() {
  if (!animate_ || !frames_) return;
  frames_->NextFrame();
  // A hidden picture still steps through its frames, but without a repaint.
  if (visible_) host_.Invalidate(bounds_);
}

Box DrawnPicture::Destination() const {
  if (spec_.stretch || !frames_) return bounds_;
  return {bounds_.left, bounds_.top, frames_->width(), frames_->height()};
}

ControlState DrawnPicture::State() const {
  ControlState state = CommonState("picture");
  state.animate = animate_;
  if (frames_) {
    state.picture = std::array<int, 2>{frames_->width(), frames_->height()};
    state.frames = frames_->frame_count();
    state.frame = frames_->frame();
  }
  return state;
}

Label* DrawnLayer::AddLabel(const ControlSpec& layout) {
  // The list's size before the insertion is the new control's index, the one Tick later receives.
  auto label = std::make_unique<DrawnLabel>(host_, layout, controls_.size());
  Label* raw = label.get();
  controls_.push_back(std::move(label));
  return raw;
}

Picture* DrawnLayer::AddPicture(const ControlSpec& layout, std::unique_ptr<Frames> frames) {
  auto picture = std::make_unique<DrawnPicture>(host_, layout, controls_.size(), std::move(frames));
  // Taken before the move empties the pointer. The layer stays the owner, so the caller's pointer
  // is good until Clear or the layer's end.
  Picture* raw = picture.get();
  controls_.push_back(std::move(picture));
  return raw;
}

void DrawnLayer::Paint(DrawnPainter& painter, const Box& area) const {
  for (const auto& control : controls_)
    if (control->visible() && control->bounds().Overlaps(area)) control->PaintWith(painter);
}

DrawnControl* DrawnLayer::ControlAt(double x, double y) const {
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it)
    if ((*it)->visible() && (*it)->bounds().Contains(x, y)) return it->get();
  return nullptr;
}

bool DrawnLayer::HandCursorAt(double x, double y) const {
  const DrawnControl* control = ControlAt(x, y);
  return control && control->hand_cursor();
}

bool DrawnLayer::Press(double x, double y) {
  pressed_ = ControlAt(x, y);
  return pressed_ != nullptr;
}

Handler DrawnLayer::Release(double x, double y) {
  // A click is a press and a release on the same control.
  DrawnControl* pressed = std::exchange(pressed_, nullptr);
  // Searching again also rejects a control hidden since the press. The handler is returned as a
  // copy, so it can still run if the layer is cleared meanwhile.
  if (pressed && ControlAt(x, y) == pressed) return pressed->on_click();
  return {};
}

void DrawnLayer::Tick(std::size_t index) {
  // The check drops a tick that arrives after Clear has emptied the list.
  if (index < controls_.size()) controls_[index]->Tick();
}

void DrawnLayer::AppendStates(std::vector<ControlState>* states) const {
  for (const auto& control : controls_) states->push_back(control->State());
}

void DrawnLayer::Clear() {
  // Points into the list, so it must not outlast the controls.
  pressed_ = nullptr;
  controls_.clear();
}

}  // namespace sondar::platform
