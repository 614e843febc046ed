#include "support/fake_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "base/file_system.h"
#include "support/temp_dir.h"

namespace virelune::testing {
namespace {

// A word the shell takes literally, whatever bytes it holds.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

void writeFakeOpen(const std::string& folder, const std::string& recordPath, const std::string& gatePath) {
  // The descriptor targets are read before anything is redirected, through
  // /proc/$$ so that a command substitution's own pipe is not what is seen.
  // The record is written beside its final name and renamed, so a reader
  // never sees half of it. Tests run it with a PATH of their own, so it finds
  // its tools at the system's places.
  const std::string script =
      "#!/bin/sh\n"
      "PATH=/usr/local/bin:/usr/bin:/bin\n"
      "record=" +
      shellQuoted(recordPath) +
      "\n"
      "gate=" +
      shellQuoted(gatePath) +
      "\n"
      "if [ -n \"$gate\" ]; then\n"
      "  n=0\n"
      "  while [ ! -e \"$gate\" ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done\n"
      "fi\n"
      "in=$(readlink /proc/$$/fd/0)\n"
      "out=$(readlink /proc/$$/fd/1)\n"
      "err=$(readlink /proc/$$/fd/2)\n"
      "cwd=$(readlink /proc/$$/cwd)\n"
      "{\n"
      "  printf 'pid=%s\\nprogram=%s\\n' \"$$\" \"$0\"\n"
      "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
      "  printf 'stdin=%s\\nstdout=%s\\nstderr=%s\\ncwd=%s\\n' \"$in\" \"$out\" \"$err\" \"$cwd\"\n"
      "  printf 'probe=%s\\n' \"${" +
      std::string(fakeOpenProbeVariable) +
      "-<unset>}\"\n"
      "} > \"$record.part\"\n"
      "mv \"$record.part\" \"$record\"\n";
  const std::string path = folder + "/open";
  writeFile(path, script);
  if (::chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path << " executable";
}

std::optional<OpenRecord> waitForRecord(const std::string& recordPath, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!exists(recordPath)) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the fake open left no record at " << recordPath;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  OpenRecord record;
  const std::string content = readFile(recordPath);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "pid") record.pid = static_cast<pid_t>(std::stol(value));
    if (key == "program") record.program = value;
    if (key == "arg") record.args.push_back(value);
    if (key == "stdin") record.stdinTarget = value;
    if (key == "stdout") record.stdoutTarget = value;
    if (key == "stderr") record.stderrTarget = value;
    if (key == "cwd") record.cwd = value;
    if (key == "probe") record.probe = value;
  }
  // The fake exits right after the rename. When it is our own child, collect
  // it so that test runs leave no zombies; otherwise waitpid just says so.
  if (record.pid > 0) {
    int status;
    while (::waitpid(record.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return record;
}

}  // namespace virelune::testing
