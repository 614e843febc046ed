#include <cstdio>
#include <string>

#include "base/text.h"
#include "feedcheck/report_format.h"

namespace virelune {
namespace {

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string sizeText(std::int64_t bytes) {
  if (bytes < 0) return "-";
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string secondsText(const CheckedItem& item) {
  if (!item.checked) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", item.seconds);
  return text;
}

// Messages carry text from the feed as it came: manifest lines, entry names
// from archives, the server's own words. Escaped here like every other such
// field, so none of it can act on the publisher's terminal.
std::string findingLine(const Finding& finding) {
  const std::string_view label = finding.verdict == Verdict::ok ? "note" : verdictName(finding.verdict);
  return std::string(label) + " " + printableText(finding.message);
}

// "<name>  <verdict>  <size>  <time>" and, below it, each finding without a
// line number (those are listed with the manifest's lines).
void addRow(std::string& out, const CheckedItem& item, Verdict verdict, std::string_view extra) {
  out += "  " + padded(item.name, 9) + padded(verdictName(verdict), 6) + padded(sizeText(item.size), 11) +
         padded(secondsText(item), 9);
  out += extra;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += "\n";
  for (const Finding& finding : item.findings) {
    if (finding.line == 0) out += "    " + findingLine(finding) + "\n";
  }
}

// "1 link", "2 links".
std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// A component's or a patch's row, with what its archive holds and its pin's
// verdict under it.
void addCheckRow(std::string& out, const ComponentCheck& check, std::string_view extra) {
  addRow(out, check.item, check.verdict(), extra);
  if (check.entries) {
    out += "    entries: " + counted(check.entries->links, "link", "links") + ", " +
           counted(check.entries->programs, "program", "programs") + ", " +
           counted(check.entries->appleDouble, "AppleDouble companion", "AppleDouble companions") + "\n";
  }
  if (check.pinCheck) {
    out += "    pin " + std::string(verdictName(check.pinCheck->verdict)) + " " +
           printableText(check.pinCheck->message) + "\n";
  }
  if (check.indexCheck) {
    out += "    index " + std::string(verdictName(check.indexCheck->verdict)) + " " +
           printableText(check.indexCheck->message) + "\n";
  }
}

}  // namespace

std::string reportText(const FeedReport& report) {
  std::string out = "Manifest " + printableText(report.manifestURL);
  out += report.components.empty() ? "\n" : " as the launcher reads it:\n";
  for (const ComponentCheck& check : report.components) {
    out += "  " + padded(check.item.name, 7);
    if (check.line == 0) {
      out += "no entry\n";
      continue;
    }
    out += "line " + std::to_string(check.line) + " (" + check.entryType + "): version \"" +
           printableText(check.version) + "\", URL \"" + printableText(check.url) + "\"\n";
  }
  for (const ComponentCheck& check : report.patches) {
    out += "  " + padded(check.item.name, 7) + "line " + std::to_string(check.line) + " (game_patch): from \"" +
           printableText(check.from) + "\" to \"" + printableText(check.version) + "\", URL \"" +
           printableText(check.url) + "\"\n";
  }
  const SignatureCheck& signature = report.signature;
  if (report.manifest.size < 0) {
    // Nothing was received, so nothing was signed or checked.
  } else if (!signature.required) {
    out += "  signature: not checked, no public key built in or given (the feed is taken as unsigned)\n";
  } else if (signature.verified) {
    out += "  signature: verified, key " + signature.keyId + ", timestamp " + std::to_string(signature.timestamp) +
           ", trusted comment \"" + printableText(signature.trustedComment) + "\"\n";
  } else {
    out += "  signature: FAIL (see the manifest below)\n";
  }
  for (const Finding& finding : report.manifest.findings) {
    if (finding.line != 0) out += "  line " + std::to_string(finding.line) + ": " + findingLine(finding) + "\n";
  }

  out += "Checks:\n";
  addRow(out, report.manifest, report.manifest.verdict(), "");
  for (const ComponentCheck& check : report.components) {
    std::string extra;
    if (!check.bundle.empty()) extra = "bundle at " + printableText(check.bundle);
    if (check.shadowSkipped)
      extra +=
          extra.empty() ? "a __MACOSX shadow of the bundle was passed over" : " (a __MACOSX shadow was passed over)";
    if (!check.item.contentEncoding.empty()) {
      extra +=
          (extra.empty() ? "" : "; ") + std::string("Content-Encoding: ") + printableText(check.item.contentEncoding);
    }
    addCheckRow(out, check, extra);
  }

  for (const ComponentCheck& check : report.patches) {
    addCheckRow(out, check, "from \"" + printableText(check.from) + "\"");
  }

  const VerdictCounts counts = countVerdicts(report);
  out += "Summary: " + std::string(verdictName(report.verdict()));
  if (report.interrupted) out += ", interrupted before the check ended";
  out += " (" + std::to_string(counts.fail) + " failed, " + std::to_string(counts.warn) + " with warnings, " +
         std::to_string(counts.ok) + " OK)\n";
  return out;
}

}  // namespace virelune
