#include <argon2.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/kill.h"
#include "base/testing/temp_dir.h"
#include "domain/remoteaccess/internal.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "platform/formerrors/form_errors.h"

namespace domain::remoteaccess {
namespace {

using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse battery staple";

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::unique_ptr<Manager> MustOpen(const TempDir& dir, base::Clock& clock = base::RealClock()) {
  auto [m, err] = Manager::Open(dir.path(), clock);
  EXPECT_FALSE(err) << err.Message();
  return std::move(m);
}

// Holds both derivation slots, as two logins in progress would.
struct BothSlotsTaken {
  BothSlotsTaken() {
    EXPECT_TRUE(internal::AcquirePasswordWork());
    EXPECT_TRUE(internal::AcquirePasswordWork());
  }
  ~BothSlotsTaken() {
    internal::ReleasePasswordWork();
    internal::ReleasePasswordWork();
  }
};

TEST(Argon2id, Rfc9106VectorThroughTheLibrary) {
  std::string pwd(32, '\x01'), salt(16, '\x02'), secret(8, '\x03'), ad(12, '\x04');
  std::string out(32, '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = 32;
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = 32;
  ctx.salt = reinterpret_cast<uint8_t*>(salt.data());
  ctx.saltlen = 16;
  ctx.secret = reinterpret_cast<uint8_t*>(secret.data());
  ctx.secretlen = 8;
  ctx.ad = reinterpret_cast<uint8_t*>(ad.data());
  ctx.adlen = 12;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(Hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Keys in existing state files must keep verifying: the parameters are fixed. The expected key
// comes from Debian's argon2 tool (-id -t 3 -m 16 -p 4 -l 32).
TEST(Argon2id, FormatVersion1Parameters) {
  auto key = internal::DeriveV1(kPassword, "somesalt16bytes!");
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(Hex(*key), "418829473c0f909493f2a2afe82a15de6666b94acb428a3651d965365c8caf2a");
}

TEST(NormalizePassword, LengthAndForms) {
  std::string e_acute_decomposed = "e\xCC\x81";
  std::string e_acute_composed = "\xC3\xA9";
  struct Case {
    std::string name;
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
    const base::Sentinel* err = nullptr;
  } cases[] = {
      {"14 code points", std::string(14, 'a'), std::nullopt, &kErrPasswordTooShort},
      {"15 code points", std::string(15, 'a'), std::string(15, 'a')},
      {"128 code points", std::string(128, 'a'), std::string(128, 'a')},
      {"129 code points", std::string(129, 'a'), std::nullopt, &kErrPasswordTooLong},
      {"15 spaces kept", std::string(15, ' '), std::string(15, ' ')},
      // 14 letters and one decomposed é: 15 code points once composed.
      {"decomposed composes", std::string(14, 'a') + e_acute_decomposed, std::string(14, 'a') + e_acute_composed},
      {"14 decomposed accents count once each",
       [&] {
         std::string s;
         for (int i = 0; i < 14; ++i) s += e_acute_decomposed;
         return s;
       }(),
       std::nullopt, &kErrPasswordTooShort},
      // Invalid bytes stay and count one each; the runs around them are still normalised.
      {"invalid bytes kept", "\xFF" + e_acute_decomposed + std::string(12, 'b') + "\xFE",
       "\xFF" + e_acute_composed + std::string(12, 'b') + "\xFE"},
      {"multi-byte code points count once", std::string(14 * 3, '\0'), std::nullopt, nullptr},
  };
  // Replace the placeholder of the last case by 14 three-byte characters (too short).
  cases[8].in.clear();
  for (int i = 0; i < 14; ++i) cases[8].in += "\xE2\x82\xAC";
  cases[8].err = &kErrPasswordTooShort;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::NormalizePassword(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
    }
  }
}

TEST(StateTime, RoundTripsToTheNanosecond) {
  auto t = *internal::ParseTime("2026-12-16T15:44:45.1234567Z");
  EXPECT_EQ(internal::FormatTime(t), "2026-12-16T15:44:45.1234567Z");
  EXPECT_EQ(internal::FormatTime(*internal::ParseTime("2026-12-16T16:44:45+01:00")), "2026-12-16T15:44:45Z");
  EXPECT_FALSE(internal::ParseTime("2026-13-01T00:00:00Z").has_value());
  EXPECT_FALSE(internal::ParseTime("2026-12-16 15:44:45").has_value());
}

TEST(Open, FreshHomeWritesVersionOneOnly) {
  TempDir dir;
  std::string state_dir = dir.Join("state/nested");
  auto [m, err] = Manager::Open(state_dir);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFileOrDie(state_dir + "/remote-access.json"), "{\n  \"formatVersion\": 1\n}\n");
  EXPECT_EQ(std::filesystem::status(state_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  State s = m->State();
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.password_set);
  EXPECT_TRUE(s.browser_sessions.empty());
}

// Files that cannot be used: the Manager is unavailable, the file untouched until SetPassword.
TEST(Open, UnusableFilesStayUntilAPasswordIsSet) {
  struct Case {
    std::string name;
    std::string content;
    bool want_error;
  } cases[] = {
      {"format version 2", R"({"formatVersion":2,"password":{"salt":"AAAAAAAAAAAAAAAAAAAAAA","hash":"x"}})", false},
      {"trailing data", R"({"formatVersion":1} {})", true},
      {"broken JSON", R"({"formatVersion":)", true},
      {"wrong type", R"({"formatVersion":"1"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("remote-access.json");
    WriteFileOrDie(path, c.content);
    auto [m, err] = Manager::Open(dir.path());
    EXPECT_EQ(static_cast<bool>(err), c.want_error) << err.Message();
    State s = m->State();
    EXPECT_FALSE(s.available);
    EXPECT_FALSE(s.password_set && c.want_error);
    EXPECT_EQ(ReadFileOrDie(path), c.content);
    auto auth = m->AuthenticateBrowserSession(kPassword, base::RealClock().Now(), "", "");
    EXPECT_TRUE(!auth.ok() && base::Is(auth.error(), kErrStateUnsupported));
    EXPECT_TRUE(base::Is(m->SignOutAllBrowserSessions(), kErrStateUnsupported));
    EXPECT_EQ(ReadFileOrDie(path), c.content);

    ASSERT_FALSE(m->SetPassword(kPassword));
    auto doc = MUST(base::json::Parse(ReadFileOrDie(path)));
    EXPECT_EQ(doc.Find("formatVersion")->number_text(), "1");
    EXPECT_NE(doc.Find("password"), nullptr);
    EXPECT_EQ(doc.Find("browserSessions"), nullptr);
    EXPECT_TRUE(m->State().available);
  }
}

TEST(Open, FileWithoutVersionIsVersionOne) {
  TempDir dir;
  WriteFileOrDie(dir.Join("remote-access.json"), "{}");
  auto m = MustOpen(dir);
  EXPECT_TRUE(m->State().available);
}

// A damaged password record refuses logins with its own error; SetPassword repairs it.
TEST(Open, CorruptPasswordRecord) {
  struct Case {
    std::string name;
    std::string password;
    std::string want;
  } cases[] = {
      {"15-byte salt", R"({"salt":"AAAAAAAAAAAAAAAAAAAA","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
       "remoteaccess: invalid format version 1 password salt"},
      {"hash not base64url",
       R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA","hash":"++++++++++++++++++++++++++++++++++++++++++="})",
       "remoteaccess: invalid format version 1 password hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFileOrDie(dir.Join("remote-access.json"), R"({"formatVersion":1,"password":)" + c.password + "}");
    auto m = MustOpen(dir);
    EXPECT_TRUE(m->State().password_set);
    auto auth = m->AuthenticateBrowserSession(kPassword, base::RealClock().Now(), "", "");
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error().Message(), c.want);
    ASSERT_FALSE(m->SetPassword(kPassword));
    auth = m->AuthenticateBrowserSession(kPassword, base::RealClock().Now(), "", "");
    ASSERT_TRUE(auth.ok()) << auth.error().Message();
    EXPECT_TRUE(auth->has_value());
  }
}

TEST(SetPassword, RefusalsCarryTheirFormErrorAndChangeNothing) {
  TempDir dir;
  auto m = MustOpen(dir);
  std::string before = ReadFileOrDie(dir.Join("remote-access.json"));
  struct Case {
    std::string name;
    std::string password;
    bool busy;
    platform::formerrors::Error want;
    const base::Sentinel* cause;
  } cases[] = {
      {"too short",
       std::string(14, 'x'),
       false,
       {"password", "Use at least 15 characters for the password."},
       &kErrPasswordTooShort},
      {"too long",
       std::string(129, 'x'),
       false,
       {"password", "Use no more than 128 characters for the password."},
       &kErrPasswordTooLong},
      {"busy",
       std::string(kPassword),
       true,
       {"", "Password verification is busy. Try again in a moment."},
       &kErrPasswordBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BothSlotsTaken> slots;
    if (c.busy) slots.emplace();
    base::Error err = m->SetPassword(c.password);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, *c.cause));
    const auto* list = base::As<platform::formerrors::ListError>(err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->list().errors, std::vector<platform::formerrors::Error>{c.want});
    EXPECT_EQ(ReadFileOrDie(dir.Join("remote-access.json")), before);
  }
}

// Composed and decomposed forms meet at one key; a new salt at every change; no secret on disk.
TEST(SetPassword, VerifiesInEitherUnicodeFormAndKeepsNoSecret) {
  TempDir dir;
  base::FakeClock clock;
  auto m = MustOpen(dir, clock);
  std::string composed = "caf\xC3\xA9 au lait, s'il vous pla\xC3\xAEt";
  std::string decomposed = "cafe\xCC\x81 au lait, s'il vous plai\xCC\x82t";
  ASSERT_FALSE(m->SetPassword(composed));
  std::string first = ReadFileOrDie(dir.Join("remote-access.json"));
  auto ok = m->AuthenticateBrowserSession(decomposed, clock.Now(), "100.64.0.9", "Agent/1");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_TRUE(ok->has_value());
  auto wrong = m->AuthenticateBrowserSession("cafe au lait, s'il vous plait", clock.Now(), "", "");
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong->has_value());

  std::string file = ReadFileOrDie(dir.Join("remote-access.json"));
  // "au lait": "caf" alone is hex, which the hash and salt may spell.
  EXPECT_EQ(file.find("au lait"), std::string::npos);
  EXPECT_EQ(file.find((*ok)->token), std::string::npos);
  EXPECT_NE(file.find("\"sourceIP\": \"100.64.0.9\""), std::string::npos);

  // The same password again: new salt, every session gone, its requests ended.
  auto admitted = m->BeginRequest(base::Context::Background(), (*ok)->session);
  ASSERT_TRUE(admitted.has_value());
  ASSERT_FALSE(m->SetPassword(composed));
  EXPECT_TRUE(admitted->ctx.done().IsDone());
  admitted->release();
  auto salt_of = [](const std::string& text) {
    return MUST(base::json::Parse(text)).Find("password")->Find("salt")->as_string();
  };
  EXPECT_NE(salt_of(first), salt_of(ReadFileOrDie(dir.Join("remote-access.json"))));
  EXPECT_TRUE(m->State().browser_sessions.empty());
  auto old = m->VerifyBrowserSession((*ok)->token, clock.Now());
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->has_value());
}

TEST(SetPassword, FailedWriteKeepsTheOldPassword) {
  TempDir dir;
  auto m = MustOpen(dir);
  ASSERT_FALSE(m->SetPassword(kPassword));
  std::string path = dir.Join("remote-access.json");
  std::string before = ReadFileOrDie(path);
  // A folder in the file's place makes the final rename fail.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  base::Error err = m->SetPassword("another long password here");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("remoteaccess: write state: "), std::string::npos) << err.Message();
  std::filesystem::remove(path);
  WriteFileOrDie(path, before);
  auto auth = m->AuthenticateBrowserSession(kPassword, base::RealClock().Now(), "", "");
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  EXPECT_TRUE(auth->has_value());
}

// A password change killed at any moment leaves the old record or the new one: the file reads,
// and exactly one of the two passwords signs in.
TEST(SetPassword, KilledMidChangeLeavesTheOldPasswordOrTheNew) {
  TempDir dir;
  auto password = [](int n) { return fmt::format("password number {:04d} of the kill test", n); };
  ASSERT_FALSE(MustOpen(dir)->SetPassword(password(0)));
  std::mt19937 rng(56);
  int set = 0;
  for (int kill = 0; kill < 6; ++kill) {
    SCOPED_TRACE(kill);
    // The child changes the password again and again, reporting each change; one derivation
    // takes about as long as the delay may run, so the kill falls anywhere in a change.
    base::Result<std::string> reports = base::testing::KillAtRandomMoment(
        rng, {.reported_before = 1, .max_delay = std::chrono::microseconds(600000)}, [&](base::testing::Progress& p) {
          auto [m, err] = Manager::Open(dir.path());
          if (err) ::_exit(3);
          for (int n = set + 1;; ++n) {
            if (m->SetPassword(password(n))) ::_exit(4);
            p.Report();
          }
        });
    ASSERT_TRUE(reports.ok()) << reports.error().Message();
    int done = set + static_cast<int>(reports->size());
    auto m = MustOpen(dir);
    ASSERT_TRUE(m->State().available);
    ASSERT_TRUE(m->State().password_set);
    auto finished = m->AuthenticateBrowserSession(password(done), base::RealClock().Now(), "", "");
    ASSERT_TRUE(finished.ok()) << finished.error().Message();
    if (finished->has_value()) {
      set = done;
      continue;
    }
    // Killed after the file was replaced but before the child could report it.
    auto next = m->AuthenticateBrowserSession(password(done + 1), base::RealClock().Now(), "", "");
    ASSERT_TRUE(next.ok()) << next.error().Message();
    ASSERT_TRUE(next->has_value()) << "neither password " << done << " nor " << done + 1 << " signs in";
    set = done + 1;
  }
  EXPECT_GT(set, 0);
}

TEST(BrowserSessions, LifeExpiryAndMalformedTokens) {
  TempDir dir;
  base::FakeClock clock;
  auto m = MustOpen(dir, clock);
  // Without a password no session can be made.
  auto none = m->CreateBrowserSession(clock.Now(), "", "");
  EXPECT_TRUE(!none.ok() && base::Is(none.error(), kErrStateUnsupported));
  ASSERT_FALSE(m->SetPassword(kPassword));

  auto a = MUST(m->CreateBrowserSession(clock.Now(), "100.64.0.2", "A"));
  clock.Advance(1h);
  auto b = MUST(m->CreateBrowserSession(clock.Now(), "100.64.0.3", "B"));
  EXPECT_EQ(a.session.id.size(), 25u);
  EXPECT_EQ(a.session.id.substr(0, 3), "bs_");
  EXPECT_EQ(a.token.size(), 43u);
  EXPECT_EQ(a.session.expires_at - a.session.created_at, kSessionLife);

  for (std::string_view bad : {"", "not base64url!", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    auto v = m->VerifyBrowserSession(bad, clock.Now());
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->has_value()) << bad;
  }
  auto got = MUST(m->VerifyBrowserSession(b.token, clock.Now()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, b.session.id);

  // Requests of `a` in flight, admitted on two threads, end at a's expiry by its deadline; b's
  // goes on.
  auto admitted = m->BeginRequest(base::Context::Background(), a.session);
  ASSERT_TRUE(admitted.has_value());
  std::optional<Manager::Admission> other;
  std::thread([&] { other = m->BeginRequest(base::Context::Background(), a.session); }).join();
  ASSERT_TRUE(other.has_value());
  auto of_b = m->BeginRequest(base::Context::Background(), b.session);
  ASSERT_TRUE(of_b.has_value());
  base::SteadyTime a_ends = clock.SteadyNow() + (a.session.expires_at - clock.Now());
  EXPECT_EQ(admitted->ctx.Deadline(), a_ends);
  clock.Advance(a.session.expires_at - clock.Now() - 1ns);
  EXPECT_FALSE(admitted->ctx.done().IsDone());
  clock.Advance(1ns);
  for (auto* r : {&*admitted, &*other}) {
    EXPECT_TRUE(r->ctx.done().IsDone());
    EXPECT_TRUE(base::Is(r->ctx.Err(), base::kErrDeadlineExceeded));
    r->release();
  }
  EXPECT_FALSE(of_b->ctx.done().IsDone());
  of_b->release();

  // From the instant of expiry the token fails, and any check prunes the session from the file.
  EXPECT_FALSE(MUST(m->VerifyBrowserSession(a.token, clock.Now())).has_value());
  EXPECT_TRUE(MUST(m->VerifyBrowserSession(b.token, clock.Now())).has_value());
  State s = m->State();
  ASSERT_EQ(s.browser_sessions.size(), 1u);
  EXPECT_EQ(s.browser_sessions[0].id, b.session.id);
  EXPECT_EQ(ReadFileOrDie(dir.Join("remote-access.json")).find(a.session.id), std::string::npos);
  // A removed session is not admitted any more.
  EXPECT_FALSE(m->BeginRequest(base::Context::Background(), a.session).has_value());

  // Reopening reads the sessions back with their times.
  auto again = MustOpen(dir, clock);
  State reread = again->State();
  ASSERT_EQ(reread.browser_sessions.size(), 1u);
  EXPECT_EQ(reread.browser_sessions[0].created_at, b.session.created_at);
  EXPECT_EQ(reread.browser_sessions[0].user_agent, "B");
  // A session read back ends its requests at its expiry too.
  auto of_reread = again->BeginRequest(base::Context::Background(), reread.browser_sessions[0]);
  ASSERT_TRUE(of_reread.has_value());
  clock.Advance(b.session.expires_at - clock.Now());
  EXPECT_TRUE(of_reread->ctx.done().IsDone());
  of_reread->release();
}

TEST(BrowserSessions, SignOutAllEndsRequestsAndSignOutOneKeepsOthers) {
  TempDir dir;
  base::FakeClock clock;
  auto m = MustOpen(dir, clock);
  ASSERT_FALSE(m->SignOutAllBrowserSessions());  // none stored: still written, no error
  ASSERT_FALSE(m->SetPassword(kPassword));
  auto a = MUST(m->CreateBrowserSession(clock.Now(), "", ""));
  auto b = MUST(m->CreateBrowserSession(clock.Now(), "", ""));
  auto ra = m->BeginRequest(base::Context::Background(), a.session);
  auto rb = m->BeginRequest(base::Context::Background(), b.session);
  ASSERT_TRUE(ra && rb);

  ASSERT_FALSE(m->SignOut(a.session.id));
  EXPECT_TRUE(ra->ctx.done().IsDone());
  EXPECT_FALSE(rb->ctx.done().IsDone());
  ASSERT_FALSE(m->SignOut(a.session.id));  // already gone

  ASSERT_FALSE(m->SignOutAllBrowserSessions());
  EXPECT_TRUE(rb->ctx.done().IsDone());
  EXPECT_TRUE(m->State().browser_sessions.empty());
  ra->release();
  rb->release();
}

// A thread remembers the digests of the tokens it was given; which session a token names, and
// whether it is still stored and unexpired, is read on every admission.
TEST(BrowserSessions, RepeatedTokensAreAdmittedOnlyWhileTheirSessionIs) {
  TempDir dir;
  base::FakeClock clock;
  auto m = MustOpen(dir, clock);
  ASSERT_FALSE(m->SetPassword(kPassword));
  // More sessions than a thread remembers tokens.
  std::vector<NewSession> s;
  for (int i = 0; i < 6; ++i) {
    s.push_back(MUST(m->CreateBrowserSession(clock.Now(), "", "")));
    clock.Advance(1h);
  }
  auto admits = [&](std::string_view token) -> std::optional<std::string> {
    auto r = MUST(m->AdmitRequest(base::Context::Background(), token, clock.Now()));
    if (!r) return std::nullopt;
    r->admission.release();
    return r->session.id;
  };
  auto digest = [](std::string_view token) -> std::optional<std::string> {
    std::array<char, internal::kTokenDigestChars> out{};
    if (!internal::TokenDigest(token, out)) return std::nullopt;
    return std::string(out.data(), out.size());
  };
  auto slow_digest = [](std::string_view token) -> std::optional<std::string> {
    auto raw = internal::DecodeBase64URL(token);
    if (!raw || raw->size() != 32) return std::nullopt;
    return internal::Base64URL(internal::Sha256(*raw));
  };
  std::string off = s[0].token;
  off[10] = off[10] == 'A' ? 'B' : 'A';
  const std::vector<std::string> others = {off,
                                           s[0].token.substr(0, 42),
                                           s[0].token + "AAAA",
                                           "",
                                           "not base64url!",
                                           std::string(43, 'A'),
                                           std::string(100, 'A')};
  // In turn, each several times, the same tokens on other threads between.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < s.size(); ++i) {
      for (size_t again = 0; again <= i % 3; ++again) {
        EXPECT_EQ(admits(s[i].token), s[i].session.id);
        EXPECT_EQ(digest(s[i].token), slow_digest(s[i].token));
      }
      for (const auto& t : others) {
        EXPECT_FALSE(admits(t)) << t;
        EXPECT_EQ(digest(t), slow_digest(t)) << t;
      }
    }
    std::thread([&] {
      for (const auto& t : s) EXPECT_EQ(admits(t.token), t.session.id);
    }).join();
  }

  // Signed out: refused at once, and the others still admitted.
  ASSERT_FALSE(m->SignOut(s[1].session.id));
  EXPECT_FALSE(admits(s[1].token));
  EXPECT_EQ(admits(s[2].token), s[2].session.id);
  // Expired: from the instant of expiry.
  clock.Advance(s[0].session.expires_at - clock.Now() - 1ns);
  EXPECT_EQ(admits(s[0].token), s[0].session.id);
  clock.Advance(1ns);
  EXPECT_FALSE(admits(s[0].token));
  EXPECT_EQ(admits(s[2].token), s[2].session.id);
  // Every session signed out at once.
  ASSERT_FALSE(m->SignOutAllBrowserSessions());
  for (const auto& t : s) EXPECT_FALSE(admits(t.token));
  // A new password signs out the sessions made since.
  auto fresh = MUST(m->CreateBrowserSession(clock.Now(), "", ""));
  EXPECT_EQ(admits(fresh.token), fresh.session.id);
  ASSERT_FALSE(m->SetPassword(std::string(kPassword) + " again"));
  EXPECT_FALSE(admits(fresh.token));
}

TEST(LoginThrottle, CooldownsDoubleAndAddressesCountApart) {
  TempDir dir;
  auto m = MustOpen(dir);
  base::SystemTime t = base::SystemTime{} + std::chrono::hours(24 * 365 * 50);
  const std::string a = "127.0.0.3", b = "127.0.0.4";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m->RecordLoginFailure(a, t, t), 0s) << i;
  EXPECT_EQ(m->RecordLoginFailure(b, t, t), 0s);
  EXPECT_EQ(m->RecordLoginFailure(a, t, t), 30s);
  EXPECT_EQ(m->LoginRetryAfter(a, t + 10s), 20s);
  EXPECT_EQ(m->LoginRetryAfter(b, t), 0s);
  // An attempt that passed the check before the cooldown began is not counted.
  EXPECT_EQ(m->RecordLoginFailure(a, t - 1s, t + 5s), 25s);
  // The counters never decay: after each cooldown the next failure doubles it, up to 300 s.
  base::Duration want[] = {60s, 120s, 240s, 300s, 300s};
  for (base::Duration w : want) {
    t += 301s;
    EXPECT_EQ(m->LoginRetryAfter(a, t), 0s);
    EXPECT_EQ(m->RecordLoginFailure(a, t, t), w);
  }
  m->ResetLoginFailures(a);
  EXPECT_EQ(m->LoginRetryAfter(a, t), 0s);
  EXPECT_EQ(m->RecordLoginFailure(a, t, t), 0s);
}

// Two logins compute at a time; a third is refused at once instead of waiting.
TEST(PasswordWork, ThirdConcurrentDerivationIsRefused) {
  TempDir dir;
  auto m = MustOpen(dir);
  ASSERT_FALSE(m->SetPassword(kPassword));
  {
    BothSlotsTaken slots;
    auto auth = m->AuthenticateBrowserSession(kPassword, base::RealClock().Now(), "", "");
    EXPECT_TRUE(!auth.ok() && base::Is(auth.error(), kErrPasswordBusy));
  }
  EXPECT_TRUE(internal::AcquirePasswordWork());
  auto auth = m->AuthenticateBrowserSession(kPassword, base::RealClock().Now(), "", "");
  internal::ReleasePasswordWork();
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  EXPECT_TRUE(auth->has_value());
}

}  // namespace
}  // namespace domain::remoteaccess
