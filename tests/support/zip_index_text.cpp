#include "support/zip_index_text.h"

#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace virelune::testing {
namespace {

constexpr std::string_view script = R"(
import hashlib, stat, sys, zipfile
out = ["virelune-index 1"]
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        mode = info.external_attr >> 16
        if info.filename.endswith("/"):
            out.append("D\t" + info.filename)
        elif stat.S_ISLNK(mode):
            out.append("L\t" + z.read(info).decode("utf-8", "surrogateescape") + "\t" + info.filename)
        else:
            data = z.read(info)
            out.append("F\t%s\t%d\t%08x\t%s\t%s" % ("755" if mode & 0o111 else "644", len(data), info.CRC,
                                                    hashlib.sha256(data).hexdigest(), info.filename))
sys.stdout.write("\n".join(out) + "\n")
)";

}  // namespace

std::string zipIndexText(std::string_view zip) {
  const TempDir tmp;
  writeFile(tmp / "archive.zip", zip);
  runTool("/usr/bin/python3", {"-c", std::string(script), tmp / "archive.zip"}, tmp / "python.log", -1,
          tmp / "index.txt");
  return readFile(tmp / "index.txt");
}

}  // namespace virelune::testing
