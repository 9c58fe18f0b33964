// Certificates made with openssl for one test run: a CA of its own and a server certificate for
// 127.0.0.1 signed by it, so that an HTTPS test decides exactly which CA a client trusts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vm::testing {

struct TestCertificates {
  std::filesystem::path ca;           // the file a client that should trust the server is given
  std::filesystem::path server_cert;  // for IP 127.0.0.1, signed by `ca`
  std::filesystem::path server_key;
};

// Writes `<name>-ca.pem`, `<name>-server.pem` and their keys into `dir`; nothing when openssl fails.
inline std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& dir,
                                                              const std::string& name) {
  const auto file = [&](const char* suffix) { return dir / (name + suffix); };
  const auto arg = [&](const char* suffix) { return "'" + file(suffix).string() + "'"; };
  const auto run = [](const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  };
  std::ofstream(file("-ext.cnf")) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const bool made =
      run("openssl req -x509 " + ec + " -keyout " + arg("-ca.key") + " -out " + arg("-ca.pem") +
          " -days 2 -subj '/CN=Valdrin Test CA " + name +
          "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
      run("openssl req " + ec + " -keyout " + arg("-server.key") + " -out " + arg("-server.csr") +
          " -subj /CN=127.0.0.1") &&
      run("openssl x509 -req -in " + arg("-server.csr") + " -CA " + arg("-ca.pem") + " -CAkey " +
          arg("-ca.key") + " -CAcreateserial -out " + arg("-server.pem") + " -days 2 -extfile " +
          arg("-ext.cnf"));
  if (!made) return std::nullopt;
  return TestCertificates{file("-ca.pem"), file("-server.pem"), file("-server.key")};
}

}  // namespace vm::testing
