#include <nlohmann/json.hpp>

#include "feedcheck/report_format.h"

namespace virelune {
namespace {

// Keys keep the order they are written in, so the document reads like the
// text report.
using Json = nlohmann::ordered_json;

Json findingsJson(const std::vector<Finding>& findings) {
  Json list = Json::array();
  for (const Finding& finding : findings) {
    Json entry = {{"verdict", verdictName(finding.verdict)}, {"message", finding.message}};
    // Unlike the fields that turn null, the line key is left out when the finding is about no
    // manifest line.
    if (finding.line != 0) entry["line"] = finding.line;
    list.push_back(std::move(entry));
  }
  return list;
}

// The fields every checked item has; null where nothing was measured.
Json itemJson(const CheckedItem& item) {
  Json out = {{"name", item.name}, {"verdict", verdictName(item.verdict())}};
  out["checked"] = item.checked;
  // Only a negative size means nothing was received; an empty body stays 0, not null.
  out["size"] = item.size >= 0 ? Json(item.size) : Json(nullptr);
  out["seconds"] = item.checked ? Json(item.seconds) : Json(nullptr);
  return out;
}

// A component or a patch as the document lists it.
Json componentJson(const ComponentCheck& check) {
  Json component = itemJson(check.item);
  component["verdict"] = verdictName(check.verdict());
  component["offered"] = check.offered;
  component["entryType"] = check.line != 0 ? Json(check.entryType) : Json(nullptr);
  component["line"] = check.line != 0 ? Json(check.line) : Json(nullptr);
  component["version"] = check.version;
  component["url"] = check.url;
  component["contentEncoding"] = check.item.contentEncoding;
  // What a setup archive was found to hold, for the bundle alone.
  if (!kindRow(check.kind).insideBundle) {
    component["bundle"] = check.bundle.empty() ? Json(nullptr) : Json(check.bundle);
    component["macosxShadowSkipped"] = check.shadowSkipped;
  }
  // What an archive's entries were, for the kinds that come as one.
  if (kindRow(check.kind).unpacked) {
    component["entries"] = check.entries ? Json{{"links", check.entries->links},
                                                {"programs", check.entries->programs},
                                                {"appleDouble", check.entries->appleDouble}}
                                         : Json(nullptr);
  }
  component["pin"] = check.pin.empty() ? Json(nullptr) : Json(check.pin);
  component["sha256"] = check.sha256.empty() ? Json(nullptr) : Json(check.sha256);
  component["pinCheck"] =
      check.pinCheck ? Json{{"verdict", verdictName(check.pinCheck->verdict)}, {"message", check.pinCheck->message}}
                     : Json(nullptr);
  if (check.entryType == "game_patch") {
    component["from"] = check.from;
  } else {
    component["indexPin"] = check.indexPin.empty() ? Json(nullptr) : Json(check.indexPin);
    component["indexCheck"] = check.indexCheck ? Json{{"verdict", verdictName(check.indexCheck->verdict)},
                                                      {"message", check.indexCheck->message}}
                                               : Json(nullptr);
  }
  component["findings"] = findingsJson(check.item.findings);
  return component;
}

}  // namespace

std::string reportJson(const FeedReport& report) {
  Json manifest = itemJson(report.manifest);
  manifest["url"] = report.manifestURL;
  manifest["setupPair"] = report.setupPair.empty() ? Json(nullptr) : Json(report.setupPair);
  if (report.signature.required) {
    const SignatureCheck& signature = report.signature;
    manifest["signature"] = {
        {"verified", signature.verified},
        {"keyId", signature.verified ? Json(signature.keyId) : Json(nullptr)},
        {"timestamp", signature.verified ? Json(signature.timestamp) : Json(nullptr)},
        {"trustedComment", signature.verified ? Json(signature.trustedComment) : Json(nullptr)},
    };
  } else {
    manifest["signature"] = nullptr;  // unsigned: no key built in or given
  }
  manifest["findings"] = findingsJson(report.manifest.findings);

  Json components = Json::array();
  for (const ComponentCheck& check : report.components) components.push_back(componentJson(check));
  Json patches = Json::array();
  for (const ComponentCheck& check : report.patches) patches.push_back(componentJson(check));

  const VerdictCounts counts = countVerdicts(report);
  const Json document = {
      {"verdict", verdictName(report.verdict())},
      {"interrupted", report.interrupted},
      {"manifest", std::move(manifest)},
      {"components", std::move(components)},
      {"patches", std::move(patches)},
      {"counts", {{"fail", counts.fail}, {"warn", counts.warn}, {"ok", counts.ok}}},
  };
  // Texts from the feed are bytes; replacing what is not UTF-8 keeps the
  // document valid instead of failing it.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace virelune
