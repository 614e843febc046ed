#include "support/ranged_file.h"

#include <atomic>
#include <cstdio>
#include <deque>

namespace virelune::testing {

struct RangedFile::State {
  mutable std::mutex mutex;
  std::string body;
  int generation = 1;
  ServedAs style;
  std::deque<FileFault> faults;
  std::vector<std::string> ranges;
  std::vector<std::string> ifRanges;
  std::vector<std::string> acceptEncodings;
  std::atomic<bool> released{false};

  std::string etag() const {
    const std::string strong = "\"v" + std::to_string(generation) + "-" + std::to_string(body.size()) + "\"";
    return style.etag == ServedAs::Etag::weak ? "W/" + strong : strong;
  }
};

FileFault cutAt(std::uint64_t offset) { return {FileFault::Kind::cutAt, offset, 0}; }
FileFault stallAt(std::uint64_t offset) { return {FileFault::Kind::stallAt, offset, 0}; }
FileFault endAt(std::uint64_t offset) { return {FileFault::Kind::endAt, offset, 0}; }
FileFault answerStatus(int status) { return {FileFault::Kind::status, 0, status}; }
FileFault served() { return {}; }

RangedFile::RangedFile(std::string body, bool offerRanges)
    : RangedFile(std::move(body), ServedAs{.acceptRanges = offerRanges, .honourRanges = offerRanges}) {}

RangedFile::RangedFile(std::string body, ServedAs style) : state_(std::make_shared<State>()) {
  state_->body = std::move(body);
  state_->style = style;
}

namespace {

// A range of the two forms a client of ours asks: "bytes=<first>-" and
// "bytes=<first>-<last>".
struct AskedRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

std::optional<std::uint64_t> digitsValue(const std::string& digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

std::optional<AskedRange> askedRange(const std::string& range) {
  if (!range.starts_with("bytes=")) return std::nullopt;
  const std::size_t dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::optional<std::uint64_t> first = digitsValue(range.substr(6, dash - 6));
  if (!first) return std::nullopt;
  if (dash + 1 == range.size()) return AskedRange{*first, std::nullopt};
  const std::optional<std::uint64_t> last = digitsValue(range.substr(dash + 1));
  if (!last || *last < *first) return std::nullopt;
  return AskedRange{*first, last};
}

std::string chunk(std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + std::string(piece) + "\r\n";
}

// `bytes` as the body's pieces: as they are, or each as a chunk of its own.
std::string framed(std::string_view bytes, bool chunked) {
  if (!chunked) return std::string(bytes);
  std::string out;
  constexpr std::size_t piece = 16384;
  for (std::size_t at = 0; at < bytes.size(); at += piece) out += chunk(bytes.substr(at, piece));
  return out;
}

}  // namespace

Handler RangedFile::handler() {
  return [state = state_](const HttpRequest& request) -> Reply {
    std::unique_lock lock(state->mutex);
    const std::string range = request.header("Range").value_or("");
    const std::string ifRange = request.header("If-Range").value_or("");
    state->ranges.push_back(range);
    state->ifRanges.push_back(ifRange);
    state->acceptEncodings.push_back(request.header("Accept-Encoding").value_or(""));
    FileFault fault;
    if (!state->faults.empty()) {
      fault = state->faults.front();
      state->faults.pop_front();
    }
    const std::string file = state->body;
    const std::string etag = state->etag();
    const ServedAs style = state->style;
    if (fault.replacement) {
      state->body = *fault.replacement;
      ++state->generation;
    }
    lock.unlock();

    Headers headers;
    if (style.etag == ServedAs::Etag::none) {
      headers.emplace_back("Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT");
    } else {
      headers.emplace_back("ETag", etag);
    }
    if (fault.kind == FileFault::Kind::status) return reply(fault.status, {}, headers);
    if (style.acceptRanges) headers.emplace_back("Accept-Ranges", "bytes");
    // An encoded body is the encoding's bytes: no range of it is served, and
    // faults fall on the encoded bytes.
    const std::string body = style.gzip ? gzipCompress(file) : file;
    if (style.gzip) headers.emplace_back("Content-Encoding", "gzip");
    std::uint64_t from = 0;
    std::uint64_t end = body.size();
    int status = 200;
    const std::optional<AskedRange> asked = askedRange(range);
    if (style.honourRanges && !style.gzip && asked && (ifRange.empty() || ifRange == etag)) {
      if (asked->first >= body.size()) {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
        return reply(416, {}, headers);
      }
      from = asked->first;
      if (asked->last) end = std::min<std::uint64_t>(*asked->last + 1, body.size());
      status = 206;
      headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(end - 1) + "/" +
                                                std::to_string(body.size()));
    }
    if (style.chunked) {
      headers.emplace_back("Transfer-Encoding", "chunked");
    } else {
      headers.emplace_back("Content-Length", std::to_string(end - from));
    }
    const std::string head = responseHead(status, headers);
    const std::string lastChunk = style.chunked ? "0\r\n\r\n" : "";
    if (fault.kind == FileFault::Kind::none || fault.offset <= from || fault.offset >= end) {
      return {sendBytes(head + framed(std::string_view(body).substr(from, end - from), style.chunked) + lastChunk)};
    }
    Reply steps{sendBytes(head + framed(std::string_view(body).substr(from, fault.offset - from), style.chunked))};
    if (fault.kind == FileFault::Kind::endAt) {
      steps.push_back(style.chunked ? sendBytes(lastChunk) : closeTls());
      return steps;
    }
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

std::vector<std::string> RangedFile::acceptEncodings() const {
  std::lock_guard lock(state_->mutex);
  return state_->acceptEncodings;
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
