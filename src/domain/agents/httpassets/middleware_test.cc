// The Agent image route on a loopback server in front of a stand-in for the next handler,
// asked with curl: the current picture with its caching headers, HEAD, conditional and range
// requests, the method refusal, and every other path not found or passed on.

#include "domain/agents/httpassets/middleware.h"

#include <filesystem>

#include "base/process/process.h"
#include "domain/agents/test_owner.h"
#include "platform/http/server.h"

namespace domain::agents::httpassets {
namespace {

namespace http = platform::http;
using base::testing::IsOk;

// One parsed curl answer. A header sent twice keeps its last value.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class OneProfile final : public Owners {
 public:
  explicit OneProfile(Owner* owner) : owner_(owner) {}
  base::Result<std::shared_ptr<Owner>> ResolveAgents(const std::string& profile_id) override {
    if (profile_id != "work") return base::Error::New("profiles: not found");
    // The aliasing constructor with an empty first pointer gives a shared_ptr that points at
    // owner_ but deletes nothing. It is not null, so the middleware's null check passes. The
    // fixture must outlive it.
    return std::shared_ptr<Owner>(std::shared_ptr<Owner>(), owner_);  // not owning
  }

 private:
  Owner* owner_;
};

class ImageRouteTest : public testing::OwnerFixture {
 protected:
  ImageRouteTest() : owners_(owner_.get()) {
    http::Handler next = [](http::ResponseWriter& w, http::Request& req) {
      http::WriteText(w, 200, "next " + req.path);
    };
    server_ = std::make_unique<http::Server>(http::Chain(next, {Middleware(&owners_)}));
    // Port 0 lets the system pick a free port; the URL is built from the one it chose.
    auto l = http::ListenTCP("127.0.0.1:0");
    base_ = "http://127.0.0.1:" + std::to_string(l->port());
    EXPECT_THAT(server_->Serve(std::move(*l)), IsOk());
  }
  // Closes the server while owners_ and the fixture's Owner, which the handlers point to, still
  // exist.
  ~ImageRouteTest() override { server_->Close(); }

  Reply Curl(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    base::process::Command cmd;
    cmd.path = "curl";
    // Without --path-as-is curl would resolve the ".." in a test path before sending it, and the
    // route would never see it.
    cmd.args = {"-s", "-i", "--path-as-is", "-X", method, base_ + path};
    // -I makes curl expect no body; with -X HEAD it would wait for the bytes that Content-Length
    // announces.
    if (method == "HEAD") cmd.args = {"-s", "-I", "--path-as-is", base_ + path};
    for (std::string& e : extra) {
      cmd.args.push_back("-H");
      cmd.args.push_back(std::move(e));
    }
    cmd.env = base::process::CurrentEnviron();
    cmd.stdout_mode = base::process::Stdio::Capture(8 << 20);
    cmd.stderr_mode = base::process::Stdio::Capture(4096);
    base::process::RunResult run = base::process::Run(base::Context::Background(), std::move(cmd)).value();
    EXPECT_THAT(run.status.Err(), IsOk()) << run.stderr_capture.data;
    Reply r;
    const std::string& out = run.stdout_capture.data;
    size_t end = out.find("\r\n\r\n");
    std::string head = out.substr(0, end);
    r.body = end == std::string::npos ? "" : out.substr(end + 4);
    size_t line_end = head.find("\r\n");
    std::string status = head.substr(0, line_end);
    // Takes three characters after the first space: "HTTP/1.1 200 OK" gives 200.
    r.status = std::stoi(status.substr(status.find(' ') + 1, 3));
    // at stands on the line break before a header, so the line starts at at + 2 and runs to the
    // next break. On the last header next is npos, which takes the rest of head and ends the loop.
    for (size_t at = line_end; at != std::string::npos && at < head.size();) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      if (size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = next;
    }
    return r;
  }
  AgentDetail MakeWithPicture(uint8_t shade) {
    CreateAgentRequest req{.agent_id = "main", .name = "Main"};
    req.display.avatar = Picture(shade);
    return owner_->CreateAgent(req).value();
  }

  OneProfile owners_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

TEST_F(ImageRouteTest, ServesTheCurrentPictureOnly) {
  AgentDetail main = MakeWithPicture(40);
  const std::string url = main.display.avatar;
  ASSERT_THAT(url, ::testing::StartsWith("/identity-images/profiles/work/agents/main/avatar-"));
  const std::string file = url.substr(url.rfind('/') + 1);
  const std::string bytes = dir_.Read("main", file);

  Reply got = Curl("GET", url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.headers["content-type"], "image/png");
  EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(got.headers["cache-control"], "public, max-age=31536000, immutable");
  // Sent back unchanged below, so the file counts as not modified and the answer is 304.
  const std::string modified = got.headers["last-modified"];
  ASSERT_FALSE(modified.empty());
  Reply head = Curl("HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(bytes.size()));
  EXPECT_EQ(Curl("GET", url, {"If-Modified-Since: " + modified}).status, 304);
  // Both ends of a byte range are included, so 0-3 is four bytes.
  Reply range = Curl("GET", url, {"Range: bytes=0-3"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, bytes.substr(0, 4));
  Reply post = Curl("POST", url);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["allow"], "GET, HEAD");
  EXPECT_EQ(post.body, "method not allowed\n");

  // A new picture: the old name is gone from the route even while its file is still there.
  UpdateAgentRequest edit{.agent_id = "main", .name = "Main", .context = "personal"};
  edit.display.avatar = Picture(80);
  std::string now = owner_->UpdateAgent(edit).value().display.avatar;
  EXPECT_EQ(Curl("GET", now).status, 200);
  // Puts the old file back with its old bytes. The 404 therefore comes from the name no longer
  // being current, not from a missing file.
  base::testing::WriteFileOrDie(dir_.AgentFile("main", file), bytes);
  EXPECT_EQ(Curl("GET", url).status, 404);
}

TEST_F(ImageRouteTest, EverythingElseIsNotFoundOrPassedOn) {
  AgentDetail main = MakeWithPicture(40);
  const std::string url = main.display.avatar;
  const std::string file = url.substr(url.rfind('/') + 1);
  const std::string agents = "/identity-images/profiles/work/agents/";
  std::string upper = file;
  // Skips the 7 characters of "avatar-" and upper-cases the 64 after them, leaving the extension
  // alone.
  for (size_t i = 7; i < 7 + 64; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));

  // A linked or oversized file standing as the current picture is refused too.
  Make("helper");
  UpdateAgentRequest edit{.agent_id = "helper", .name = "helper", .context = "personal"};
  edit.display.avatar = Picture(99);
  std::string helper_file = owner_->UpdateAgent(edit).value().display.avatar;
  helper_file = helper_file.substr(helper_file.rfind('/') + 1);
  std::filesystem::remove(dir_.AgentFile("helper", helper_file));
  // The old file had to be removed first, as a link cannot replace an existing path. The target is
  // a picture the route does serve, so the refusal is due to the link.
  std::filesystem::create_symlink(dir_.AgentFile("main", file), dir_.AgentFile("helper", helper_file));
  Make("big");
  edit.agent_id = "big";
  edit.name = "big";
  edit.display.avatar = Picture(7);
  std::string big_file = owner_->UpdateAgent(edit).value().display.avatar;
  big_file = big_file.substr(big_file.rfind('/') + 1);
  // 3 MiB stays below Curl's 8 MiB capture limit.
  base::testing::WriteFileOrDie(dir_.AgentFile("big", big_file), std::string(3 << 20, 'x'));

  for (const std::string& path : {agents + "main/" + upper, agents + "main/..", agents + "ghost/" + file,
                                  agents + "helper/" + file, "/identity-images/profiles/gone/agents/main/" + file,
                                  agents + "helper/" + helper_file, agents + "big/" + big_file}) {
    EXPECT_EQ(Curl("GET", path).status, 404) << path;
  }
  // In turn: three parts after the prefix, six parts, no prefix at all, and five parts whose first
  // is not "profiles".
  for (const std::string& path :
       {"/identity-images/profiles/work/image-" + std::string(64, 'a') + ".png", url + "/extra", std::string("/"),
        std::string("/identity-images/x/work/agents/m/f")}) {
    Reply got = Curl("GET", path);
    EXPECT_EQ(got.status, 200) << path;
    // The status alone would not prove it, since a served picture is a 200 too.
    EXPECT_EQ(got.body, "next " + path + "\n") << path;
  }
}

}  // namespace
}  // namespace domain::agents::httpassets
