// The PDF conversion peer of a test run: tolva-topdf (LibreOffice headless
// behind the office conversion route) on a free loopback port, its work
// folders in a private temporary folder. Nothing is mocked.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace tolva::testing {

// The conversion peer built by this project.
std::string TopdfBinary();

class TopdfPeer {
 public:
  // Starts the peer and waits until it answers; throws (failing the test)
  // when it does not come up. Its LibreOffice profile is made first, which
  // takes a few seconds.
  TopdfPeer();
  ~TopdfPeer();
  TopdfPeer(const TopdfPeer&) = delete;
  TopdfPeer& operator=(const TopdfPeer&) = delete;

  int port() const { return port_; }
  // The address the service is configured with (PdfApiAddr).
  std::string Addr() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace tolva::testing
