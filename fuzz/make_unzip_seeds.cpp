// Writes the extraction harness's seed corpus with the tests' ZIP builder and
// forger: one small archive per shape the extraction must handle.
//
// usage: make_unzip_seeds FOLDER   (build target make_unzip_seeds, tests on)

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/zip_builder.h"

using namespace virelune::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_unzip_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  // Deep and long, but shallow enough that a run stays quick: every input's
  // folders are made and removed again.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  std::string longName;
  for (int i = 0; i < 6; ++i) longName += std::string(250, 'n') + "/";
  const std::string text = "Virelune lantern harbor tide ember quiet\n";
  const std::vector<std::pair<std::string, std::vector<ForgedEntry>>> forged = {
      {"stored", {{.name = "a.txt", .data = text, .method = 0}}},
      {"deflated", {{.name = "a.txt", .data = text + text + text}}},
      {"folders",
       {{.name = "Audio/"},
        {.name = "Audio/BGM/", .method = 0},
        {.name = "Audio/BGM/t.ogg", .data = text},
        {.name = "d", .externalAttributes = unixAttributes(040755)},
        {.name = "w", .host = hostMsDos, .externalAttributes = 0x10}}},
      {"link",
       {{.name = "lib/current", .data = "../versions/7", .method = 0, .externalAttributes = unixAttributes(0120777)}}},
      {"framework",
       {{.name = "F.framework/Versions/A/F", .data = text, .externalAttributes = unixAttributes(0100755)},
        {.name = "F.framework/Versions/Current",
         .data = "A",
         .method = 0,
         .externalAttributes = unixAttributes(0120755)},
        {.name = "F.framework/F",
         .data = "Versions/Current/F",
         .method = 0,
         .externalAttributes = unixAttributes(0120755)},
        {.name = "F.framework/Versions/A/._F", .data = std::string("\x00\x05\x16\x07 attributes", 15)},
        {.name = "setuid", .data = text, .host = hostMacOs, .externalAttributes = unixAttributes(0104755)}}},
      {"link-out",
       {{.name = "a/b/hop", .data = "..", .method = 0, .externalAttributes = unixAttributes(0120777)},
        {.name = "a/out", .data = "b/hop/../..", .method = 0, .externalAttributes = unixAttributes(0120777)},
        {.name = "a/out/x", .data = text}}},
      {"dotdot", {{.name = "a/../b", .data = "b"}, {.name = "../x", .data = "x"}}},
      {"rooted", {{.name = "/abs", .data = "abs"}, {.name = "/../up", .data = "up"}}},
      {"long-name",
       {{.name = longName + std::string(255, 'm'), .data = text}, {.name = deep + "x.ogg", .data = "deep"}}},
      {"data-descriptor",
       {{.name = "a", .data = text, .dataDescriptor = true},
        {.name = "b", .data = text, .method = 0, .dataDescriptor = true}}},
      {"crc-zero", {{.name = "a", .data = text, .crc = 0}}},
      {"zip64", {{.name = "a", .data = text, .zip64 = true}, {.name = "b", .data = text, .method = 0, .zip64 = true}}},
      {"shared-data", {{.name = "a", .data = std::string(4096, '\0')}, {.name = "b", .sharesDataOf = 0}}},
      {"repeated-name", {{.name = "same", .data = "first"}, {.name = "./same", .data = "second"}}},
      // One file on disk: a rooted name lands inside the destination.
      {"rooted-repeated-name", {{.name = "same", .data = "first"}, {.name = "//same", .data = "second"}}},
      {"bzip2", {{.name = "a", .data = text, .method = 12}}},
      {"damaged-header", {{.name = "a", .data = text, .damagedLocalHeader = true}}},
      {"empty", {}},
  };
  for (const auto& [name, entries] : forged) writeForgedZip(folder + "/" + name + ".zip", entries);

  // What may lie around the archive proper: a comment after the end record (a
  // plain one, and one holding the end record's signature bytes), a program in
  // front, bytes after the comment.
  const std::vector<ForgedEntry> plain = {{.name = "a.txt", .data = text},
                                          {.name = "b/c.txt", .data = text, .method = 0}};
  const std::vector<std::pair<std::string, ForgedLayout>> framed = {
      {"comment", {.comment = "Virelune 2.0 release archive"}},
      {"comment-with-end-signature", {.comment = "made by PK\x05\x06 tools"}},
      {"stub", {.prefix = "#!/bin/sh\nexec unpack \"$0\"\n" + std::string(200, '\0')}},
      {"trailing-bytes", {.comment = "comment", .trailing = "bytes a transfer added after the archive\n"}},
  };
  for (const auto& [name, layout] : framed) writeForgedZip(folder + "/" + name + ".zip", plain, layout);
  writeZip(
      folder + "/plain-writer.zip",
      {{"Contents/MacOS/Virelune", "#!/bin/sh\n", false}, {"Contents/Game/", ""}, {"Contents/Game/Game.rgssad", text}});
  // The builders report failures the way a test does.
  return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}
