// valdrin-demo-service: the stand-in for the maker's web site, API and download servers.
// Reads its catalogue, binds a loopback port, announces the address on stdout and serves.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "catalogue.hpp"
#include "service.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: valdrin-demo-service --data <catalogue.json> [--port N] [--host 127.0.0.1]\n"
    "       [--tls-cert cert.pem --tls-key key.pem] [--files <folder of library files>]\n";

struct Options {
  std::filesystem::path data;
  std::filesystem::path files;
  vm::demo::ServiceOptions service;
};

// Every flag takes exactly one value, so arguments are consumed in pairs. A trailing flag with no
// value, an unknown flag or a bad port makes the whole parse fail, and main then prints the usage.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--data") {
      options.data = value;
    } else if (flag == "--files") {
      options.files = value;
    } else if (flag == "--host") {
      options.service.host = value;
    } else if (flag == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // strtol leaves end at the first character it did not parse, so "80x" fails on *end. An
      // empty value is rejected outright. Port 0 passes and later asks for any free port.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
      options.service.port = static_cast<int>(port);
    } else if (flag == "--tls-cert") {
      options.service.tls_cert = value;
    } else if (flag == "--tls-key") {
      options.service.tls_key = value;
    } else {
      return std::nullopt;
    }
  }
  // The catalogue path is required. A certificate without its key, or a key without its
  // certificate, is refused.
  if (options.data.empty() || options.service.tls_cert.empty() != options.service.tls_key.empty()) {
    return std::nullopt;
  }
  return options;
}

// Only loopback addresses: the service is for tests and demonstrations on this machine.
bool is_loopback(std::string_view host) { return host.substr(0, 4) == "127."; }

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}", kUsage);
    // Exit status 2 marks bad usage, and 1 marks a failure after the arguments were accepted.
    return 2;
  }
  if (!is_loopback(options->service.host)) {
    fmt::print(stderr, "valdrin-demo-service: refusing to listen on {}: loopback addresses only\n",
               options->service.host);
    return 2;
  }
  auto catalogue = vm::demo::load_catalogue(options->data, options->files);
  if (!catalogue) {
    fmt::print(stderr, "valdrin-demo-service: {}\n", catalogue.error());
    return 1;
  }

  // Signals are taken by one thread that stops the server; the serving threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking here, before the service and any other thread exist, lets every thread started later
  // inherit the mask. SIGINT and SIGTERM then stay pending until sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, a write to a socket the client has already closed fails with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  vm::demo::Service service(std::move(*catalogue), options->service);
  if (const auto bound = service.bind(); !bound) {
    fmt::print(stderr, "valdrin-demo-service: {}\n", bound.error());
    return 1;
  }
  std::thread signal_waiter([&service, signals] {
    int received = 0;
    sigwait(&signals, &received);
    service.stop();
  });
  fmt::print("valdrin-demo-service listening on {}\n", service.site_root());
  // stdout may be a pipe and so block-buffered; flushing makes the address line reach a waiting
  // reader before serving starts.
  std::fflush(stdout);
  service.run();
  // run returns after stop, which the waiter calls once a signal arrives; joining keeps the
  // std::thread from being destroyed while still joinable.
  signal_waiter.join();
  return 0;
}
