/*
 * Runs a launcher program inside a throwaway home folder and describes the file tree it leaves, so
 * a test can compare that with an expected one. LauncherTest builds the folders, environment and
 * local HTTPS server, and starts programs as RunningProgram objects, which gather output on a
 * reader thread until finish() or the destructor reaps the child. listTree() turns a real folder
 * into a Tree, while the add... functions build the expected Tree through the same describeFile(),
 * so both sides use one wording. The tag passed to the content helpers ends up in the file
 * contents, which tells one installed release from another.
 */
#include "e2e/launcher_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/file_system.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "metadata/archive_index.h"
#include "support/archive_image.h"
#include "support/close_on_exec.h"
#include "support/file_tree.h"
#include "support/printable.h"
#include "support/sha256_of.h"
#include "transfer/zip/crc32.h"

extern char** environ;

namespace virelune::testing {
namespace {

std::string octal(mode_t mode) { return permissionBits(mode, 4); }

// Content of up to 80 bytes is quoted in full; anything longer is reduced to its size, so 81 bytes
// with mode 0644 become `0644 <81 bytes>` and a comparison then sees only mode and length.
std::string describeFile(std::string_view mode, std::string_view content) {
  constexpr std::size_t shownUpTo = 80;
  if (content.size() > shownUpTo) return std::string(mode) + " <" + std::to_string(content.size()) + " bytes>";
  return std::string(mode) + " \"" + printable(content) + "\"";
}

std::string withSlash(std::string_view path) { return std::string(path) + "/"; }

}  // namespace

// Starts the program at once. On failure the object stays usable: ended_ is set, so finish() does
// not wait, and the destructor still closes the descriptors stored so far.
RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& env, const std::string& cwd,
                               const std::string& errorsPath, const std::vector<std::string>& args)
    : program_(program), errorsPath_(errorsPath) {
  int pipeFds[2];
  // Neither end may reach another program started meanwhile: a second
  // launcher holding this one's writing end would keep its output open.
  if (pipeCloseOnExec(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
    ended_ = true;
    return;
  }
  outputFd_ = pipeFds[0];
  // A pipe that nobody writes to goes to the child as descriptor 3 (4 when
  // its writing end already is 3), open across exec, so whatever it starts
  // inherits it in turn: its reading end ends once the last of them is gone.
  int lineage[2] = {-1, -1};
  if (::pipe(lineage) == 0) {
    // Both originals close on exec, so the child is left with just the copy that the dup2 action
    // makes, which does not carry the flag.
    for (const int fd : lineage) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    descendantsFd_ = lineage[0];
  }

  // The actions run in the child in the order they are added. The errors file is opened before the
  // change of folder, so a relative errorsPath is taken from the parent's folder, not from cwd.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ScopeGuard destroyActions([&] { ::posix_spawn_file_actions_destroy(&actions); });
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Added after the stdout copy, because pipeFds[1] may itself be descriptor 3 and would be
  // overwritten here. Copying a descriptor onto itself could leave its close-on-exec flag set,
  // hence 4 when it already is 3.
  if (lineage[1] >= 0) ::posix_spawn_file_actions_adddup2(&actions, lineage[1], lineage[1] == 3 ? 4 : 3);

  // The spawn call wants arrays of mutable char pointers ending in null. They point into these
  // copies, so neither string vector may change once its pointers have been collected.
  std::vector<std::string> owned = env;
  std::vector<char*> envp;
  for (std::string& entry : owned) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> ownedArgs = {program};
  ownedArgs.insert(ownedArgs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : ownedArgs) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // No PATH search happens here, so program has to be a path. The error comes back as the return
  // value rather than in errno.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // Only the child keeps the writing end, so the pipe ends when the child
  // exits: the `open` that the launcher starts gets the null device instead.
  ::close(pipeFds[1]);
  // The parent's copy would otherwise keep the pipe open for good, and waitForDescendants() could
  // never see its end.
  if (lineage[1] >= 0) ::close(lineage[1]);
  if (rc != 0) {
    pid_ = -1;
    ended_ = true;
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return;
  }
  // Draining the pipe on a separate thread keeps a talkative child from blocking on a full pipe
  // while the test is doing something else.
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Locked only after the read has returned, so output() and ended() never wait for the child
      // to write. The errno test comes first because locking might change errno.
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        return;
      }
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

// kill() joins the reader thread, so it has to come before the close: the thread reads from
// outputFd_ until the end.
RunningProgram::~RunningProgram() {
  kill();
  if (outputFd_ >= 0) ::close(outputFd_);
  if (descendantsFd_ >= 0) ::close(descendantsFd_);
}

std::string RunningProgram::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool RunningProgram::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Waits for the end of the output rather than for the process itself, then reaps it. After the
// limit the test is marked as failed, but the result still carries what was gathered.
LauncherExit RunningProgram::finish(std::chrono::seconds limit) {
  if (!waitUntil([this] { return ended(); }, limit)) {
    ADD_FAILURE() << program_ << " still ran after " << limit.count() << " s; killed";
  }
  kill();
  LauncherExit result;
  // -1 stands for a program ended by a signal, which includes the kill after a timeout.
  result.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  result.output = output();
  // Read after kill() has reaped the program, so its own writes to the errors file are complete.
  result.errors = readFile(errorsPath_);
  result.peakResidentBytes = peakResidentBytes_;
  return result;
}

// Can be called repeatedly: after the first reap pid_ is -1 and the reader is joined, so later
// calls do nothing. A program that has already exited keeps its status, since it remains waitable
// until reap().
void RunningProgram::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  reap();
}

void RunningProgram::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

// Collects the exit status and peak memory, then joins the reader. It blocks until the program
// exits, so kill() sends SIGKILL first.
void RunningProgram::reap() {
  if (pid_ > 0) {
    struct rusage usage {};
    while (::wait4(pid_, &status_, 0, &usage) < 0 && errno == EINTR) {
    }
    // Linux counts ru_maxrss in KiB, macOS in bytes.
#ifdef __APPLE__
    peakResidentBytes_ = static_cast<std::uint64_t>(usage.ru_maxrss);
#else
    // For example, a ru_maxrss of 2048 becomes 2097152 bytes.
    peakResidentBytes_ = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
#endif
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  // With the program gone, its output ends, unless a child of its own still
  // holds it; those get the null device.
  if (reader_.joinable()) reader_.join();
}

bool RunningProgram::waitForDescendants(std::chrono::seconds limit) const {
  // No byte ever comes down the pipe, so a read returns only at its end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Without a descriptor there is nothing to watch, and the answer is false, the same as for a
  // timeout.
  while (descendantsFd_ >= 0) {
    // Worked out anew on each pass, so an interrupted poll does not extend the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{descendantsFd_, POLLIN, 0};
    // The other side closing wakes poll as well, even though only POLLIN is asked for. With no
    // time left the pipe is not looked at and the result is false.
    const int ready = left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char byte;
    const ssize_t n = ::read(descendantsFd_, &byte, 1);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// The condition is tested before the clock, so one that already holds gives true even with a zero
// limit. It is polled about every 10 ms on the calling thread, so a condition on shared state must
// do its own locking, as ended() does.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Drops each progress line that another one directly follows. With 10%, 55% and 100% in a row,
// only the 100% line is kept; if other text stands between two of them, both stay.
std::string withoutIntermediateProgress(std::string_view output) {
  constexpr std::string_view progress = "\rDownloading... ";
  std::string kept;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t found = output.find(progress, at);
    if (found == std::string_view::npos) {
      kept.append(output.substr(at));
      break;
    }
    kept.append(output.substr(at, found - at));
    std::size_t end = found + progress.size();
    while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
    // Needs at least one digit and then a percent sign; a line cut off before that is kept as it
    // is.
    const bool complete = end > found + progress.size() && end < output.size() && output[end] == '%';
    if (complete && output.substr(end + 1).starts_with(progress)) {
      at = end + 1;  // superseded by the next progress line
      continue;
    }
    // Only the prefix is copied here. The number after it is picked up by the next search as
    // ordinary text.
    kept.append(progress);
    at = found + progress.size();
  }
  return kept;
}

// In plain byte order "Audio.index" would precede "Audio/theme.ogg", since '.' is 46 and '/' is
// 47; here the slash counts as -1 and the folder's contents come first. The unsigned cast puts
// bytes above 127 after ASCII.
bool TreeOrder::operator()(const std::string& a, const std::string& b) const {
  // "/" sorts before every other byte, so a folder's contents come right
  // after the folder and before a sibling whose name extends the folder's.
  const auto key = [](char c) { return c == '/' ? -1 : static_cast<int>(static_cast<unsigned char>(c)); };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return key(a[i]) < key(b[i]);
  }
  // When one path is a prefix of the other, the shorter goes first, so "Game/" precedes
  // "Game/Audio/".
  return a.size() < b.size();
}

// Keys are relative to root, with a trailing slash for folders; root itself is not listed.
// notEntered is compared with the full path: that folder appears with its mode, but its contents
// are left out. After an error the walk stops and the entries found so far are returned.
Tree listTree(const std::string& root, const std::string& notEntered) {
  Tree tree;
  walkTree(root, [&](const WalkEntry& entry) {
    if (entry.error != nullptr) {
      // A missing root is an empty tree; anything else is worth a failure.
      if (entry.path != root || exists(root)) ADD_FAILURE() << entry.error->message;
      return WalkStep::stop;
    }
    const std::string path(entry.path);
    if (path == root) return WalkStep::proceed;
    const std::string relative = path.substr(root.size() + 1);
    struct stat info;
    // lstat does not follow links, so the mode belongs to the entry itself.
    if (::lstat(path.c_str(), &info) != 0) {
      ADD_FAILURE() << "lstat " << path;
      return WalkStep::stop;
    }
    switch (entry.type) {
      case EntryType::directory:
        tree[withSlash(relative)] = octal(info.st_mode);
        return path == notEntered ? WalkStep::skipFolder : WalkStep::proceed;
      case EntryType::regular:
        tree[relative] = describeFile(octal(info.st_mode), readFile(path));
        return WalkStep::proceed;
      case EntryType::symlink:
        tree[relative] = "link -> " + linkTarget(path);
        return WalkStep::proceed;
      case EntryType::other:
        tree[relative] = "other " + octal(info.st_mode);
        return WalkStep::proceed;
    }
    return WalkStep::proceed;
  });
  return tree;
}

std::string show(const Tree& tree) {
  std::string out;
  for (const auto& [path, description] : tree) out += path + "  " + description + "\n";
  return out;
}

void addDir(Tree& tree, std::string_view path, std::string_view mode) { tree[withSlash(path)] = mode; }

// The mode must be spelled as octal() spells it, such as "0644", or the entry will not match the
// one from listTree().
void addFile(Tree& tree, std::string_view path, std::string_view content, std::string_view mode) {
  tree[std::string(path)] = describeFile(mode, content);
}

std::vector<ZipItem> bundleItems(std::string_view tag) {
  const std::string t(tag);
  return {
      {"Virelune.app/Contents/Info.plist", "plist " + t},
      {"Virelune.app/Contents/MacOS/Virelune", "program " + t},
  };
}

std::vector<ZipItem> audioItems(std::string_view tag) {
  const std::string t(tag);
  return {
      {"Audio/theme.ogg", "theme " + t},
      {"Audio/SE/click.ogg", "click " + t},
  };
}

std::string gameData(std::string_view tag) { return "data " + std::string(tag); }

// Adds the Game folder but nothing inside it; addGameData() fills that in and relies on this
// entry, as it does not add the folder itself.
void addBundle(Tree& tree, std::string_view at, std::string_view tag, std::string_view fileMode,
               std::string_view programMode, std::string_view dirMode) {
  const std::string a(at);
  const std::string t(tag);
  addDir(tree, a, dirMode);
  addDir(tree, a + "/Contents", dirMode);
  addFile(tree, a + "/Contents/Info.plist", "plist " + t, fileMode);
  addDir(tree, a + "/Contents/MacOS", dirMode);
  addFile(tree, a + "/Contents/MacOS/Virelune", "program " + t, programMode);
  addDir(tree, a + "/Contents/Game", dirMode);
}

void addAudio(Tree& tree, std::string_view at, std::string_view tag, std::string_view fileMode,
              std::string_view dirMode) {
  const std::string a(at);
  const std::string t(tag);
  addDir(tree, a, dirMode);
  addFile(tree, a + "/theme.ogg", "theme " + t, fileMode);
  addDir(tree, a + "/SE", dirMode);
  addFile(tree, a + "/SE/click.ogg", "click " + t, fileMode);
}

void addGameData(Tree& tree, std::string_view bundle, std::string_view tag) {
  const std::string gameRoot = std::string(bundle) + "/Contents/Game";
  addAudio(tree, gameRoot + "/Audio", tag);
  addFile(tree, gameRoot + "/Game.rgssad", gameData(tag));
}

namespace {}  // namespace

// Paths here start inside the bundle, at "Contents/", while the names in bundleItems() also carry
// the "Virelune.app/" prefix. The contents must stay the same in both.
std::string setupIndexText(std::string_view tag) {
  const std::string t(tag);
  return formatIndex(ArchiveIndex{{indexedFile("Contents/Info.plist", "plist " + t),
                                   indexedFile("Contents/MacOS/Virelune", "program " + t, 0755)}});
}

// Lists the same two files as audioItems() but in path order: "SE" comes before "theme" because
// 'S' is a smaller byte than 't'.
std::string audioIndexText(std::string_view tag) {
  const std::string t(tag);
  return formatIndex(
      ArchiveIndex{{indexedFile("Audio/SE/click.ogg", "click " + t), indexedFile("Audio/theme.ogg", "theme " + t)}});
}

std::string gameIndexText(std::string_view tag) {
  return formatIndex(ArchiveIndex{{indexedFile("Game.rgssad", gameData(tag))}});
}

void addGameIndexes(Tree& tree, std::string_view bundle, std::string_view tag, std::string_view mode) {
  const std::string gameRoot = std::string(bundle) + "/Contents/Game";
  addFile(tree, gameRoot + "/Audio.index", audioIndexText(tag), mode);
  addFile(tree, gameRoot + "/Game.index", gameIndexText(tag), mode);
}

// The expected tree after an install: setup.index lies beside the bundle, the other two indexes
// lie in its Game folder, and Backup holds just an empty Audio folder.
void addInstalledByRun(Tree& tree, std::string_view tag) {
  addBundle(tree, "Virelune.app", tag);
  addDir(tree, "Virelune.app/Contents/Backup");
  addDir(tree, "Virelune.app/Contents/Backup/Audio");
  addGameData(tree, "Virelune.app", tag);
  addGameIndexes(tree, "Virelune.app", tag);
  addFile(tree, "setup.index", setupIndexText(tag), "0644");
}

// The folders are created before any program starts, because the child changes into cwd_ and the
// fake `open` is written into openDir_.
LauncherTest::LauncherTest()
    : home_(tmp_ / "home"), openDir_(tmp_ / "bin"), openRecord_(tmp_ / "open-record"), cwd_(tmp_ / "cwd") {
  for (const std::string& folder : {home_, openDir_, cwd_}) {
    if (!makeDirs(folder, 0755)) ADD_FAILURE() << "cannot create " << folder;
  }
  writeFakeOpen(openDir_, openRecord_);
}

// Created on first use, so a test that publishes nothing has no server of this fixture listening.
TlsServer& LauncherTest::server() {
  if (!server_) server_.emplace(ca_, ServerMode::https, VIRELUNE_E2E_PORT);
  return *server_;
}

std::string LauncherTest::publish(const std::string& path, std::string body) {
  server().route(path, reply(200, std::move(body)));
  return server().url(path);
}

// The archive is read back into memory before it is published, so the next call can reuse the same
// file name.
std::string LauncherTest::publishZip(const std::string& path, const std::vector<ZipItem>& items) {
  const std::string file = tmp_ / "archive.zip";
  writeZip(file, items);
  return publish(path, readFile(file));
}

// This is the child's whole environment, not an addition to the test's own. PATH holds just
// openDir_, so a lookup of `open` there finds the fake one.
std::vector<std::string> LauncherTest::standardEnv() const {
  std::vector<std::string> env = {"HOME=" + home_, "PATH=" + openDir_, "SSL_CERT_FILE=" + ca_.pemFile()};
  // A sanitizer build's launcher reports under the same settings as the
  // tests themselves.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Replaces one variable, or removes it when value is empty: envWith("HOME", std::nullopt) leaves
// PATH, SSL_CERT_FILE and the sanitizer options. The "=" in the prefix stops a longer name with
// the same beginning from matching.
std::vector<std::string> LauncherTest::envWith(std::string_view name, const std::optional<std::string>& value) const {
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> env;
  for (const std::string& entry : standardEnv()) {
    if (!entry.starts_with(prefix)) env.push_back(entry);
  }
  if (value) env.push_back(prefix + *value);
  return env;
}

// The finished run is kept because openStarted() needs its descendants pipe. Programs started
// through startLauncher() or startProgram() are not remembered, so openStarted() does not wait for
// them.
LauncherExit LauncherTest::runLauncher(const std::vector<std::string>& env) {
  lastRun_ = startLauncher(env);
  return lastRun_->finish();
}

std::unique_ptr<RunningProgram> LauncherTest::startLauncher(const std::vector<std::string>& env) {
  return startProgram(VIRELUNE_E2E_LAUNCHER, {}, env);
}

std::unique_ptr<RunningProgram> LauncherTest::startProgram(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env) {
  // Each start gets its own numbered file, as the spawn truncates it and several programs may run
  // at the same time.
  const std::string errors = tmp_ / ("launcher-stderr-" + std::to_string(++launchersStarted_));
  return std::make_unique<RunningProgram>(program, env, cwd_, errors, args);
}

// Affects only what is computed afterwards: an environment list built earlier still names the old
// home.
void LauncherTest::useHome(const TempDir& dir) {
  home_ = dir / "home";
  if (!makeDirs(home_, 0755)) ADD_FAILURE() << "cannot create " << home_;
}

std::string LauncherTest::supportRoot() const { return home_ + "/Library/Application Support/Virelune"; }

std::string LauncherTest::inSupport(std::string_view relative) const { return joinPath({supportRoot(), relative}); }

void LauncherTest::put(std::string_view relative, std::string_view content) {
  const std::string path = inSupport(relative);
  if (!makeDirs(parentPath(path), 0755)) ADD_FAILURE() << "cannot create the folder of " << path;
  writeFile(path, content);
}

// Writes the files of a release straight to disk, without a record or indexes. The program's mode
// is set explicitly after put() has created the file.
void LauncherTest::installGame(std::string_view tag) {
  for (const ZipItem& item : bundleItems(tag)) put(item.name, item.data);
  if (!changeMode(inSupport("Virelune.app/Contents/MacOS/Virelune"), 0755)) ADD_FAILURE() << "chmod";
  if (!makeDirs(inSupport("Virelune.app/Contents/Game"), 0755)) ADD_FAILURE() << "mkdir";
  for (const ZipItem& item : audioItems(tag)) put("Virelune.app/Contents/Game/" + item.name, item.data);
  put("Virelune.app/Contents/Game/Game.rgssad", gameData(tag));
}

// record("1.0", "1.0", "1.0") gives the three lines setup=1.0, audio=1.0 and game=1.0, each ended
// by a newline.
std::string LauncherTest::record(std::string_view setup, std::string_view audio, std::string_view game) {
  return "setup=" + std::string(setup) + "\naudio=" + std::string(audio) + "\ngame=" + std::string(game) + "\n";
}

void LauncherTest::installRecordedGame() {
  installGame("1");
  writeRecord(record("1.0", "1.0", "1.0"));
}

bool LauncherTest::openStarted() const {
  // The launcher has exited by the time this is asked, but an `open` it
  // started may still be on its way; once everything the run started has
  // ended, a started `open` has left its record.
  if (lastRun_ && !lastRun_->waitForDescendants(std::chrono::seconds(30))) {
    ADD_FAILURE() << "what the launcher started still ran after 30 s";
  }
  // A record under either name counts as a start. The answer is given even when the wait above ran
  // out, in addition to the failure.
  return exists(openRecord_) || exists(openRecord_ + ".part");
}

}  // namespace virelune::testing
