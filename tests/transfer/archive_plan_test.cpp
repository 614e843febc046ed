#include "transfer/zip/archive_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelune {
namespace {

// The setup update keeps only the bundle and moves it: each of its links must
// lead inside it, also when followed through its other links. Links outside
// the bundle are discarded with the scratch folder and not looked at.
TEST(ArchivePlanTest, BundleLinksMustLeadInsideTheBundle) {
  const std::string bundle = "payload/Virelune.app";
  struct Case {
    std::string label;
    std::vector<PlannedLink> links;  // name = path
    std::string refused;             // the refused link's name; empty: confined
  };
  const auto link = [&](const std::string& path, const std::string& target) {
    return PlannedLink{bundle + "/" + path, target, bundle + "/" + path};
  };
  const std::vector<Case> cases = {
      {"a framework's links", {link("F/Versions/Current", "A"), link("F/F", "Versions/Current/F")}, ""},
      {"a link to the bundle's top folder", {link("Contents/top", "..")}, "payload/Virelune.app/Contents/top"},
      {"a link onto the bundle itself", {link("Contents/x", "../..")}, "payload/Virelune.app/Contents/x"},
      {"out and back in by the bundle's name",
       {link("Contents/x", "../../Virelune.app/Contents")},
       "payload/Virelune.app/Contents/x"},
      {"out only through another link of the bundle",
       {link("Contents/Sub/up", ".."), link("Contents/x", "Sub/up/../..")},
       "payload/Virelune.app/Contents/x"},
      {"through a link that leads deeper", {link("Contents/res", "Resources/a"), link("Contents/x", "res/../b")}, ""},
      {"a link outside the bundle", {{"payload/other", "..", "payload/other"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<void> confined = checkLinksConfined(c.links, bundle);
    if (c.refused.empty()) {
      EXPECT_TRUE(confined) << confined.error().message;
      continue;
    }
    ASSERT_FALSE(confined);
    std::string target;
    for (const PlannedLink& l : c.links) {
      if (l.name == c.refused) target = l.target;
    }
    EXPECT_EQ(confined.error().message, "zip contains invalid link: " + c.refused + " -> " + target);
  }
}

// A chain of links is followed as far as the systems follow one: 32 links.
TEST(ArchivePlanTest, AChainOfMoreThan32LinksIsRefused) {
  // Built by appending: g++ 12 at -O3 mistakes `"l" + std::string` for an
  // overlapping copy (-Wrestrict).
  const auto name = [](int i) { return std::string("l").append(std::to_string(i)); };
  for (const int length : {32, 33}) {
    SCOPED_TRACE(std::to_string(length) + " links");
    std::vector<ArchiveEntry> entries = {{"end/file", EntryKind::file, ""}};
    // l0 -> l1 -> ... -> l(length-1) -> end: following l0 passes `length` links.
    for (int i = 0; i < length; ++i) {
      entries.push_back({name(i), EntryKind::link, i + 1 < length ? name(i + 1) : "end"});
    }
    const Result<ExtractionPlan> plan = planExtraction(entries);
    if (length == 32) {
      EXPECT_TRUE(plan) << plan.error().message;
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message, "zip contains invalid link: l0 -> l1");
    }
  }
}

}  // namespace
}  // namespace virelune
