#pragma once
// How a manifest comes to be trusted: one sequence of steps, fetched and
// parsed as it streams in, its floor read, its detached signature fetched and
// verified, the floor raised. The launcher runs it to get a manifest it may
// act on; the feed check runs the same steps without a floor and reports
// each of them, so that what a publisher is told is what a player's launcher
// does.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metadata/manifest.h"
#include "metadata/manifest_floor.h"
#include "metadata/manifest_signature.h"
#include "transfer/https/https_client.h"

namespace virelune {

// A manifest as it came in.
struct ReceivedManifest {
  // The record as parseManifest makes it from the body, or its line-too-long
  // error.
  Result<manifest> parsed;
  std::uint64_t size = 0;  // bytes of the body (after gzip decoding)
  ManifestDigest digest;   // the body's hashes, when they were asked for
};

// Downloads the manifest at `url` as downloadString does, and parses it
// while it streams in, as parseManifest would parse the whole body (with
// `onLine` likewise), so that memory stays bounded whatever the body's size.
// With `hashed` the body is hashed on the way for its signature. A line too
// long ends the parse, not the reading: the body is read to its end all the
// same, so a body that cannot be read fails with the client's read error,
// and its hashes cover all of it. Fails as downloadString does.
Result<ReceivedManifest> receiveManifest(std::string_view url, const HttpsOptions& options, bool hashed,
                                         const ManifestLineHook& onLine = {});

// The text of the manifest's detached signature, at `manifestURL` +
// ".minisig", at most maxSignatureFileBytes once decoded; the rest of a
// larger body is not read. Every failure reads "manifest signature:
// <cause>": a status of 400 or more is "missing (<status text>)", a larger
// body "malformed (larger than 64 KiB)", a request or body that fails gives
// the client's error as the cause.
Result<std::string> downloadManifestSignature(std::string_view manifestURL, const HttpsOptions& options = {});

// The last segment of `url`'s path (up to a query or a fragment), the name a
// signature's "file:" field must give: "patchmanifest.txt" for the
// launcher's manifest. Empty for a URL without a path.
std::string manifestFileName(std::string_view url);

// What a manifest is trusted by, and how the trust sequence fetches it.
struct ManifestTrust {
  // The publisher's keys. None: the manifest is taken as served, unsigned,
  // and no signature is fetched.
  std::span<const FeedPublicKey> keys;
  // The file that keeps the floor (manifest-timestamp.txt), read before the
  // signature is checked and raised after, with keys only; empty: no floor
  // is read or written (the feed check keeps none and reads no player's).
  std::string_view floor;
  // The client's options for the manifest and its signature.
  HttpsOptions http = {};
  // Hears about every line of the manifest as it is parsed.
  ManifestLineHook onLine = {};
};

// What each step of the sequence gave.
struct ManifestTrustOutcome {
  // The manifest as it came in, or why no manifest came (the request or the
  // body failed); nothing later is tried then.
  Result<ReceivedManifest> received;
  // With keys, once a manifest came: the accepted signature, or why it is
  // not (a floor that cannot be read included). Every such failure reads
  // "manifest signature: <cause>".
  std::optional<Result<AcceptedSignature>> signature;
};

// Runs the sequence for the manifest at `url`: receiveManifest (hashed with
// keys); then, with keys, the floor from `trust.floor` (one that cannot
// be read fails the signature with "manifest signature: unreadable floor
// <path>"), the signature fetched through the same client and checked with
// verifyManifestSignature against the manifest's hashes, the name
// manifestFileName gives, the keys and the floor. Once a signed manifest is
// parsed and its signature accepted, the floor is raised to its timestamp
// and hash when the timestamp is newer, or when the floor held no hash yet;
// a failed write is ignored (it only leaves the older floor in place). A
// floor that cannot be read is never written.
ManifestTrustOutcome runManifestTrust(std::string_view url, const ManifestTrust& trust);

// The sequence as the launcher needs it: the manifest it may act on, or the
// first failure (the fetch's, then the signature's, then a line too long,
// which fails only a manifest whose signature passed).
Result<manifest> fetchManifest(std::string_view url, const ManifestTrust& trust = {});

}  // namespace virelune
