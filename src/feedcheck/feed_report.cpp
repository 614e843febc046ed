#include "feedcheck/feed_report.h"

#include <algorithm>

namespace virelune {

std::string_view verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "OK";
    case Verdict::warn:
      return "WARN";
    case Verdict::fail:
      return "FAIL";
  }
  return "FAIL";
}

Verdict CheckedItem::verdict() const {
  Verdict heaviest = Verdict::ok;
  for (const Finding& finding : findings) heaviest = std::max(heaviest, finding.verdict);
  return heaviest;
}

Verdict ComponentCheck::verdict() const {
  Verdict found = item.verdict();
  if (pinCheck) found = std::max(found, pinCheck->verdict);
  if (indexCheck) found = std::max(found, indexCheck->verdict);
  return found;
}

Verdict FeedReport::verdict() const {
  if (interrupted) return Verdict::fail;
  Verdict heaviest = manifest.verdict();
  for (const ComponentCheck& check : components) heaviest = std::max(heaviest, check.verdict());
  for (const ComponentCheck& check : patches) heaviest = std::max(heaviest, check.verdict());
  return heaviest;
}

VerdictCounts countVerdicts(const FeedReport& report) {
  VerdictCounts counts;
  const auto count = [&](Verdict verdict) {
    switch (verdict) {
      case Verdict::fail:
        ++counts.fail;
        break;
      case Verdict::warn:
        ++counts.warn;
        break;
      case Verdict::ok:
        ++counts.ok;
        break;
    }
  };
  count(report.manifest.verdict());
  for (const ComponentCheck& check : report.components) count(check.verdict());
  for (const ComponentCheck& check : report.patches) count(check.verdict());
  return counts;
}

}  // namespace virelune
