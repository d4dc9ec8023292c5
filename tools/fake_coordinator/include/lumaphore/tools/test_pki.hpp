#pragma once

// A certificate authority and a server certificate for 127.0.0.1, made at
// run time for TLS tests. Nothing here is for production use.

#include <string>

namespace lumaphore::tools {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Makes a fresh CA (P-256) and a server certificate signed by it, valid for
// the IP address 127.0.0.1 and the name "localhost".
TestPki make_test_pki();

}  // namespace lumaphore::tools
