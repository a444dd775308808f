#include "platform/error_box.h"

namespace sondar::platform {
namespace {

// As the Windows class library shows a failure.
std::string WithFullStop(std::string text) {
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

}  // namespace

std::string ErrorBoxText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return WithFullStop(e.what());
  } catch (...) {
    return WithFullStop("Unknown failure");
  }
}

void RunHandler(Application& app, const Handler& handler) {
  std::exception_ptr failure;
  try {
    if (handler) handler();
    return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Shown outside the catch: the box runs a loop of its own, whose handlers
  // may throw again.
  app.ShowException(ErrorBoxText(failure));
}

void ShownBoxes::Note(const char* kind, const std::string& text) {
  if (!text_.empty()) text_ += '\n';
  text_ += kind;
  text_ += ": ";
  text_ += text;
}

}  // namespace sondar::platform
