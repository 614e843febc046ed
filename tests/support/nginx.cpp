#include "support/nginx.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace virelune::testing {

NginxServer::NginxServer(const TestCa& ca, const std::string& serverConfig) {
  const std::string program = findProgram("nginx");
  if (program.empty()) {
    throw std::runtime_error(
        "nginx is not installed (scripts/install-deps installs nginx-light); the HTTP/2 test needs it");
  }
  const CertifiedKey leaf = ca.issueServerCert();
  writeFile(dir_ / "server.pem", leaf.certPem);
  writeFile(dir_ / "server.key", leaf.keyPem);
  ::mkdir(root().c_str(), 0755);
  ::mkdir((dir_ / "temp").c_str(), 0755);
  port_ = freeLoopbackPort();

  // Everything nginx writes goes inside the test's folder: the pid file, both
  // logs and the temp folders, so it needs no system paths and no root.
  const std::string& base = dir_.path();
  std::ostringstream config;
  config << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << base << "/nginx.pid;\n"
         << "error_log " << base << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format protocol '$server_protocol $status $request_uri';\n"
         << "  access_log " << base << "/access.log protocol;\n"
         << "  client_body_temp_path " << base << "/temp/body;\n"
         << "  proxy_temp_path " << base << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << base << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << base << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << base << "/temp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
         << "    ssl_certificate " << base << "/server.pem;\n"
         << "    ssl_certificate_key " << base << "/server.key;\n"
         << "    root " << root() << ";\n"
         << serverConfig << "\n"
         << "  }\n"
         << "}\n";
  writeFile(dir_ / "nginx.conf", config.str());

  // -e sends the errors nginx reports before reading its configuration to our
  // folder too; -p keeps relative paths there.
  process_.start({program, "-p", base, "-e", dir_ / "error.log", "-c", dir_ / "nginx.conf"}, dir_ / "output.txt");
  if (!waitForListener(port_, std::chrono::seconds(10)) || !process_.running()) {
    throw std::runtime_error("nginx did not start listening; its output: " + readFile(dir_ / "output.txt") +
                             readFile(dir_ / "error.log"));
  }
}

std::string NginxServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> NginxServer::accessLog(std::size_t lines, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> log;
  while (true) {
    log.clear();
    std::ifstream file(dir_ / "access.log");
    for (std::string line; std::getline(file, line);) log.push_back(line);
    if (log.size() >= lines || std::chrono::steady_clock::now() >= deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace virelune::testing
