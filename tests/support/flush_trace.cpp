#include "support/flush_trace.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "base/paths.h"

namespace virelune::testing {
namespace {

// One traced call, put together from its "<unfinished ...>" and
// "<... resumed>" halves when a thread was interrupted in it; `lines` are the
// trace lines it came from, the last one where it returned.
struct TracedCall {
  std::string name;
  std::vector<std::string> args;
  std::string result;
  std::vector<std::size_t> lines;
};

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The arguments of a call, split at the commas outside strings, brackets and
// strace's "<path>" decorations.
std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      current += c;
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
    if (c == ',' && depth == 0) {
      args.push_back(current);
      current.clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

std::vector<TracedCall> parseTrace(const std::vector<std::string>& lines) {
  std::vector<TracedCall> calls;
  std::map<std::string, std::pair<std::string, std::size_t>> unfinished;  // pid -> text so far, line
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    // Process numbers are padded to a common width.
    const std::size_t callAt = line.find_first_not_of(' ', space);
    if (callAt == std::string::npos) continue;
    std::string text = line.substr(callAt);
    std::vector<std::size_t> from;
    if (text.starts_with("<... ")) {
      const std::size_t resumed = text.find(" resumed>");
      auto begun = unfinished.find(pid);
      if (resumed == std::string::npos || begun == unfinished.end()) continue;
      from.push_back(begun->second.second);
      text = begun->second.first + text.substr(resumed + 9);
      unfinished.erase(begun);
    }
    constexpr std::string_view pause = " <unfinished ...>";
    if (text.ends_with(pause)) {
      unfinished[pid] = {text.substr(0, text.size() - pause.size()), index};
      continue;
    }
    // "name(args) = result", with blanks that align the results in
    // between.
    const std::size_t open = text.find('(');
    const std::size_t equals = text.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos || equals < open) continue;
    const std::size_t close = text.find_last_not_of(' ', equals);
    if (close == std::string::npos || close <= open || text[close] != ')') continue;
    TracedCall call;
    call.name = text.substr(0, open);
    call.args = splitArgs(std::string_view(text).substr(open + 1, close - open - 1));
    call.result = text.substr(equals + 3);
    call.lines = std::move(from);
    call.lines.push_back(index);
    calls.push_back(std::move(call));
  }
  return calls;
}

bool succeeded(const TracedCall& call) { return !call.result.starts_with("-1") && !call.result.starts_with("?"); }

// The path of a decorated descriptor, "3</a/b>" or "AT_FDCWD</a>".
std::string decoratedPath(std::string_view arg) {
  const std::size_t open = arg.find('<');
  const std::size_t close = arg.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return {};
  std::string path(arg.substr(open + 1, close - open - 1));
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return path;
}

// A quoted string argument, without its escapes.
std::string unquoted(std::string_view arg) {
  if (arg.size() < 2 || arg.front() != '"') return {};
  std::string out;
  for (std::size_t i = 1; i + 1 < arg.size(); ++i) {
    if (arg[i] != '\\' || i + 2 >= arg.size()) {
      out += arg[i];
      continue;
    }
    const char next = arg[++i];
    if (next == 'x' && i + 2 < arg.size()) {
      out += static_cast<char>(std::strtol(std::string(arg.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else if (next == 'n') {
      out += '\n';
    } else if (next == 't') {
      out += '\t';
    } else {
      out += next;
    }
  }
  return out;
}

// A path argument of a call, made absolute against its folder descriptor
// for the *at calls.
std::string pathArg(const TracedCall& call, std::size_t dirIndex, std::size_t pathIndex) {
  if (pathIndex >= call.args.size()) return {};
  const std::string path = unquoted(call.args[pathIndex]);
  if (path.starts_with('/')) return cleanPath(path);
  if (dirIndex >= call.args.size()) return {};
  const std::string dir = decoratedPath(call.args[dirIndex]);
  if (dir.empty()) return {};
  return cleanPath(dir + "/" + path);
}

constexpr std::size_t none = static_cast<std::size_t>(-1);

// What a call does to the tree, in the check's terms.
struct Effect {
  enum Kind { nothing, create, truncate, change, flush, barrier, makeFolder, makeLink, remove, rename } kind = nothing;
  std::string path;
  std::string to;  // for rename
};

Effect effectOf(const TracedCall& call) {
  if (!succeeded(call)) return {};
  const std::string& n = call.name;
  if (n == "openat" || n == "open" || n == "creat") {
    const std::size_t flagsAt = n == "openat" ? 2 : 1;
    const std::string flags = n == "creat" ? "O_CREAT|O_TRUNC" : (flagsAt < call.args.size() ? call.args[flagsAt] : "");
    std::string path = decoratedPath(call.result);
    if (path.empty()) path = n == "openat" ? pathArg(call, 0, 1) : pathArg(call, none, 0);
    if (flags.find("O_CREAT") != std::string::npos) return {Effect::create, path, {}};
    if (flags.find("O_TRUNC") != std::string::npos) return {Effect::truncate, path, {}};
    return {};
  }
  if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" || n == "pwritev2" || n == "ftruncate" ||
      n == "fchmod" || n == "fallocate") {
    return {Effect::change, call.args.empty() ? "" : decoratedPath(call.args[0]), {}};
  }
  if (n == "chmod") return {Effect::change, pathArg(call, none, 0), {}};
  if (n == "fchmodat") return {Effect::change, pathArg(call, 0, 1), {}};
  if (n == "fsync" || n == "fdatasync") return {Effect::flush, decoratedPath(call.args.at(0)), {}};
  if (n == "fcntl" && call.args.size() > 1 && call.args[1] == "F_FULLFSYNC") {
    return {Effect::barrier, decoratedPath(call.args[0]), {}};
  }
  if (n == "mkdir") return {Effect::makeFolder, pathArg(call, none, 0), {}};
  if (n == "mkdirat") return {Effect::makeFolder, pathArg(call, 0, 1), {}};
  // A link's target is written with the link itself, so only its folder
  // has something to flush.
  if (n == "symlink") return {Effect::makeLink, pathArg(call, none, 1), {}};
  if (n == "symlinkat") return {Effect::makeLink, pathArg(call, 1, 2), {}};
  if (n == "unlink" || n == "rmdir") return {Effect::remove, pathArg(call, none, 0), {}};
  if (n == "unlinkat") return {Effect::remove, pathArg(call, 0, 1), {}};
  if (n == "rename") return {Effect::rename, pathArg(call, none, 0), pathArg(call, none, 1)};
  if (n == "renameat" || n == "renameat2") return {Effect::rename, pathArg(call, 0, 1), pathArg(call, 2, 3)};
  return {};
}

// Paths below the support root, relative to it ("" for the root itself);
// nullopt for anything outside. The root may be reached by its given path or
// by the one the system resolves descriptors to.
struct RootPaths {
  std::string given;
  std::string resolved;

  std::optional<std::string> relative(const std::string& path) const {
    for (const std::string* root : {&given, &resolved}) {
      if (root->empty()) continue;
      if (path == *root) return std::string();
      if (path.size() > root->size() && path.starts_with(*root) && path[root->size()] == '/') {
        return path.substr(root->size() + 1);
      }
    }
    return std::nullopt;
  }
};

RootPaths rootPaths(const std::string& supportRoot) {
  RootPaths roots{cleanPath(supportRoot), {}};
  if (char* real = ::realpath(supportRoot.c_str(), nullptr)) {
    roots.resolved = real;
    std::free(real);
  }
  return roots;
}

constexpr std::string_view recordName = "versions.txt";
constexpr std::string_view recordTemp = "versions.txt.tmp";

struct Node {
  bool folder = false;
  long changed = -1;  // the trace line of the last change; -1: none in this run
  long flushed = -1;  // the trace line of the last flush
  bool dirty() const { return changed > flushed; }
};

bool within(const std::string& path, const std::string& top) {
  return path == top || (top.empty() ? !path.empty() : path.starts_with(top + "/"));
}

std::string parentOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

class TreeModel {
 public:
  explicit TreeModel(const std::set<std::string>& before) {
    nodes_[""].folder = true;
    for (std::string entry : before) {
      const bool folder = entry.ends_with('/');
      if (folder) entry.pop_back();
      nodes_[entry].folder = folder;
    }
  }

  void apply(const Effect& effect, const RootPaths& roots, long line, const std::string& call) {
    const std::optional<std::string> path = roots.relative(effect.path);
    if (!path) return;
    switch (effect.kind) {
      case Effect::create:
        if (!nodes_.contains(*path)) {
          nodes_[*path].changed = line;
          changeParent(*path, line);
        } else {
          nodes_[*path].changed = line;
        }
        break;
      case Effect::truncate:
      case Effect::change:
        nodes_[*path].changed = line;
        break;
      case Effect::flush:
      case Effect::barrier:
        if (auto found = nodes_.find(*path); found != nodes_.end()) found->second.flushed = line;
        break;
      case Effect::makeFolder:
        nodes_[*path].folder = true;
        changeParent(*path, line);
        break;
      case Effect::makeLink:
        nodes_[*path] = Node{};
        changeParent(*path, line);
        break;
      case Effect::remove:
        // A removal that a power cut undoes brings back a temporary file or
        // an old backup, never a wrong version at an installed name: every
        // removal the run relies on is followed by a creation or a rename
        // there, which does need its flush.
        eraseTree(*path);
        break;
      case Effect::rename: {
        const std::optional<std::string> to = roots.relative(effect.to);
        if (!to) return;
        expectFlushedBelow(*path, call);
        if (*to == recordName) {
          expectAllFlushed(call);
          recordLine_ = line;
        }
        std::vector<std::pair<std::string, Node>> moved;
        for (auto node = nodes_.begin(); node != nodes_.end();) {
          if (within(node->first, *path)) {
            moved.emplace_back(*to + node->first.substr(path->size()), node->second);
            node = nodes_.erase(node);
          } else {
            ++node;
          }
        }
        eraseTree(*to);
        for (auto& [name, node] : moved) nodes_[name] = node;
        changeParent(*path, line);
        changeParent(*to, line);
        break;
      }
      case Effect::nothing:
        break;
    }
  }

  void finish() {
    if (recordLine_ && nodes_[""].flushed < *recordLine_) {
      violations_.push_back({FlushRule::recordFolderUnflushed, ".", "the end of the run"});
    }
  }

  std::vector<FlushViolation> violations() const { return violations_; }

 private:
  void changeParent(const std::string& path, long line) {
    if (path.empty()) return;
    // The record's own temporary file needs no flush of its folder: the
    // flush after the record's rename covers its name.
    if (path == recordTemp) return;
    nodes_[parentOf(path)].changed = line;
  }

  void eraseTree(const std::string& top) {
    for (auto node = nodes_.begin(); node != nodes_.end();) {
      node = within(node->first, top) ? nodes_.erase(node) : std::next(node);
    }
  }

  void expectFlushedBelow(const std::string& top, const std::string& call) {
    for (const auto& [name, node] : nodes_) {
      if (!within(name, top) || !node.dirty()) continue;
      const FlushRule rule = node.folder          ? FlushRule::treeFolderUnflushed
                             : name == recordTemp ? FlushRule::recordTempUnflushed
                                                  : FlushRule::fileUnflushed;
      violations_.push_back({rule, name, call});
    }
  }

  void expectAllFlushed(const std::string& call) {
    for (const auto& [name, node] : nodes_) {
      if (!node.dirty() || name == recordTemp) continue;
      violations_.push_back(
          {node.folder ? FlushRule::folderUnflushed : FlushRule::fileUnflushed, name.empty() ? "." : name, call});
    }
  }

  std::map<std::string, Node> nodes_;
  std::optional<long> recordLine_;
  std::vector<FlushViolation> violations_;
};

}  // namespace

std::vector<std::string> flushTraceOptions(const std::string& traceFile) {
  // "?" lets strace pass over a call that this architecture does not have.
  return {"-f",
          "-y",
          "-qq",
          "-s",
          "4096",
          "-o",
          traceFile,
          "-e",
          "trace=?open,?openat,?creat,?write,?pwrite64,?writev,?pwritev,?pwritev2,?ftruncate,?fallocate,"
          "?fsync,?fdatasync,?fcntl,?chmod,?fchmod,?fchmodat,?mkdir,?mkdirat,?unlink,?unlinkat,?rmdir,"
          "?rename,?renameat,?renameat2,?symlink,?symlinkat"};
}

std::string_view ruleName(FlushRule rule) {
  switch (rule) {
    case FlushRule::fileUnflushed:
      return "file not flushed";
    case FlushRule::treeFolderUnflushed:
      return "folder of an unpacked tree not flushed";
    case FlushRule::recordTempUnflushed:
      return "record's temporary file not flushed";
    case FlushRule::folderUnflushed:
      return "changed folder not flushed";
    case FlushRule::recordFolderUnflushed:
      return "record's folder not flushed";
  }
  return "?";
}

std::string show(const std::vector<FlushViolation>& violations) {
  std::ostringstream out;
  for (const FlushViolation& v : violations) out << ruleName(v.rule) << ": " << v.path << " before " << v.when << "\n";
  return out.str();
}

std::vector<FlushViolation> checkFlushes(std::string_view trace, const std::string& supportRoot,
                                         const std::set<std::string>& before) {
  const std::vector<std::string> lines = splitLines(trace);
  const RootPaths roots = rootPaths(supportRoot);
  TreeModel model(before);
  for (const TracedCall& call : parseTrace(lines)) {
    const long line = static_cast<long>(call.lines.back());
    model.apply(effectOf(call), roots, line, lines[call.lines.back()]);
  }
  model.finish();
  return model.violations();
}

std::string withoutFlushes(std::string_view trace, const std::string& supportRoot,
                           bool (*drop)(std::string_view relative, bool afterRecord)) {
  const std::vector<std::string> lines = splitLines(trace);
  const RootPaths roots = rootPaths(supportRoot);
  std::set<std::size_t> dropped;
  bool afterRecord = false;
  for (const TracedCall& call : parseTrace(lines)) {
    const Effect effect = effectOf(call);
    if (effect.kind == Effect::rename && roots.relative(effect.to) == std::string(recordName)) afterRecord = true;
    if (effect.kind != Effect::flush && effect.kind != Effect::barrier) continue;
    const std::optional<std::string> relative = roots.relative(effect.path);
    if (relative && drop(*relative, afterRecord)) dropped.insert(call.lines.begin(), call.lines.end());
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!dropped.contains(i)) out += lines[i] + "\n";
  }
  return out;
}

FlushCount countFlushes(std::string_view trace) {
  FlushCount count;
  for (const TracedCall& call : parseTrace(splitLines(trace))) {
    const Effect effect = effectOf(call);
    if (effect.kind == Effect::flush) ++count.flushes;
    if (effect.kind == Effect::barrier) ++count.flushes, ++count.barriers;
  }
  return count;
}

}  // namespace virelune::testing
