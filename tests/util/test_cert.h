// A self-signed certificate for 127.0.0.1, made at run time for https tests.
#pragma once

#include <filesystem>

namespace velto::testing {

struct TestCert {
  std::filesystem::path cert_file;  // PEM certificate (also the trusted authority)
  std::filesystem::path key_file;   // PEM private key
};

// Writes a fresh key and certificate into dir.
TestCert MakeTestCert(const std::filesystem::path& dir);

}  // namespace velto::testing
