// Prints the answer contract's facts as JSON, for the test that holds the
// Python copy in tests/support/mirror_wire.py to them.
#include <iostream>

#include <nlohmann/json.hpp>

#include "mirror_wire.h"

int main() {
  using namespace sondar::mirror_wire;
  auto status = [](Status s) { return nlohmann::json::array({s.code, std::string(s.reason)}); };
  nlohmann::json facts = {
      {"SERVER_TOKEN", SERVER_TOKEN},
      {"SERVER_LINE", SERVER_LINE},
      {"SOURCE_HEADER", SOURCE_HEADER},
      {"CONTENT_TYPE_LINE", CONTENT_TYPE_LINE},
      {"TRANSPORTS", TRANSPORT_NAMES},
      {"HEAD_STATUS", status(HEAD_STATUS)},
      {"BODY_STATUS", status(BODY_STATUS)},
      // One written source value, so that the Python writer is held to the same form.
      {"SOURCE_SAMPLE",
       {{"transport", TLS},
        {"address", "2001:db8::7"},
        {"port", 5061},
        {"value", source_value({TLS, "2001:db8::7", 5061})}}},
  };
  std::cout << facts.dump(2) << "\n";
}
