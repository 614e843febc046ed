#include "transfer/https/body_pump.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace virelune {
namespace {

bool nothingHeld(const BodyPump& pump) { return pump.heldStart == pump.held.size(); }

// Moves body bytes into the reader's buffer, decoding them when the body is
// gzip-encoded, as far as the buffer has room. Returns how many of `data`
// were taken.
std::size_t deliver(BodyPump& pump, std::string_view data) {
  const std::span<char> room = pump.target.subspan(pump.filled);
  if (!pump.decoder) {
    const std::size_t take = std::min(data.size(), room.size());
    if (take > 0) std::memcpy(room.data(), data.data(), take);
    pump.filled += take;
    return take;
  }
  const Result<GzipStep> step = decodeGzip(*pump.decoder, data, room);
  if (!step) {
    pump.error = step.error().message;
    return data.size();
  }
  pump.filled += step->produced;
  return step->consumed;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& pump = *static_cast<BodyPump*>(user);
  const std::size_t length = size * count;
  if (pump.discard) return length;
  if (!nothingHeld(pump)) {
    // The reader has not caught up: hold the sender until it has.
    pump.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::size_t taken = pump.error.empty() ? deliver(pump, std::string_view(data, length)) : length;
  if (!pump.error.empty()) return 0;  // ends the transfer; the error says why
  if (taken < length) {
    pump.held.assign(data + taken, length - taken);
    pump.heldStart = 0;
  }
  return length;
}

}  // namespace

void deliverBodyTo(OptionSetter& options, BodyPump& pump) {
  VIRELUNE_SET_OPTION(options, CURLOPT_WRITEFUNCTION, onBody);
  VIRELUNE_SET_OPTION(options, CURLOPT_WRITEDATA, &pump);
}

void startBody(BodyPump& pump, BodyForm form) {
  pump.discard = form == BodyForm::discarded;
  if (form != BodyForm::gzip) return;
  if (auto decoder = makeGzipDecoder()) {
    pump.decoder = std::move(*decoder);
  } else {
    pump.error = decoder.error().message;
  }
}

void openRead(BodyPump& pump, std::span<char> buffer) {
  pump.target = buffer;
  pump.filled = 0;
  // With gzip the decoder may also hold decoded bytes that did not fit last
  // time, so it is asked even when nothing else waits.
  if (pump.error.empty() && (!nothingHeld(pump) || pump.decoder)) {
    pump.heldStart += deliver(pump, std::string_view(pump.held).substr(pump.heldStart));
  }
}

bool readFull(const BodyPump& pump) { return pump.filled == pump.target.size(); }

bool resumeDue(BodyPump& pump) {
  if (!pump.paused || !nothingHeld(pump)) return false;
  pump.paused = false;
  return true;
}

ReadEnd closeRead(BodyPump& pump) {
  ReadEnd end;
  end.count = pump.filled;
  // libcurl keeps back the data of a write it was asked to pause, hands all
  // of it over again once resumed, and does not end a paused transfer; it is
  // paused only while bytes wait here, and resumed as soon as they are
  // drained. So what libcurl delivered has all reached the reader once
  // nothing waits here and, with gzip, the decoder holds no decoded bytes
  // back, which only a read that found room to spare can tell.
  end.drained = nothingHeld(pump) && (!pump.decoder || pump.filled < pump.target.size());
  pump.target = {};
  pump.filled = 0;
  return end;
}

void dropBody(BodyPump& pump) {
  pump.held.clear();
  pump.heldStart = 0;
  pump.decoder.reset();
}

std::string bodyFault(const BodyPump& pump) {
  if (!pump.error.empty()) return pump.error;
  if (pump.decoder) {
    if (auto complete = finishGzip(*pump.decoder); !complete) return complete.error().message;
  }
  return {};
}

}  // namespace virelune
