// Judges a million random requests of each kind and prints how many got a
// wrong verdict: others' requests must all be unmarked, sealed ones
// unchanged, sealed ones with one random byte changed outside the mark's
// tokens changed (or unmarked where the change hides the mark), never
// unchanged. Also prints the CPU time per judgement.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "sample_request.h"
#include "sip/sip.h"

using namespace sondar::selfmark;

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::mt19937_64 rng(std::random_device{}());
  long wrong_other = 0, wrong_sealed = 0, wrong_changed = 0, hidden = 0;
  std::clock_t start = std::clock();
  for (long i = 0; i < n; ++i) {
    std::string text = sample(rng);
    if (judge(text) != Verdict::Unmarked) ++wrong_other;
    seal(text);
    if (judge(text) != Verdict::Unchanged) ++wrong_sealed;
    auto t = *locate(text);
    size_t at;
    do at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
    while ((at >= t.tag && at < t.tag + TAG_SIZE) || (at >= t.call_id && at < t.call_id + CALL_ID_SIZE));
    char c;
    do c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng));
    while (c == text[at]);
    text[at] = c;
    Verdict v = judge(text);
    if (v == Verdict::Unchanged) ++wrong_changed;
    if (v == Verdict::Unmarked) ++hidden;
  }
  double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  // The judgement alone, as the daemon makes it once per request served.
  const std::string sealed = sealed_sample(rng);
  long unchanged = 0;
  // CPU time, not wall time: the machine is shared.
  std::clock_t judged = std::clock();
  for (long i = 0; i < n; ++i) unchanged += judge(sealed) == Verdict::Unchanged;
  double judge_seconds = static_cast<double>(std::clock() - judged) / CLOCKS_PER_SEC;
  // The same from the From and Call-ID values a reader of the request
  // already found, as the daemon's framing hands them over.
  MarkedFields fields;
  sondar::sip::HeaderReader reader(sondar::sip::header_section(sealed));
  while (auto field = reader.next()) {
    if (field->canonical == "From") fields.from = field->value;
    if (field->canonical == "Call-ID") fields.call_id = field->value;
  }
  std::clock_t given = std::clock();
  for (long i = 0; i < n; ++i) unchanged += judge(sealed, fields) == Verdict::Unchanged;
  double given_seconds = static_cast<double>(std::clock() - given) / CLOCKS_PER_SEC;
  std::printf("requests per kind            %ld\n", n);
  std::printf("others' not unmarked         %ld\n", wrong_other);
  std::printf("sealed not unchanged         %ld\n", wrong_sealed);
  std::printf("one byte changed, unchanged  %ld\n", wrong_changed);
  std::printf("one byte changed, unmarked   %ld (the change hid the mark)\n", hidden);
  std::printf("time per request, all kinds  %.2f us (building, sealing, changing, judging)\n", seconds * 1e6 / n);
  std::printf("time per judgement alone     %.2f us (%zu-byte request)\n", judge_seconds * 1e6 / n, sealed.size());
  std::printf("time per judgement, fields   %.2f us (From and Call-ID values given)\n", given_seconds * 1e6 / n);
  if (unchanged != 2 * n) return 1;
  return wrong_other + wrong_sealed + wrong_changed == 0 ? 0 : 1;
}
