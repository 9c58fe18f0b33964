// The stand-in service as one HTTP(S) server: the maker's API and pages, the download server and
// the /__control/ endpoints, bound to a loopback address.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "catalogue.hpp"
#include "control_state.hpp"

namespace vm::demo {

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
};

class Service {
 public:
  Service(Catalogue catalogue, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the port; afterwards `site_root` names the real address.
  Result<void> bind();
  std::string site_root() const;
  // Serves until `stop`.
  void run();
  void stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void handle_control(const httplib::Request& req, httplib::Response& res);
  void handle_logfile(const httplib::Request& req, httplib::Response& res, const std::string& query);
  void record(const httplib::Request& req, const std::string& query);

  const Catalogue catalogue_;
  const ServiceOptions options_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  ControlState control_;
};

}  // namespace vm::demo
