/*
 * Produces log lines as JSON objects, by two routes. append_json() builds one from the facts of a
 * probe, while JsonLines sits in front of another sink and wraps plain text lines as a time and a
 * message. Lines that are already objects pass through it unchanged, so both kinds can share one
 * sink.
 */
#include "log_json.h"

#include <nlohmann/json.hpp>

namespace mirror {
namespace {

// A leading "2026-12-16T01:14:20.910Z " as append_timestamp() writes it.
bool starts_with_timestamp(std::string_view line) {
  // The length test comes first because it makes the indexing valid: 24 characters of time, a
  // space, and at least one of message.
  return line.size() > 25 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z' && line[24] == ' ';
}

nlohmann::json names(const std::array<std::string_view, Findings::MAX_NAMES>& list, size_t count) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) out.push_back(list[i]);
  return out;
}

}  // namespace

void append_json(std::string& out, const ProbeFacts& facts) {
  // The ordered type keeps the keys as inserted, so each line starts with its time.
  nlohmann::ordered_json j;
  j["time"] = timestamp();
  j["transport"] = facts.transport;
  if (!facts.address.empty()) {
    j["address"] = facts.address;
    j["port"] = facts.port;
  }
  // A checked probe gets a verdict, with findings only when it was changed; without a check the
  // reason for the refusal is written instead.
  if (facts.check) {
    j["bytes"] = facts.bytes;
    j["verdict"] = sondar::selfmark::verdict_name(facts.check->verdict);
    if (facts.check->verdict == Verdict::Changed) {
      const Findings& f = facts.check->findings;
      nlohmann::ordered_json found;
      found["source_in"] = nlohmann::json::array();
      if (f.source_in_via) found["source_in"].push_back("via");
      if (f.source_in_contact) found["source_in"].push_back("contact");
      if (f.source_in_sdp) found["source_in"].push_back("sdp");
      found["content_length"] = length_name(f.length);
      found["added"] = names(f.added, f.added_count);
      found["removed"] = names(f.removed, f.removed_count);
      found["names_respelled"] = f.names_respelled;
      j["findings"] = std::move(found);
    }
  } else {
    j["refused"] = facts.refused;
  }
  // Bytes that are not UTF-8 (a refusal may quote the request) are replaced, not thrown on.
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonLines::write(std::string_view line) {
  std::string_view priority;
  // A prefix such as "<4>" stays outside the object: "<4>text" becomes "<4>{...}" with "text" as
  // the message.
  if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>')
    priority = line.substr(0, 3);
  // This must run before the prefix is cut off, so that a finished object is passed on with its
  // priority.
  if (line.size() > priority.size() && line[priority.size()] == '{') return next_.write(line);
  line.remove_prefix(priority.size());
  nlohmann::ordered_json j;
  if (starts_with_timestamp(line)) {
    j["time"] = line.substr(0, 24);
    line.remove_prefix(25);
  } else {
    j["time"] = timestamp();
  }
  j["message"] = line;
  std::string out(priority);
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  next_.write(out);
}

}  // namespace mirror
