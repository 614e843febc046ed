#pragma once
// The way of a response body from libcurl to the reader. libcurl's write
// callback moves the body straight into the reader's buffer, through the gzip
// decoder when the body is gzip-encoded; what does not fit waits here as it
// came (at most one callback's worth), and libcurl is paused until the
// reader has drained it. Nothing is read ahead of the reader.
//
// Owns: the reader's buffer while a read lasts, the bytes waiting for the
// next read, whether libcurl is paused, the gzip decoder, and the fault of a
// body that could not be decoded.

#include <cstddef>
#include <span>
#include <string>

#include "transfer/https/gzip_decoder.h"
#include "transfer/https/https_options.h"

namespace virelune {

struct BodyPump {
  bool discard = false;    // a followed redirect's body, dropped unread
  GzipDecoderPtr decoder;  // set for a gzip-encoded body
  std::span<char> target;  // the reader's buffer while a read lasts
  std::size_t filled = 0;  // bytes of `target` filled so far
  std::string held;        // what did not fit, from `heldStart` on
  std::size_t heldStart = 0;
  bool paused = false;  // the write callback asked libcurl to pause
  std::string error;    // the body could not be decoded; ends the transfer
};

// Hands libcurl the write callback that feeds `pump` (which must outlive the
// request).
void deliverBodyTo(OptionSetter& options, BodyPump& pump);

enum class BodyForm { asSent, gzip, discarded };

// Called once the head is complete: how its body is to be read.
void startBody(BodyPump& pump, BodyForm form);

// Starts a read into `buffer` (not empty): what waits from earlier reads
// comes first.
void openRead(BodyPump& pump, std::span<char> buffer);

// True when the read's buffer is full.
bool readFull(const BodyPump& pump);

// True, once, when libcurl was paused and nothing waits here any more: the
// caller must then resume libcurl, with the read still open, since resuming
// can hand data over at once through the write callback.
bool resumeDue(BodyPump& pump);

struct ReadEnd {
  std::size_t count = 0;  // bytes stored in the buffer
  // Nothing of the body is held here any more: once libcurl is done, the
  // body has ended for the reader.
  bool drained = false;
};

// Ends the read opened last.
ReadEnd closeRead(BodyPump& pump);

// Drops what is held of the body, when the transfer is given up.
void dropBody(BodyPump& pump);

// Why a body that libcurl delivered whole still failed: it could not be
// decoded, or its gzip data ended inside a member. Empty when it did not.
std::string bodyFault(const BodyPump& pump);

}  // namespace virelune
