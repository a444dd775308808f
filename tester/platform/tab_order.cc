/*
 * Keeps the focusable controls as a list of stops; Arrange() sorts it by tab order and applies it
 * to the host, and FocusFirst() follows the list as it stands, so Arrange() comes first.
 */
#include "platform/tab_order.h"

#include <algorithm>

namespace sondar::platform {

void TabOrder::Add(const ControlSpec& layout, const void* control) {
  if (layout.tab_order >= 0) stops_.push_back({layout.tab_order, layout.name, control});
}

void TabOrder::Arrange(TabHost& host) {
  std::stable_sort(stops_.begin(), stops_.end(),
                   [](const Stop& a, const Stop& b) { return a.tab_order < b.tab_order; });
  // Sending each in turn to the end leaves them in list order, behind any unregistered children.
  for (const Stop& stop : stops_) host.PutLast(stop.control);
}

void TabOrder::FocusFirst(TabHost& host) const {
  for (const Stop& stop : stops_)
    if (host.CanFocus(stop.control) && host.Focus(stop.control)) return;
}

std::vector<std::string> TabOrder::Names(const std::vector<const void*>& children) const {
  std::vector<std::string> names;
  for (const void* child : children)
    for (const Stop& stop : stops_)
      if (stop.control == child) names.emplace_back(stop.name);
  return names;
}

}  // namespace sondar::platform
