#include "support/ranged_file.h"

#include <atomic>
#include <deque>

namespace virelune::testing {

struct RangedFile::State {
  mutable std::mutex mutex;
  std::string body;
  int generation = 1;
  bool offerRanges = true;
  std::deque<FileFault> faults;
  std::vector<std::string> ranges;
  std::vector<std::string> ifRanges;
  std::atomic<bool> released{false};

  std::string etag() const { return "\"v" + std::to_string(generation) + "-" + std::to_string(body.size()) + "\""; }
};

FileFault cutAt(std::uint64_t offset) { return {FileFault::Kind::cutAt, offset, 0}; }
FileFault stallAt(std::uint64_t offset) { return {FileFault::Kind::stallAt, offset, 0}; }
FileFault answerStatus(int status) { return {FileFault::Kind::status, 0, status}; }
FileFault served() { return {}; }

RangedFile::RangedFile(std::string body, bool offerRanges) : state_(std::make_shared<State>()) {
  state_->body = std::move(body);
  state_->offerRanges = offerRanges;
}

namespace {

// The first byte of "bytes=<n>-", the only form the launcher asks.
std::optional<std::uint64_t> rangeStart(const std::string& range) {
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
  const std::string digits = range.substr(6, range.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

}  // namespace

Handler RangedFile::handler() {
  return [state = state_](const HttpRequest& request) -> Reply {
    std::unique_lock lock(state->mutex);
    const std::string range = request.header("Range").value_or("");
    const std::string ifRange = request.header("If-Range").value_or("");
    state->ranges.push_back(range);
    state->ifRanges.push_back(ifRange);
    FileFault fault;
    if (!state->faults.empty()) {
      fault = state->faults.front();
      state->faults.pop_front();
    }
    const std::string body = state->body;
    const std::string etag = state->etag();
    if (fault.replacement) {
      state->body = *fault.replacement;
      ++state->generation;
    }
    const bool offerRanges = state->offerRanges;
    lock.unlock();

    if (fault.kind == FileFault::Kind::status) return reply(fault.status, {}, {{"ETag", etag}});
    Headers headers{{"ETag", etag}};
    if (offerRanges) headers.emplace_back("Accept-Ranges", "bytes");
    std::uint64_t from = 0;
    int status = 200;
    const std::optional<std::uint64_t> start = rangeStart(range);
    if (offerRanges && start && (ifRange.empty() || ifRange == etag)) {
      if (*start >= body.size()) {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
        return reply(416, {}, headers);
      }
      from = *start;
      status = 206;
      headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                "/" + std::to_string(body.size()));
    }
    headers.emplace_back("Content-Length", std::to_string(body.size() - from));
    const std::string head = responseHead(status, headers);
    if (fault.kind == FileFault::Kind::none || fault.offset <= from || fault.offset >= body.size()) {
      return {sendBytes(head + body.substr(from))};
    }
    Reply steps{sendBytes(head + body.substr(from, fault.offset - from))};
    if (fault.kind == FileFault::Kind::stallAt) {
      steps.push_back(awaitUntil([state] { return state->released.load(); }));
    }
    steps.push_back(hangUp());
    return steps;
  };
}

void RangedFile::plan(std::vector<FileFault> faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults.assign(faults.begin(), faults.end());
}

void RangedFile::release() { state_->released = true; }

std::vector<std::string> RangedFile::ranges() const {
  std::lock_guard lock(state_->mutex);
  return state_->ranges;
}

std::vector<std::string> RangedFile::ifRanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->ifRanges;
}

std::string RangedFile::body() const {
  std::lock_guard lock(state_->mutex);
  return state_->body;
}

std::string RangedFile::etag() const {
  std::lock_guard lock(state_->mutex);
  return state_->etag();
}

}  // namespace virelune::testing
