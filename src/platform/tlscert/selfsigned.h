#pragma once
// Self-signed TLS certificates made in memory (ECDSA P-256, SHA-256), for the loopback tailnet
// stand-in and for tests.

#include <string>
#include <vector>

#include "base/result.h"

namespace platform::tlscert {

struct Certificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A certificate for `dns_name` (its subject common name and a DNS alternative name) plus the given
// IP addresses as IP alternative names, valid from an hour ago for 90 days.
base::Result<Certificate> SelfSigned(const std::string& dns_name, const std::vector<std::string>& ip_addresses = {});

}  // namespace platform::tlscert
