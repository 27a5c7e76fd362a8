#pragma once
// Server-side TLS settings shared by the HTTPS listener and the TCP listener.
#include "engine/util/error.h"

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace engine::http {

// The key pair used when a listener names no certfile/keyfile: "cert.pem" and "key.pem" in dir,
// generated self-signed (key mode 0600) when absent.
void SetDefaultKeyPairDir(std::string dir);
std::string DefaultKeyPairDir();

// A server context with the certificate and key (the default pair when both are empty) and
// the cipher preference of the listeners. The error is the load failure.
util::Result<std::shared_ptr<boost::asio::ssl::context>> ServerTLS(const std::string& certfile,
                                                                    const std::string& keyfile);

// Writes a self-signed certificate and its private key (mode 0600).
util::Error GenerateSelfSigned(const std::string& certfile, const std::string& keyfile);

}  // namespace engine::http
