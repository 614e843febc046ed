#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/close_on_exec.h"
#include "support/server_process.h"
#include "transfer/https/reason_phrase.h"

namespace virelune::testing {
namespace {

// Setting up a fixture either works or the test cannot run at all; an
// exception lets GoogleTest fail that one test with the reason.
[[noreturn]] void setupFailed(const std::string& what) {
  std::string message = "test TLS server: " + what;
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message.append(" [").append(text).append("]");
  }
  throw std::runtime_error(message);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype([](EVP_PKEY* key) { EVP_PKEY_free(key); })>;
using CertPtr = std::unique_ptr<X509, decltype([](X509* cert) { X509_free(cert); })>;
using BioPtr = std::unique_ptr<BIO, decltype([](BIO* bio) { BIO_free_all(bio); })>;
using SslPtr = std::unique_ptr<SSL, decltype([](SSL* ssl) { SSL_free(ssl); })>;

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) setupFailed("cannot make a key");
  return key;
}

std::string toPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) setupFailed("cannot write a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string toPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    setupFailed("cannot write a key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

CertPtr certFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) setupFailed("cannot read a certificate");
  return cert;
}

KeyPtr keyFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) setupFailed("cannot read a key");
  return key;
}

struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` named `commonName`, signed by `issuerKey`. With no
// issuer certificate it is self-signed. Serials are random so that no two
// certificates a test run makes can be mistaken for each other.
CertPtr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 std::initializer_list<Extension> extensions) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) setupFailed("cannot make a certificate");
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const Extension& extension : extensions) {
    X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value);
    if (made == nullptr || X509_add_ext(cert.get(), made, -1) != 1) setupFailed("cannot add an extension");
    X509_EXTENSION_free(made);
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) setupFailed("cannot sign a certificate");
  return cert;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool sslWriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int wrote = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (wrote <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Reads one request head from `ssl`; `pending` carries bytes read past it.
// Nothing (no request) when the peer closes or sends something unparseable.
std::optional<HttpRequest> readRequest(SSL* ssl, std::string& pending) {
  std::size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > 65536) return std::nullopt;
    char buffer[4096];
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string head = pending.substr(0, headEnd);
  pending.erase(0, headEnd + 4);

  HttpRequest request;
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const std::size_t firstBlank = requestLine.find(' ');
  const std::size_t secondBlank = requestLine.find(' ', firstBlank + 1);
  if (firstBlank == std::string::npos || secondBlank == std::string::npos) return std::nullopt;
  request.method = requestLine.substr(0, firstBlank);
  request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    request.headers.emplace_back(line.substr(0, colon),
                                 valueStart == std::string::npos ? std::string() : line.substr(valueStart));
  }
  // A GET carries no body; should one come anyway, skip it so the next
  // request on this connection parses.
  if (auto length = request.header("Content-Length")) {
    std::size_t size = 0;
    std::from_chars(length->data(), length->data() + length->size(), size);
    while (pending.size() < size) {
      char buffer[4096];
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    pending.erase(0, size);
  }
  return request;
}

}  // namespace

TestCa::TestCa() {
  KeyPtr key = newKey();
  std::uint32_t tag = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof tag);
  CertPtr cert = makeCert("Virelune loopback test CA " + std::to_string(tag), key.get(), nullptr, key.get(),
                          {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                           {NID_subject_key_identifier, "hash"}});
  self_ = {toPem(cert.get()), toPem(key.get())};
  pemFile_ = dir_ / "ca.pem";
  writeFile(pemFile_, self_.certPem);
}

CertifiedKey TestCa::issueServerCert() const {
  CertPtr caCert = certFromPem(self_.certPem);
  KeyPtr caKey = keyFromPem(self_.keyPem);
  KeyPtr key = newKey();
  CertPtr cert = makeCert("127.0.0.1", key.get(), caCert.get(), caKey.get(),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid:always"}});
  return {toPem(cert.get()), toPem(key.get())};
}

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

ReplyStep sendBytes(std::string bytes) { return {ReplyStep::Kind::send, std::move(bytes), {}}; }
ReplyStep pauseFor(std::chrono::milliseconds delay) { return {ReplyStep::Kind::pause, {}, delay}; }
ReplyStep hangUp() { return {ReplyStep::Kind::hangUp, {}, {}}; }
ReplyStep closeTls() { return {ReplyStep::Kind::closeTls, {}, {}}; }
ReplyStep awaitUntil(std::function<bool()> ready) { return {ReplyStep::Kind::await, {}, {}, std::move(ready)}; }
ReplyStep streamBytes(std::function<std::string()> next) {
  return {ReplyStep::Kind::stream, {}, {}, {}, std::move(next)};
}

std::uint64_t RepeatedBody::size() const { return before.size() + piece.size() * times + after.size(); }

std::function<std::string()> RepeatedBody::reader() const {
  // Pieces go out in batches, so that a small piece is not one write each.
  constexpr std::size_t batchBytes = 64 * 1024;
  const std::uint64_t perBatch = piece.empty() ? times : std::max<std::uint64_t>(1, batchBytes / piece.size());
  std::string batch;
  for (std::uint64_t i = 0; i < std::min(perBatch, times); ++i) batch += piece;
  enum class Part { before, pieces, after, done };
  return [before = before, piece = piece, after = after, batch = std::move(batch), perBatch, part = Part::before,
          left = times]() mutable -> std::string {
    switch (part) {
      case Part::before:
        part = Part::pieces;
        if (!before.empty()) return before;
        [[fallthrough]];
      case Part::pieces:
        if (left > 0 && !piece.empty()) {
          const std::uint64_t now = std::min(left, perBatch);
          left -= now;
          return now == perBatch ? batch : batch.substr(0, now * piece.size());
        }
        part = Part::after;
        [[fallthrough]];
      case Part::after:
        part = Part::done;
        return after;
      case Part::done:
        break;
    }
    return {};
  };
}

std::string responseHead(int status, const Headers& headers, std::string_view reason) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason.empty() ? std::string(virelune::reasonPhrase(status)) : std::string(reason);
  head += "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

Reply reply(int status, std::string body, Headers extra) {
  // 204 and 304 never carry a body, and servers send them without a length.
  if (status != 204 && status != 304) extra.emplace_back("Content-Length", std::to_string(body.size()));
  return {sendBytes(responseHead(status, extra) + body)};
}

Reply replyWithReason(int status, std::string reason, std::string body) {
  return {sendBytes(responseHead(status, {{"Content-Length", std::to_string(body.size())}}, reason) + body)};
}

Reply replyChunked(std::vector<std::string> pieces) {
  std::string bytes = responseHead(200, {{"Transfer-Encoding", "chunked"}});
  char size[32];
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;  // an empty chunk would end the body
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    bytes += size + piece + "\r\n";
  }
  return {sendBytes(bytes + "0\r\n\r\n")};
}

Reply replyGzip(std::string_view body) { return reply(200, gzipCompress(body), {{"Content-Encoding", "gzip"}}); }

Reply replyRedirect(int status, std::string location) { return reply(status, {}, {{"Location", std::move(location)}}); }

Reply replyRedirectWithBody(int status, std::string location, std::string body, std::chrono::milliseconds late) {
  std::string head =
      responseHead(status, {{"Location", std::move(location)}, {"Content-Length", std::to_string(body.size())}});
  if (late.count() == 0) return {sendBytes(head + body)};
  return {sendBytes(std::move(head)), pauseFor(late), sendBytes(std::move(body))};
}

Reply replyShort(std::size_t announced, std::string body, bool orderly) {
  return {sendBytes(responseHead(200, {{"Content-Length", std::to_string(announced)}}) + body),
          orderly ? closeTls() : hangUp()};
}

Reply replyInPieces(const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  std::size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  Reply steps;
  std::string first = responseHead(200, {{"Content-Length", std::to_string(total)}});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == 0) {
      steps.push_back(sendBytes(first + pieces[0]));
    } else {
      steps.push_back(pauseFor(pause));
      steps.push_back(sendBytes(pieces[i]));
    }
  }
  if (pieces.empty()) steps.push_back(sendBytes(first));
  return steps;
}

Reply replyRepeated(const RepeatedBody& body) {
  return {sendBytes(responseHead(200, {{"Content-Length", std::to_string(body.size())}})), streamBytes(body.reader())};
}

Reply replyGzipRepeated(std::string_view piece, std::uint64_t times) {
  // Raw deflate of the piece, ended by a full flush: the block is byte
  // aligned and refers to nothing before it, so copies of it follow each
  // other as one valid deflate stream.
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    setupFailed("deflateInit2 failed");
  }
  std::string block(deflateBound(&stream, static_cast<uLong>(piece.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream.avail_in = static_cast<uInt>(piece.size());
  stream.next_out = reinterpret_cast<Bytef*>(block.data());
  stream.avail_out = static_cast<uInt>(block.size());
  const int status = deflate(&stream, Z_FULL_FLUSH);
  block.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_OK || stream.avail_in != 0) setupFailed("deflate failed");

  uLong crc = crc32(0, nullptr, 0);
  const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
  for (std::uint64_t i = 0; i < times; ++i) crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(piece.size()));
  const std::uint64_t decoded = piece.size() * times;
  const auto littleEndian = [](std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  // The gzip header (no name, no time), the blocks, a final empty stored
  // block, then the CRC-32 and the length modulo 2^32 of the decoded data.
  RepeatedBody body{std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10), block, times,
                    std::string("\x01\x00\x00\xff\xff", 5) + littleEndian(static_cast<std::uint32_t>(crc)) +
                        littleEndian(static_cast<std::uint32_t>(decoded & 0xFFFFFFFFu))};
  return {sendBytes(responseHead(200, {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(body.size())}})),
          streamBytes(body.reader())};
}

std::string gzipCompress(std::string_view data) {
  z_stream stream{};
  // Window bits 15 + 16 asks zlib for a gzip wrapper instead of zlib's own.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    setupFailed("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) setupFailed("deflate failed");
  return out;
}

void TlsServer::ContextFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

// The TLS side of a server in the https mode; none in the others.
std::unique_ptr<SSL_CTX, TlsServer::ContextFree> TlsServer::serverContext(const TestCa& ca, ServerMode mode) {
  std::unique_ptr<SSL_CTX, ContextFree> context;
  if (mode != ServerMode::https) return context;
  const CertifiedKey leaf = ca.issueServerCert();
  context.reset(SSL_CTX_new(TLS_server_method()));
  if (!context) setupFailed("SSL_CTX_new failed");
  CertPtr cert = certFromPem(leaf.certPem);
  KeyPtr key = keyFromPem(leaf.keyPem);
  if (SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
    setupFailed("cannot load the server certificate");
  }
  return context;
}

TlsServer::TlsServer(const TestCa& ca, ServerMode mode, int port)
    : mode_(mode), tlsContext_(serverContext(ca, mode)), acceptor_(port, [this](int fd) { serve(fd); }) {}

TlsServer::~TlsServer() = default;

std::string TlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void TlsServer::route(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(handler);
}

void TlsServer::route(std::string path, Reply fixed) {
  route(std::move(path), [fixed = std::move(fixed)](const HttpRequest&) { return fixed; });
}

std::vector<HttpRequest> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TlsServer::requestCount(std::string_view path) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const HttpRequest& request : requests_) count += request.path() == path ? 1 : 0;
  return count;
}

int TlsServer::connectionCount() const { return acceptor_.connectionCount(); }

Handler TlsServer::handlerFor(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto found = routes_.find(path); found != routes_.end()) return found->second;
  return [](const HttpRequest&) { return reply(404, "no route\n"); };
}

void TlsServer::serve(int fd) {
  if (mode_ == ServerMode::hangUpOnAccept) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (mode_ == ServerMode::silentTcp) {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    return;
  }

  SslPtr ssl(SSL_new(tlsContext_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
  std::string pending;
  while (std::optional<HttpRequest> request = readRequest(ssl.get(), pending)) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    const Reply steps = handlerFor(request->path())(*request);
    for (const ReplyStep& step : steps) {
      switch (step.kind) {
        case ReplyStep::Kind::send:
          if (!sslWriteAll(ssl.get(), step.bytes)) return;
          break;
        case ReplyStep::Kind::pause:
          if (!acceptor_.pause(step.delay)) return;
          break;
        case ReplyStep::Kind::await:
          while (!step.ready()) {
            if (!acceptor_.pause(std::chrono::milliseconds(1))) return;
          }
          break;
        case ReplyStep::Kind::stream:
          for (std::string part = step.next(); !part.empty(); part = step.next()) {
            if (!sslWriteAll(ssl.get(), part)) return;
          }
          break;
        case ReplyStep::Kind::hangUp:
          ::shutdown(fd, SHUT_RDWR);
          return;
        case ReplyStep::Kind::closeTls:
          SSL_shutdown(ssl.get());
          ::shutdown(fd, SHUT_RDWR);
          return;
      }
    }
    if (auto wish = request->header("Connection"); wish && sameName(*wish, "close")) {
      SSL_shutdown(ssl.get());
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace virelune::testing
