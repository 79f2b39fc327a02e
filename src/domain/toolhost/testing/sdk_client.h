#pragma once
// The MCP SDK's own client (tools/npm) for tests that drive a tool host as a CLI would: where
// Node 22 and the SDK are, and one run of a client script.
//
//   if (auto why = toolhost::testing::SDKClientSkipReason()) GTEST_SKIP() << *why;
//   std::string out = toolhost::testing::RunSDKClient("src/domain/foo/testdata/client.mjs", {url});

#include <optional>
#include <string>
#include <vector>

namespace domain::toolhost::testing {

// Why the client cannot run here (no source tree, Node 22 or SDK in tools/npm), or nothing.
std::optional<std::string> SDKClientSkipReason();
// Runs node on `script` (relative to the source tree) with the SDK's folder and then `args`,
// for at most a minute: its standard output, or why it failed with what it printed.
std::string RunSDKClient(const std::string& script, const std::vector<std::string>& args);

}  // namespace domain::toolhost::testing
