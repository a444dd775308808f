/*
 * Reads a port's text into a number once, at construction; bad text is kept, and only the checks
 * below reveal it.
 */
#include "port.h"

#include <utility>

#include "text/text.h"

namespace kelvaro {

Port::Port(std::string text) : text_(std::move(text)) {
  if (text_.size() <= 6) value_ = sondar::parse_decimal<unsigned long>(text_);
}

// The length test turns away "000080", though its value is 80.
bool Port::in_range() const { return text_.size() <= 5 && value_ && *value_ >= 1 && *value_ <= 65535; }

std::optional<unsigned short> Port::for_socket() const {
  if (!value_ || *value_ > 65535) return std::nullopt;
  return static_cast<unsigned short>(*value_);
}

}  // namespace kelvaro
