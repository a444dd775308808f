// The dialog's keyboard order, written once for every windowing backend:
// the controls that take focus put in their tab order, the first one that
// can take it given the focus, and the order read back for the state file.
// A backend supplies only the primitives on its own child controls.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace sondar::platform {

/// What a backend does to one of its child controls, named by the handle it
/// registered with TabOrder::Add.
class TabHost {
 public:
  virtual ~TabHost() = default;
  /// Moves the control behind every other child in the system's focus order.
  virtual void PutLast(const void* control) = 0;
  /// Whether the control can take the focus now (shown and enabled).
  virtual bool CanFocus(const void* control) const = 0;
  /// Gives it the focus; answers whether it took it.
  virtual bool Focus(const void* control) = 0;
};

class TabOrder {
 public:
  /// Registers a button or bar; one with no tab order (-1) takes no focus and
  /// is left out.
  void Add(const ControlSpec& layout, const void* control);
  /// Puts the registered controls in tab order, ties in creation order.
  void Arrange(TabHost& host);
  /// The focus goes to the first control in tab order that can take it.
  void FocusFirst(TabHost& host) const;
  /// The names of the registered controls in the order the system walks
  /// them: children lists every child control in that order.
  std::vector<std::string> Names(const std::vector<const void*>& children) const;

 private:
  struct Stop {
    int tab_order;
    const char* name;
    const void* control;
  };
  std::vector<Stop> stops_;
};

}  // namespace sondar::platform
